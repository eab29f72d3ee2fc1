// Starts the real program on the test's X display and looks at its window
// with xdotool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "temp_home.h"

namespace {

pid_t startSoftphone() {
  std::string program = std::string(getenv("SOFTPHONE_BINARY_DIR")) + "/bin/softphone";
  pid_t pid = fork();
  if (pid == 0) {
    execl(program.c_str(), program.c_str(), "--some-argument", nullptr);
    _exit(127);
  }
  return pid;
}

// Window ids of visible windows with the title that belong to `pids`,
// waiting up to 15 s for one each. Other tests may show the program on the
// same display at the same time.
std::vector<std::string> findWindows(const std::vector<pid_t>& pids) {
  std::vector<std::string> ids;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    std::istringstream out(commandOutput("xdotool search --onlyvisible --name '^Marivelt SoftPhone 2$' 2>/dev/null"));
    ids.clear();
    for (std::string id; std::getline(out, id);) {
      pid_t owner = std::atoi(commandOutput("xdotool getwindowpid " + id + " 2>/dev/null").c_str());
      if (std::find(pids.begin(), pids.end(), owner) != pids.end()) ids.push_back(id);
    }
    if (ids.size() >= pids.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ids;
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

TEST(RunnerWindow, TwoStartsGiveTwoProcessesWithTitledWindows1280Wide) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (make test provides Xvfb)";
  TempHome home;
  pid_t first = startSoftphone();
  pid_t second = startSoftphone();
  // Stopped also when an assertion ends the test early.
  struct Stopper {
    pid_t a, b;
    ~Stopper() {
      stop(a);
      stop(b);
    }
  } stopper{first, second};
  auto windows = findWindows({first, second});
  ASSERT_EQ(windows.size(), 2u);
  for (const auto& id : windows) {
    // The runner opens 1280 x 720; the application then applies its
    // minimum height of 800 (the screen's work area permitting).
    std::string geometry = commandOutput("xdotool getwindowgeometry " + id);
    auto at = geometry.find("Geometry: 1280x");
    ASSERT_NE(at, std::string::npos) << geometry;
    int height = std::atoi(geometry.c_str() + at + std::string("Geometry: 1280x").size());
    EXPECT_TRUE(height == 720 || height >= 800) << geometry;
  }
  // Each window belongs to its own process.
  std::string pid1 = commandOutput("xdotool getwindowpid " + windows[0]);
  std::string pid2 = commandOutput("xdotool getwindowpid " + windows[1]);
  EXPECT_NE(pid1, pid2);
}

}  // namespace
