#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "helper/preferences.h"
#include "log_test_util.h"
#include "logging/log_line.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using logging::Level;
using logging::Logger;

namespace {

const std::regex kMainLine(R"(^\[main\] INFO \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}(\d{3})?  tester hello world$)");

fs::path mainLogPath(const TempHome& home) { return home.cacheHome() / "softphone" / "corvel_log.log"; }

std::string runCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

TEST(LogTime, MicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  const auto base = sys_days{year{2024} / 3 / 5} + hours(14) + minutes(7) + seconds(9);
  struct Case {
    microseconds fraction;
    const char* text;
  } cases[] = {
      {microseconds(512301), "2024-03-05 14:07:09.512301"},
      {microseconds(512000), "2024-03-05 14:07:09.512"},
      {microseconds(1), "2024-03-05 14:07:09.000001"},
      {microseconds(0), "2024-03-05 14:07:09.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logging::formatLogTime(system_clock::time_point(base + c.fraction)), c.text);
  }
}

TEST(LogLine, ConsoleColoursByLevel) {
  struct Case {
    Level level;
    std::string text;
  } cases[] = {
      {Level::SEVERE, "\x1b[48;5;210m\x1b[30mx\x1b[49m\x1b[0m"},
      {Level::WARNING, "\x1b[103m\x1b[30mx\x1b[49m\x1b[0m"},
      {Level::INFO, "\x1b[102m\x1b[30mx\x1b[49m\x1b[0m"},
      {Level::FINE, "\x1b[49m\x1b[0mx"},
      {Level::FINEST, "\x1b[49m\x1b[0mx"},
      {Level::SHOUT, "\x1b[49m\x1b[0mx"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::consoleLine(c.level, "x"), c.text) << levelName(c.level);
}

TEST(LogLine, Utf16LengthCountsSurrogatePairs) {
  EXPECT_EQ(logging::utf16Length("abc"), 3u);
  EXPECT_EQ(logging::utf16Length("äöü"), 3u);         // two bytes each, one unit
  EXPECT_EQ(logging::utf16Length("\xF0\x9F\x98\x80"), 2u);  // one emoji, a surrogate pair
}

TEST(Log, LinesInBufferFileAndConsole) {
  TempHome home;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  LogWorker w("main", IsolateId::main);
  w.run([] { Logger("tester").info("hello world"); });
  auto lines = w.lines(IsolateId::main);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Marivelt SoftPhone 2 Version: 1.6.2");
  EXPECT_TRUE(std::regex_match(lines[1], kMainLine)) << lines[1];

  const auto file = mainLogPath(home);
  EXPECT_EQ(readFile(file), lines[0] + " \n" + lines[1] + " \n");
  EXPECT_EQ(permissionsOf(file), 0600u);  // the file holds numbers and names

  auto console = w.consoleLines();
  ASSERT_FALSE(console.empty());
  EXPECT_EQ(console.back(), "\x1b[102m\x1b[30m" + lines[1] + "\x1b[49m\x1b[0m");
}

TEST(Log, ErrorAndStackTraceGiveThreeLines) {
  TempHome home;
  LogWorker w("main", IsolateId::main);
  w.run([] { Logger("tester").log(Level::WARNING, "it failed", std::string("the error"), std::string("#0 main")); });
  auto lines = w.lines(IsolateId::main);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\[main\] WARNING \S+ \S+  tester it failed$)"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(^WARNING \d{4}-\S+ [\d:.]+ tester the error$)"))) << lines[2];
  EXPECT_EQ(lines[3], "#0 main");
}

TEST(Log, LdapLoggersWriteNothing) {
  TempHome home;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  LogWorker w("main", IsolateId::main);
  long consoleBefore = w.consoleCount;
  w.run([] {
    Logger("ldapClient").info("bind dn=cn=admin");
    Logger("ldap").severe("search failed");
  });
  EXPECT_EQ(w.consoleCount, consoleBefore);
  EXPECT_EQ(w.lines(IsolateId::main).size(), 1u);
  EXPECT_EQ(splitLines(readFile(mainLogPath(home))).size(), 1u);
  w.run([] { Logger("notldap").info("kept"); });
  EXPECT_EQ(w.lines(IsolateId::main).size(), 2u);
}

TEST(Log, NoFileWhileTheSettingIsNotKnown) {
  TempHome home;
  LogWorker w("main", IsolateId::main);
  w.run([] { Logger("tester").info("hello world"); });
  EXPECT_EQ(w.lines(IsolateId::main).size(), 2u);
  EXPECT_FALSE(fs::exists(mainLogPath(home)));
  // Once the settings say so, the next line opens the file; earlier lines
  // stay in the buffer only.
  w.setFileLogging(true);
  w.run([] { Logger("tester").info("now in the file"); });
  auto fileLines = splitLines(readFile(mainLogPath(home)));
  ASSERT_EQ(fileLines.size(), 1u);
  EXPECT_NE(fileLines[0].find("now in the file"), std::string::npos);
}

