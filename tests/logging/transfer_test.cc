// Two real workers: "main" with call control's port and "pj" with the SIP
// worker's port, each handing log messages to its log centre.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "log_test_util.h"
#include "temp_home.h"

using logging::Logger;

namespace {

class LogTransfer : public ::testing::Test {
 protected:
  // The members depend on this order: C++ destroys them in reverse, so the ports go before the
  // workers they were made on, and the workers go before the home.
  TempHome home;
  LogWorker main{"main", IsolateId::main};
  LogWorker pj{"pj", IsolateId::pj};
  LogPort mainPort{main, "callControlPort"};
  LogPort pjPort{pj, "pjsipPort"};
  // Atomic because the callback raises it on the main worker while the test thread reads it.
  std::atomic<int> mainEvents{0};

  void SetUp() override {
    main.run([this] {
      // LogCentral::instance() answers for the worker it is called on, so the registration has to
      // run inside main.run. The key {this, 0} is what TearDown uses to find this callback again.
      LogCentral::instance().registerCallback({this, 0}, [this](const std::vector<LogEvent>& events) {
        for (auto& e : events) {
          // Events about the main worker's own log are left out, so the count follows the pj copy
          // alone.
          if (e.value == IsolateId::pj) mainEvents++;
        }
      });
    });
  }
  void TearDown() override {
    // The callback captures this fixture, so it must be gone before the fixture is destroyed.
    main.run([this] { LogCentral::instance().deregister({this, 0}); });
  }

