// The real program on the test run's X display: the start-up's boot steps
// in order, the SIP worker's own log, the splash giving way to the main
// page once the store answers; and, without any network (a namespace of
// its own), the window, one "Network not ready" and a start that goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "temp_home.h"

namespace {

// A file that cannot be opened gives an empty text, not an error, so the tests may poll the output
// before the child has created it.
std::string readAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The display: with_keyring.sh clears DISPLAY, the test command keeps a copy.
bool useDisplay() {
  // An empty SOFTPHONE_X_DISPLAY counts as not set, so a DISPLAY that is already there stays. With
  // neither, the result is false and the test is skipped.
  if (const char* saved = getenv("SOFTPHONE_X_DISPLAY"); saved && *saved) setenv("DISPLAY", saved, 1);
  return getenv("DISPLAY") && *getenv("DISPLAY");
}

// Runs the program as a child whose output goes to a file, and ends it in the destructor. The
// tests follow it from outside, through that file and its window.
class Program {
 public:
  Program(const std::filesystem::path& output, bool ownNetwork) {
    std::string program = std::string(getenv("SOFTPHONE_BINARY_DIR")) + "/bin/softphone";
    pid_ = fork();
    if (pid_ == 0) {
      // A process group of its own lets the destructor's kill(-pid_) reach helper processes the
      // program starts, but not the test itself.
      setpgid(0, 0);
      int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // Both streams share one descriptor and so one file offset: their lines append after each
      // other instead of overwriting.
      dup2(fd, 1);
      dup2(fd, 2);
      if (ownNetwork) {
        // "-r" maps the user to root in a new user namespace, which permits the new network
        // namespace of "-n". unshare replaces itself with the program without forking, so pid_ is
        // still the process that owns the window.
        execlp("unshare", "unshare", "-rn", program.c_str(), nullptr);
      } else {
        execl(program.c_str(), program.c_str(), nullptr);
      }
      // Reached when exec failed. _exit skips the exit handlers and the stdio buffers that fork
      // copied from the test.
      _exit(127);
    }
  }
  ~Program() {
    kill(-pid_, SIGTERM);
    int status = 0;
    // Up to 50 polls of 100 ms, so about five seconds for a normal exit. Once the loop has reaped
    // the child, the next waitpid returns -1 instead of 0 and SIGKILL is skipped.
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Checks about every 100 ms. The limit is tested before each check, so it bounds when the last one
// may begin, not how long that one runs.
template <typename P>
bool waitUntil(P predicate, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The title alone could match another instance's window, so the process id decides.
bool windowOf(pid_t pid) {
  std::istringstream ids(commandOutput("xdotool search --onlyvisible --name '^Marivelt SoftPhone 2$' 2>/dev/null"));
  for (std::string id; std::getline(ids, id);) {
    // The leading "0" keeps stoi from throwing when xdotool prints nothing: "" becomes 0, which
    // matches no child, and "1234" is read as 01234, still decimal 1234.
    if (std::stoi("0" + commandOutput("xdotool getwindowpid " + id + " 2>/dev/null")) == pid) return true;
  }
  return false;
}

// The boot steps of the output, in order.
std::vector<std::string> bootSteps(const std::string& output) {
  std::vector<std::string> steps;
  std::istringstream lines(output);
  const std::string mark = "boot step ";
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(mark);
    if (at == std::string::npos) continue;
    std::string step = line.substr(at + mark.size());
    // Cuts a terminal colour code after the name: "created\x1b[0m" becomes "created". Without an
    // escape, find gives npos and the whole rest is kept.
    step = step.substr(0, step.find('\x1b'));
    steps.push_back(step);
  }
  return steps;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Must run before the Program is made, so that the preferences are there when it starts. The
// temporary stream closes at the end of its statement, which puts the text on disk.
void enableLogFiles(const TempHome& home) {
  std::filesystem::create_directories(home.configHome() / "softphone");
  std::ofstream(home.configHome() / "softphone" / "preferences.ini")
      << "[preferences]\nlogToFile=true\nlogPjToFile=true\n";
}

TEST(AppStart, BootStepsInOrderSipWorkerLogAndTheSplashGivesWay) {
  if (!useDisplay()) GTEST_SKIP() << "needs an X display (make test provides Xvfb)";
  TempHome home;
  enableLogFiles(home);
  auto output = home.root() / "output.txt";
  // Declared after the home, so destroyed before it: the process is ended first.
  Program program(output, false);
  ASSERT_TRUE(waitUntil([&] { return windowOf(program.pid()); }, std::chrono::seconds(20))) << readAll(output);
  bool full = getenv("SOFTPHONE_TEST_KEYRING") && *getenv("SOFTPHONE_TEST_KEYRING");
  // With the store the splash gives way to the main page, whose first step follows.
  const std::string last = full ? "initState" : "created locale";
  ASSERT_TRUE(waitUntil(
      [&] {
        auto steps = bootSteps(readAll(output));
        return std::find(steps.begin(), steps.end(), last) != steps.end();
      },
      std::chrono::seconds(30)))
      << readAll(output);
  auto steps = bootSteps(readAll(output));
  // With fewer than eight steps the list is just shorter, and the comparison fails with a readable
  // difference instead of running past the end.
  std::vector<std::string> head(steps.begin(), steps.begin() + std::min<size_t>(steps.size(), 8));
  std::vector<std::string> want{"created",      "initAll",        "isolate",        "mainReady",
                                "build splash", "screenFunction, ConnectionState.waiting", "lateInit start",
                                "created locale"};
  EXPECT_EQ(head, want) << readAll(output);
  auto sipLog = home.cacheHome() / "softphone" / "pj_log.log";
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(sipLog); }, std::chrono::seconds(10)));
  EXPECT_NE(readAll(sipLog).find("initAll was called!"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home.cacheHome() / "softphone" / "corvel_log.log"));
  if (full) {
    // The order is checked as direct neighbours: no step may come between "lateInit done" and
    // "initState". Both iterators are asserted before they are read.
    auto done = std::find(steps.begin(), steps.end(), "lateInit done");
    ASSERT_NE(done, steps.end());
    ASSERT_NE(std::next(done), steps.end());
    EXPECT_EQ(*std::next(done), "initState");
  }
  EXPECT_EQ(count(readAll(output), "Unexpected crash"), 0) << readAll(output);
}

TEST(AppStart, WithoutNetworkTheWindowComesAndStartGoesOnAfterOneWarning) {
  if (!useDisplay()) GTEST_SKIP() << "needs an X display (make test provides Xvfb)";
  // "ok" is echoed only if unshare succeeded, so a system that forbids user namespaces skips the
  // test.
  if (commandOutput("unshare -rn true 2>&1 && echo ok").find("ok") == std::string::npos) {
    GTEST_SKIP() << "no user namespaces here";
  }
  TempHome home;
  auto output = home.root() / "output.txt";
  auto start = std::chrono::steady_clock::now();
  Program program(output, true);
  ASSERT_TRUE(waitUntil([&] { return windowOf(program.pid()); },
                        std::chrono::seconds(20)))
      << readAll(output);
  ASSERT_TRUE(waitUntil([&] { return count(readAll(output), "boot step mainReady") == 1; }, std::chrono::seconds(20)))
      << readAll(output);
  auto took = std::chrono::steady_clock::now() - start;
  // The clock started before the fork, so the time includes the program's launch; the bound lies
  // half a second under the five seconds to allow for timer slack.
  EXPECT_GE(took, std::chrono::milliseconds(4500)) << "the five-second network wait";
  std::string text = readAll(output);
  EXPECT_EQ(count(text, "Network not ready"), 1) << text;
  EXPECT_TRUE(waitUntil([&] { return count(readAll(output), "boot step build splash") == 1; }, std::chrono::seconds(10)));
}

}  // namespace