TEST(Log, SecretsNeverReachAnyOutput) {
  TempHome home;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  LogWorker w("main", IsolateId::main);
  const Json config = {{"identity", {{"username", "alice"}, {"password", "S3cr3t-pw"}, {"apiPassword", "api-k3y"}}},
                       {"contactsAccounts", {{"refreshToken", "tok-123"}, {"clientSecret", "cl-sec"}}}};
  w.run([config] {
    Logger("ConfigTools").info("stored config: " + config.dump());
    Logger("provisioning").fine("request user=alice&password=S3cr3t-pw&x=1");
    Logger("merge").fine("<identity><password>S3cr3t-pw</password></identity>");
    Logger("cfg").severe("failed", std::string("{password: S3cr3t-pw, user: alice}"));
    // Whole answers as the PBX web API (FINER) and Exchange (FINEST) log them.
    Logger("PbxWebApi").finer(R"(web api answered {"user":"alice","state":"{\"token\":\"tok-123\"}"})"
                              " contentType: application/json");
    Logger("EwsContactsService").finest(R"(RESPONSE: <s:Envelope><s:Body><t:Password type="text">S3cr3t-pw</t:Password>)"
                                        R"(<t:ApiKey>api-k3y</t:ApiKey></s:Body></s:Envelope>)");
    Logger("PbxWebApi").finest("answer head: HTTP/1.1 200 OK\r\nSet-Cookie: sid=cl-sec; Path=/; HttpOnly\r\n");
  });
  std::string file = readFile(mainLogPath(home));
  for (const char* secret : {"S3cr3t-pw", "api-k3y", "tok-123", "cl-sec"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    for (auto& line : w.lines(IsolateId::main)) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (auto& line : w.consoleLines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  EXPECT_NE(file.find("alice"), std::string::npos);  // the rest stays readable
}

TEST(Log, ShrinkKeepsTheNewestMegabyteAndWritesNothingTwice) {
  TempHome home;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  LogWorker w("main", IsolateId::main);
  // The start line and 1999 lines of 8000 characters: 2000 lines since start.
  const std::string payload(8000 - 40, 'x');
  w.run([&] {
    Logger t("t");
    for (int i = 1; i < 2000; i++) t.fine(payload);
  });
  auto state = w.run([] {
    auto& log = LogCentral::instance()[IsolateId::main];
    return std::make_pair(log.lines().size(), log.size());
  });
  ASSERT_EQ(state.first, 2000u);
  ASSERT_GT(state.second, Limits{}.maxBytes);  // no check before 2000 lines
  // Grow past the limit: the check runs for every line from now on.
  int logged = 0;
  size_t linesNow = 0;
  while (true) {
    w.run([&] { Logger("t").fine(payload + "#" + std::to_string(logged)); });
    logged++;
    linesNow = w.run([] { return LogCentral::instance()[IsolateId::main].lines().size(); });
    if (linesNow < 2000u + logged) break;
    ASSERT_LT(logged, 200);
  }
  auto [lines, size] = w.run([] {
    auto& log = LogCentral::instance()[IsolateId::main];
    return std::make_pair(log.lines(), log.size());
  });
  EXPECT_EQ(lines.front(), Log::startLine());
  EXPECT_NE(lines.back().find("#" + std::to_string(logged - 1)), std::string::npos);
  EXPECT_LE(size, Limits{}.keepBytes + 2 * 8000 + 1000);
  EXPECT_GE(size, Limits{}.keepBytes - 2 * 8000);
  // The file is never shortened and has every line once.
  auto fileLines = splitLines(readFile(mainLogPath(home)));
  EXPECT_EQ(fileLines.size(), 2000u + logged);

  // The next check waits for another 2000 lines.
  w.run([&] {
    Logger t("t");
    for (int i = 0; i < 1999; i++) t.fine(payload);
  });
  size_t afterMore = w.run([] { return LogCentral::instance()[IsolateId::main].lines().size(); });
  EXPECT_EQ(afterMore, lines.size() + 1999);
  w.run([&] {
    Logger t("t");
    for (int i = 0; i < 200; i++) t.fine(payload);
  });
  auto finalSize = w.run([] { return LogCentral::instance()[IsolateId::main].size(); });
  EXPECT_LT(finalSize, Limits{}.maxBytes);
}

class LogDeletion : public ::testing::Test {
 protected:
  TempHome home;
  VirtualClockScope time;
};

TEST_F(LogDeletion, SwitchingOffDeletesTheFileAfter20SecondsUnlessSwitchedOnAgain) {
  for (bool switchOnAgain : {false, true}) {
    SCOPED_TRACE(switchOnAgain);
    LogWorker w("main", IsolateId::main);
    w.setFileLogging(true);
    w.run([] { Logger("t").info("one"); });
    const auto file = mainLogPath(home);
    ASSERT_TRUE(fs::exists(file));
    w.setFileLogging(false);
    w.run([] { Logger("t").info("two closes the writer"); });
    EXPECT_FALSE(w.run([] { return LogCentral::instance()[IsolateId::main].hasFileWriter(); }));
    time.clock->advance(std::chrono::seconds(19));
    w.run([] {});
    EXPECT_TRUE(fs::exists(file));
    if (switchOnAgain) w.setFileLogging(true);
    time.clock->advance(std::chrono::seconds(1));
    w.run([] {});
    EXPECT_EQ(fs::exists(file), switchOnAgain);
    fs::remove(file);
  }
}

TEST_F(LogDeletion, OldFileGoesOnceTheSettingsAreKnownUnlessAppendedTo) {
  const auto file = mainLogPath(home);
  fs::create_directories(file.parent_path());
  for (bool appended : {false, true}) {
    SCOPED_TRACE(appended);
    { std::ofstream(file) << "old line \n"; }
    if (appended) Preferences::setBool("logToFile", true);  // the start line is appended at start
    LogWorker w("main", IsolateId::main);
    EXPECT_TRUE(fs::exists(file));  // settings not known yet
    w.setFileLogging(false);
    EXPECT_EQ(fs::exists(file), appended);
  }
}

TEST(LogShare, GzipOfTheBufferOrOfTheWholeFile) {
  TempHome home;
  TempDir out;
  LogWorker w("main", IsolateId::main);
  w.run([] { Logger("tester").info("hello world"); });
  auto shareOf = [&](IsolateId id) {
    return w.await([id] { return LogCentral::instance()[id].share(); });
  };
  auto shared = shareOf(IsolateId::main);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->mimeType, "application/gzip");
  auto gz = out.path() / "buffer.gz";
  { std::ofstream(gz, std::ios::binary).write(reinterpret_cast<const char*>(shared->bytes.data()), shared->bytes.size()); }
  auto text = splitLines(runCommand("zcat " + gz.string()));
  ASSERT_EQ(text.size(), 2u);
  EXPECT_EQ(text[0], "Marivelt SoftPhone 2 Version: 1.6.2");
  EXPECT_TRUE(std::regex_match(text[1], kMainLine));

  // While file logging is on the whole file is shared, older runs included.
  { std::ofstream(mainLogPath(home)) << "Marivelt SoftPhone 2 Version: 1.6.2 \nfrom an older run \n"; }
  w.setFileLogging(true);
  w.run([] { Logger("tester").info("hello world"); });
  shared = shareOf(IsolateId::main);
  ASSERT_TRUE(shared.has_value());
  { std::ofstream(gz, std::ios::binary).write(reinterpret_cast<const char*>(shared->bytes.data()), shared->bytes.size()); }
  text = splitLines(runCommand("zcat " + gz.string()));
  ASSERT_EQ(text.size(), 3u);
  EXPECT_EQ(text[0], "Marivelt SoftPhone 2 Version: 1.6.2 ");
  EXPECT_EQ(text[1], "from an older run ");

  // A copy that never received lines shares nothing.
  EXPECT_FALSE(shareOf(IsolateId::pj).has_value());
}

TEST(LogShare, WrittenAndCopiedFilesAreOwnerOnly) {
  TempHome home;
  TempDir out;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  LogWorker w("main", IsolateId::main);
  w.run([] { Logger("tester").info("hello world"); });
  auto written = (out.path() / "saved.log").string();
  auto copied = (out.path() / "copied.log").string();
  w.await([written] { return LogCentral::instance()[IsolateId::main].writeToFile(written); });
  w.await([copied] { return LogCentral::instance()[IsolateId::main].copyLogFile(copied); });
  auto lines = w.lines(IsolateId::main);
  EXPECT_EQ(readFile(written), lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(readFile(copied), readFile(mainLogPath(home)));
  EXPECT_EQ(permissionsOf(written), 0600u);
  EXPECT_EQ(permissionsOf(copied), 0600u);
}

TEST(Log, ClearLeavesTheStartLineAndDeletesTheOwnFile) {
  TempHome home;
  ASSERT_TRUE(Preferences::setBool("logToFile", true));
  LogWorker w("main", IsolateId::main);
  w.run([] { Logger("tester").info("hello world"); });
  ASSERT_TRUE(fs::exists(mainLogPath(home)));
  w.await([] { return LogCentral::instance().clear(IsolateId::main); });
  EXPECT_EQ(w.lines(IsolateId::main), std::vector<std::string>{Log::startLine()});
  EXPECT_FALSE(fs::exists(mainLogPath(home)));
  // The next line starts a new file rather than vanishing into the deleted one.
  w.run([] { Logger("tester").info("after clear"); });
  auto fileLines = splitLines(readFile(mainLogPath(home)));
  ASSERT_EQ(fileLines.size(), 1u);
  EXPECT_NE(fileLines[0].find("after clear"), std::string::npos);
}

}  // namespace
