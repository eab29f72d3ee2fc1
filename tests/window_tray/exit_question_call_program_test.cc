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
#include <string>
#include <vector>

#include "accessible_tree.h"
#include "command_output.h"
#include "program_windows.h"
#include "real_program_fixture.h"
#include "ringing_screen.h"
#include "screen_reader.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

bool questionShown(const std::vector<AccessibleNode>& tree) {
  return std::any_of(tree.begin(), tree.end(), [](const AccessibleNode& node) {
    return node.has("showing") && node.name.find("Do you want to close the app?") != std::string::npos;
  });
}

class ExitQuestionCallProgram : public RealProgramTest {
 protected:
  RtpSink rtp;
};

TEST_F(ExitQuestionCallProgram, ACallRingingWhileTheCloseQuestionIsOpenIsInFrontAndAnswered) {
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox({.noticeRecorder = false}));
  const std::string window = mainWindow();
  ASSERT_TRUE(activateWindow(window));

  const ScreenReader reader(program().pid());
  // The window manager's close (the title bar's button): the question opens.
  commandOutput("timeout 10 wmctrl -i -c " + window + " 2>/dev/null");
  ASSERT_TRUE(questionShown(reader.readWhen(questionShown, 15s))) << "the close question did not open";

  const int proxy = peers.kamailio.port();
  auto caller = startSipp(work.path(), "asked", stayingCaller("alice", proxy, rtp.port(), "Bob", "bob"), freePort(),
                          "127.0.0.1:" + std::to_string(proxy));
  auto answerInFront = [](const std::vector<AccessibleNode>& tree) {
    const AccessibleNode* answer = showingWithId(tree, "callactions.answer");
    return answer && answer->has("focused") && !questionShown(tree);
  };
  const std::vector<AccessibleNode> tree = reader.readWhen(answerInFront);
  EXPECT_TRUE(answerInFront(tree)) << "the ringing screen is not in front with Answer focused"
                                   << (questionShown(tree) ? " (the close question still covers it)" : "");
  commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
  expectReturnAnswersThenEnd(reader);
  EXPECT_EQ(caller->wait(30s), 0) << "the call did not end as the caller expects";

  // The question gave way as a "No": the program stays, no exit was started.
  EXPECT_TRUE(program().running());
  EXPECT_EQ(program().output().find("performExit() called."), std::string::npos);
}

}  // namespace