  void logOnPj(int count, const std::string& text = "line") {
    pj.run([=] {
      Logger t("sip");
      for (int i = 0; i < count; i++) t.fine(text + " " + std::to_string(i));
    });
  }
  std::vector<std::string> pjLines() { return pj.lines(IsolateId::pj); }
  std::vector<std::string> copyOfPj() { return main.lines(IsolateId::pj); }
  // The pj worker's lines up to its transfer mark: what the main worker should hold.
  std::vector<std::string> sentPart() {
    return pj.run([] {
      auto& log = LogCentral::instance()[IsolateId::pj];
      auto lines = log.lines();
      // Cuts off what has not been sent yet: with 251 lines and a mark of 203 the first 203 stay.
      // The min keeps a mark beyond the end from padding the list with empty strings.
      lines.resize(std::min(log.transferMark(), lines.size()));
      return lines;
    });
  }
  bool copyMatchesSentPart() {
    // The two sides are read in separate jobs on different workers, so a transfer may fall between
    // the reads; polling covers that moment.
    return waitUntil([&] { return copyOfPj() == sentPart(); });
  }
};

TEST_F(LogTransfer, NewLinesArriveInStepsOf101NoneLostOrRepeated) {
  // A read first puts both sides level, so that the steps below are counted from a known point.
  main.await([] { return LogCentral::instance().read(IsolateId::pj); });
  // The check for a non-empty copy keeps two empty lists from passing as a finished read.
  ASSERT_TRUE(waitUntil([&] { return !copyOfPj().empty() && copyOfPj() == pjLines(); }));
  // The read raises events of its own, so later counts are taken relative to this value.
  const int eventsAfterRead = mainEvents;
  const size_t base = pjLines().size();

  logOnPj(250);
  ASSERT_TRUE(copyMatchesSentPart());
  // Two steps of 101 lines; 48 lines wait for more.
  EXPECT_EQ(copyOfPj().size(), base + 202);
  EXPECT_EQ(pjLines().size(), base + 250);
  // One event for each step, not one for each line: 250 new lines raise the count by 2.
  EXPECT_TRUE(waitUntil([&] { return mainEvents == eventsAfterRead + 2; }));

  // A read brings the rest; the next step starts right after it.
  main.await([] { return LogCentral::instance().read(IsolateId::pj); });
  ASSERT_TRUE(waitUntil([&] { return copyOfPj() == pjLines(); }));
  // Had the read not moved the mark, the 48 lines sent by it would still count towards the next
  // step; that step would end at base + 303 and the copy would never reach base + 351.
  logOnPj(101, "after read");
  ASSERT_TRUE(waitUntil([&] { return copyOfPj().size() == base + 351; }));
  EXPECT_EQ(copyOfPj(), pjLines());
  // The size is transferred as a value beside the lines, so equal lines alone would not prove that
  // it arrived; each worker is asked for its own.
  auto sizes = std::make_pair(main.run([] { return LogCentral::instance()[IsolateId::pj].size(); }),
                              pj.run([] { return LogCentral::instance()[IsolateId::pj].size(); }));
  EXPECT_EQ(sizes.first, sizes.second);
}

TEST_F(LogTransfer, RemoteClearLeavesTheStartLine) {
  // More than one step of 101, so the copy already holds lines when the clear is asked for and has
  // something to lose.
  logOnPj(150);
  ASSERT_TRUE(copyMatchesSentPart());
  main.await([] { return LogCentral::instance().clear(IsolateId::pj); });
  // The end of clear() on the main worker does not mean that pj has acted on it, so both sides are
  // polled: first the log itself, then the copy.
  ASSERT_TRUE(waitUntil([&] { return pjLines() == std::vector<std::string>{Log::startLine()}; }));
  ASSERT_TRUE(waitUntil([&] { return copyOfPj() == std::vector<std::string>{Log::startLine()}; }));
  logOnPj(101, "after clear");
  // The start line plus one full step of 101. The step is counted afresh from the cleared log.
  ASSERT_TRUE(waitUntil([&] { return copyOfPj().size() == 102u; }));
  auto copy = copyOfPj();
  // Index 0 is the start line, so the first new line has to be at 1; nothing from before the clear
  // may stand between them.
  EXPECT_NE(copy[1].find("after clear 0"), std::string::npos);
  EXPECT_EQ(copy, pjLines());
}

TEST_F(LogTransfer, ClearAllClearsEveryReachableLog) {
  main.run([] { Logger("ui").info("main line"); });
  // Ten lines are far below a step of 101, so they do not reach the main worker by themselves.
  logOnPj(10);
  main.await([] { return LogCentral::instance().clearAll(); });
  // The main worker's own log is checked without polling because it is cleared in place; the pj
  // log needs a message to the other worker first.
  EXPECT_EQ(main.lines(IsolateId::main), std::vector<std::string>{Log::startLine()});
  ASSERT_TRUE(waitUntil([&] { return pjLines() == std::vector<std::string>{Log::startLine()}; }));
  ASSERT_TRUE(waitUntil([&] { return copyOfPj() == std::vector<std::string>{Log::startLine()}; }));
}

TEST_F(LogTransfer, MessagesAreJsonTextsWithTheSendersName) {
  std::vector<Json> seen;
  std::mutex m;
  // The fixture's port holds this name, so it is taken away before the spy is registered under it.
  rt::removePortNameMapping("callControlPort");
  // The port is created and later deleted on the main worker, where its messages are delivered.
  // Its callback refers to the local list and mutex, so it must be deleted before they go out of
  // scope.
  auto* spy = main.run([&] {
    return new rt::ReceivePort([&](Json message) {
      std::lock_guard lock(m);
      seen.push_back(message);
    });
  });
  ASSERT_TRUE(rt::registerPortWithName(spy->sendPort(), "callControlPort"));
  // await needs a job that returns a task, so the plain call to sendData is followed by a finished
  // one.
  pj.await([] {
    LogCentral::instance().sendData(true);
    return rt::Task<void>::done();
  });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(m);
    return !seen.empty();
  }));
  {
    std::lock_guard lock(m);
    // The message crosses as one JSON text, not as a Json object, and has to be parsed before its
    // members can be read.
    ASSERT_TRUE(seen[0].is_string());
    Json message = Json::parse(seen[0].get<std::string>());
    EXPECT_EQ(message["what"], "log");
    EXPECT_EQ(message["command"], "transferData");
    EXPECT_EQ(message["isolate"], "pj");
    EXPECT_EQ(message["isFull"], true);
    std::vector<std::string> members;
    for (auto& [k, v] : message["logs"].items()) members.push_back(k);
    // The order is checked too: pj comes before callkeep, which a Json type that sorts its keys
    // would turn round.
    EXPECT_EQ(members, (std::vector<std::string>{"pj", "callkeep"}));
    EXPECT_EQ(message["logs"]["pj"]["lines"][0], Log::startLine());
  }
  rt::removePortNameMapping("callControlPort");
  main.run([&] { delete spy; });
  // Gives the name back to the fixture's own port, as it was before the test.
  rt::registerPortWithName(mainPort.port->sendPort(), "callControlPort");
}

