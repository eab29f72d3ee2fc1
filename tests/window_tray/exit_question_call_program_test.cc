// The real program (build/bin/softphone) under openbox, its window in
// front, the user about to close it: the window manager's close opens the
// question "Do you want to close the app?". A call that starts ringing then
// must not be swallowed: the question gives way as if answered "No" (the
// program stays), and the ringing screen is in front with Answer focused,
// so Return answers. The question used to stay over a greyed ringing
// screen whose Answer took no input, and no notice told of the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "accessible_tree.h"
#include "app_e2e.h"
#include "command_output.h"
#include "program_windows.h"
#include "real_program.h"
#include "sipp_scenarios.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
namespace fs = std::filesystem;


bool questionShown(const std::vector<AccessibleNode>& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const AccessibleNode& node) {
    return node.has("showing") && node.name.find("Do you want to close the app?") != std::string::npos;
  });
}

class ExitQuestionCallProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    ASSERT_TRUE(peers.kamailio.ready());
    ASSERT_TRUE(storeAccountForTheProgram(peers));
    fs::current_path(work.path());
  }
  void TearDown() override { fs::current_path(fs::temp_directory_path()); }

  MakerDomainPeers peers;
  TempDir work;
  RtpSink rtp;
};

TEST_F(ExitQuestionCallProgram, ACallRingingWhileTheCloseQuestionIsOpenIsInFrontAndAnswered) {
  PrivateDisplay display = startPrivateDisplay(work.path() / "xvfb.log", "1024x768x24");
  ASSERT_TRUE(display.ready);
  PeerProcess windowManager({"openbox", "--sm-disable"}, work.path() / "openbox.log");
  RealProgram program(work.path() / "softphone.log");
  ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output().substr(0, 20000);
  std::string window;
  ASSERT_TRUE(waitUntil([&] { return !(window = programMainWindow(program.pid())).empty(); }, 10s, 200ms));
  commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(waitUntil([&] { return keyboardFocusWindow() == window; }, 5s, 100ms));

  auto read = [&] { return parseAccessibleTree(commandOutput(atspiTreeCommand(program.pid()))); };
  std::vector<AccessibleNode> tree;
  // The window manager's close (the title bar's button): the question opens.
  commandOutput("timeout 10 wmctrl -i -c " + window + " 2>/dev/null");
  ASSERT_TRUE(waitUntil(
      [&] {
        tree = read();
        return questionShown(tree);
      },
      15s, 300ms))
      << "the close question did not open";

  const int proxy = peers.kamailio.port();
  auto caller = startSipp(work.path(), "asked", stayingCaller("alice", proxy, rtp.port(), "Bob", "bob"), freePort(),
                          "127.0.0.1:" + std::to_string(proxy), {"-timeout", "60s"});
  const bool inFront = waitUntil(
      [&] {
        tree = read();
        const AccessibleNode* answer = showingWithId(tree, "callactions.answer");
        return answer && answer->has("focused") && !questionShown(tree);
      },
      20s, 300ms);
  EXPECT_TRUE(inFront) << "the ringing screen is not in front with Answer focused"
                       << (questionShown(tree) ? " (the close question still covers it)" : "");
  commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
  commandOutput("timeout 10 xdotool key --clearmodifiers Return 2>/dev/null");
  const bool answered = waitUntil(
      [&] {
        tree = read();
        return showingWithId(tree, "callactions.hangup") != nullptr;
      },
      20s, 300ms);
  EXPECT_TRUE(answered) << "Return did not answer";
  if (answered) {
    EXPECT_EQ(commandOutput(atspiTreeCommand(program.pid(), "--do callactions.hangup click") + " && echo done"),
              "done\n");
  } else {
    (void)commandOutput(atspiTreeCommand(program.pid(), "--do callactions.decline click"));
  }
  EXPECT_EQ(caller->wait(30s), 0) << "the call did not end as the caller expects";

  // The question gave way as a "No": the program stays, no exit was started.
  EXPECT_TRUE(program.running());
  EXPECT_EQ(program.output().find("performExit() called."), std::string::npos);
  program.stop();
  unsetenv("DISPLAY");
}

}  // namespace