TEST_F(LogTransfer, CollectShareableLogFilesAsksTheSipWorker) {
  // Five lines do not fill a step, so the main worker has them only if collecting asks for them.
  logOnPj(5, "not yet sent");
  auto files = main.await([] { return LogCentral::instance().collectShareableLogFiles(); });
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"corvel_log.log", "pj_log.log"}));
  auto copy = copyOfPj();
  // The newest pj line being in the copy shows that the unsent rest came over during the
  // collecting.
  EXPECT_NE(copy.back().find("not yet sent 4"), std::string::npos);
}

// The main worker alone, with nobody on "pjsipPort".
class LogTransferAlone : public ::testing::Test {
 protected:
  TempHome home;
  LogWorker main{"main", IsolateId::main};
};

TEST_F(LogTransferAlone, CollectReturnsAfterAboutOneSecondWithWhatIsThere) {
  main.run([] { Logger("ui").info("main line"); });
  auto start = std::chrono::steady_clock::now();
  auto files = main.await([] { return LogCentral::instance().collectShareableLogFiles(); });
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that it really waited for an answer, with 50 ms of slack for timers; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  // Without any pj lines there is no file for pj, and the missing answer is not an error.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "corvel_log.log");
}

TEST_F(LogTransferAlone, UnreachableTargetsChangeNothing) {
  // Fill the copies as a transfer would.
  main.await([] {
    return LogCentral::instance().onCommand(
        {{"command", "transferData"},
         {"isolate", "pj"},
         {"isFull", true},
         {"logs", {{"pj", {{"size", 4}, {"lines", {"p1"}}}}, {"callkeep", {{"size", 4}, {"lines", {"c1"}}}}}}});
  });
  // Nothing can be sent to callkeep, and pj is not running: both copies stay.
  main.await([] { return LogCentral::instance().clear(IsolateId::callkeep); });
  // Both calls finish normally although the target cannot be reached, and the copy is not emptied
  // in advance.
  main.await([] { return LogCentral::instance().clear(IsolateId::pj); });
  EXPECT_EQ(main.lines(IsolateId::callkeep), std::vector<std::string>{"c1"});
  EXPECT_EQ(main.lines(IsolateId::pj), std::vector<std::string>{"p1"});
  // Members without a size are skipped.
  main.await([] {
    return LogCentral::instance().onCommand({{"command", "transferData"},
                                             {"isFull", true},
                                             {"logs", {{"callkeep", {{"size", nullptr}, {"lines", nullptr}}}}}});
  });
  EXPECT_EQ(main.lines(IsolateId::callkeep), std::vector<std::string>{"c1"});
  // An incremental transfer appends and takes the size as given.
  main.await([] {
    return LogCentral::instance().onCommand(
        {{"command", "transferData"}, {"isFull", false}, {"logs", {{"pj", {{"size", 9}, {"lines", {"p2"}}}}}}});
  });
  EXPECT_EQ(main.lines(IsolateId::pj), (std::vector<std::string>{"p1", "p2"}));
  // The new size replaces the old 4; adding the two would give 13.
  EXPECT_EQ(main.run([] { return LogCentral::instance()[IsolateId::pj].size(); }), 9);
}

TEST_F(LogTransferAlone, ReadOfTheOwnWorkerSendsNothing) {
  std::atomic<int> received{0};
  auto* spy = main.run([&] { return new rt::ReceivePort([&](Json) { received++; }); });
  ASSERT_TRUE(rt::registerPortWithName(spy->sendPort(), "callControlPort"));
  main.await([] { return LogCentral::instance().read(IsolateId::main); });
  main.await([] { return LogCentral::instance().read(IsolateId::callkeep); });
  // An empty job gives messages already queued for the worker a turn, so that a count of 0 is not
  // just read too early.
  main.run([] {});
  EXPECT_EQ(received, 0);
  // The main worker's own log is never pushed anywhere.
  main.run([] {
    Logger t("ui");
    // On the pj worker 300 lines would fill two steps of 101 and start a third, so silence here is
    // not for lack of lines.
    for (int i = 0; i < 300; i++) t.fine("x");
  });
  main.run([] {});
  EXPECT_EQ(received, 0);
  rt::removePortNameMapping("callControlPort");
  main.run([&] { delete spy; });
}

TEST_F(LogTransferAlone, BadNamesGoToTheUncaughtErrorHandler) {
  std::mutex m;
  std::vector<std::string> errors;
  main.run([&] {
    // The handler belongs to the current worker, so it has to be set from a job on that worker.
    rt::Worker::current()->setUncaughtErrorHandler([&](std::exception_ptr e) {
      std::lock_guard lock(m);
      errors.push_back(rt::describeError(e));
    });
  });
  struct Case {
    Json message;
    bool error;
  } cases[] = {
      {{{"what", "log"}}, false},  // no command: ignored
      {{{"what", "log"}, {"command", "explode"}}, true},
      {{{"what", "log"}, {"command", "read"}, {"isolate", "mars"}}, true},
      {{{"what", "log"}, {"command", "transferData"}, {"logs", {{"venus", {{"size", 1}, {"lines", {"x"}}}}}}}, true},
  };
  for (const auto& c : cases) {
    size_t before;
    {
      // The lock is held in a block of its own because the error handler takes the same mutex on
      // the worker; keeping it during the run below could block both threads.
      std::lock_guard lock(m);
      before = errors.size();
    }
    // True means only that the message was a log message. A bad name still gives true, and its
    // error comes through the handler.
    EXPECT_TRUE(main.run([&] { return handleLogMessage(c.message); }));
    // Lets a failed command reach the handler before the errors are counted.
    main.run([] {});
    std::lock_guard lock(m);
    // The list grows over all cases, so each one is compared with its own starting count.
    EXPECT_EQ(errors.size(), before + (c.error ? 1 : 0)) << c.message.dump();
  }
  EXPECT_FALSE(main.run([] { return handleLogMessage(Json{{"what", "newCall"}}); }));
}

// Objects pass through unchanged and texts are parsed. Whatever cannot be decoded gives nullopt
// instead of an exception, so a port can receive foreign values.
TEST(LogMessages, DecodePortMessage) {
  struct Case {
    Json in;
    std::optional<Json> out;
  } cases[] = {
      {Json{{"what", "log"}}, Json{{"what", "log"}}},
      {Json(R"({"what":"log","command":"read"})"), Json{{"what", "log"}, {"command", "read"}}},
      {Json("not json"), std::nullopt},
      {Json("{broken"), std::nullopt},
      {Json(" {\"a\":1}"), std::nullopt},  // texts that begin with "{" only
      {Json(42), std::nullopt},
      {Json::array({1, 2}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodePortMessage(c.in), c.out) << c.in.dump();
}

}  // namespace
