// The real program (build/bin/softphone) with its window down, as a user
// meets it: a stored account registered at kamailio, callers played by
// sipp, a notification server that records every notice, the program on a
// 1024x768 Xvfb of the test's own under openbox. A call that rings while
// the window cannot be seen raises a notice with Answer and Decline, and
// once the caller gives up a missed-call notice; a call that rings while
// the window is up and has the keyboard raises neither, until the window
// goes down while it rings.
//
// Down means minimised by openbox, and minimised with the keyboard left on
// the window: a window manager may mark a window minimised (its
// _NET_WM_STATE, which GTK reads) and leave the focus on it, as openbox did
// in half the tries of one session. The focus flag then said "in front",
// and such a call rang unseen and was missed without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessible_tree.h"
#include "command_output.h"
#include "notice_server.h"
#include "program_windows.h"
#include "real_program_fixture.h"
#include "ringing_screen.h"
#include "screen_reader.h"
#include "sipp_scenarios.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

bool markedMinimised(const std::string& window) {
  return commandOutput("timeout 5 xprop -id " + window + " _NET_WM_STATE 2>/dev/null").find("_NET_WM_STATE_HIDDEN") !=
         std::string::npos;
}

// The program's shown windows.
std::vector<std::string> shownWindows(pid_t pid) {
  std::istringstream ids(commandOutput("timeout 10 xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                       " 2>/dev/null"));
  std::vector<std::string> found;
  for (std::string id; ids >> id;) found.push_back(id);
  return found;
}

// Which of "focus" and "blur" the program told last of its window.
std::string lastFocusEvent(const std::string& log) {
  const auto focus = log.rfind("onWindowEvent: focus");
  const auto blur = log.rfind("onWindowEvent: blur");
  if (focus == std::string::npos) return blur == std::string::npos ? "none" : "blur";
  return blur == std::string::npos || focus > blur ? "focus" : "blur";
}

// How the window goes down and comes up again.
struct Down {
  const char* name;
  std::function<bool(const std::string& window)> down;
  std::function<void(const std::string& window)> up;
};

const Down kDowns[] = {
    {"minimised by openbox",
     [](const std::string& w) {
       commandOutput("timeout 10 xdotool windowminimize --sync " + w + " 2>/dev/null");
       return waitUntil([&] { return markedMinimised(w); }, 5s, 100ms);
     },
     [](const std::string& w) { commandOutput("timeout 10 xdotool windowactivate --sync " + w + " 2>/dev/null"); }},
    {"minimised with the keyboard left on it",
     [](const std::string& w) {
       commandOutput("timeout 10 xdotool windowactivate --sync " + w + " 2>/dev/null");
       commandOutput("timeout 5 xprop -id " + w + " -f _NET_WM_STATE 32a -set _NET_WM_STATE _NET_WM_STATE_HIDDEN");
       return waitUntil([&] { return markedMinimised(w); }, 5s, 100ms) && keyboardFocusWindow() == w;
     },
     [](const std::string& w) {
       commandOutput("timeout 5 xprop -id " + w + " -remove _NET_WM_STATE");
       commandOutput("timeout 10 xdotool windowactivate --sync " + w + " 2>/dev/null");
     }},
};

bool isRinging(const Notified& n) { return n.hasAction("answer") && n.hasAction("decline"); }
bool isMissed(const Notified& n) {
  return !n.hasAction("answer") && (n.summary == "Missed call" || n.summary.find("missed calls") != std::string::npos);
}

class MinimizedProgram : public RealProgramTest {
 protected:
  // Bob calls and gives up after `ringMs`; true once sipp ended well.
  bool ringAndGiveUp(const std::string& name, int ringMs) {
    const int proxy = peers.kamailio.port();
    auto caller = startSipp(work.path(), name, cancellingCaller("alice", proxy, rtp.port(), "Bob", "bob", ringMs),
                            freePort(), "127.0.0.1:" + std::to_string(proxy));
    return caller->wait(60s) == 0;
  }

  RtpSink rtp;
};

TEST_F(MinimizedProgram, CallsOfAWindowThatCannotBeSeenAreAnnouncedWhateverHasTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox());
  const std::string window = mainWindow();

  int call = 0;
  for (const Down& way : kDowns) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(way.down(window)) << "the window did not go down";
    const std::size_t before = notices().notifies().size();
    std::thread ringing([&] { EXPECT_TRUE(ringAndGiveUp("caller" + std::to_string(++call), 4000)); });
    const auto rung = notices().waitFor(before, isRinging, 15s);
    ringing.join();
    ASSERT_TRUE(rung.has_value()) << "no notice of the ringing call";
    EXPECT_EQ(rung->summary, "Call from Bob");
    EXPECT_TRUE(notices().waitFor(before, isMissed, 10s).has_value()) << "no notice of the missed call";
    way.up(window);
  }

  // In front: the call shows on the screen, and nothing is announced.
  ASSERT_TRUE(activateWindow(window));
  const std::size_t before = notices().notifies().size();
  EXPECT_TRUE(ringAndGiveUp("caller_in_front", 3000));
  std::this_thread::sleep_for(2s);
  const auto after = notices().notifies();
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_FALSE(isRinging(after[i]) || isMissed(after[i])) << "announced in front: " << after[i].summary;
  }

  EXPECT_TRUE(program().running());
}

// A call that starts ringing while the window is up and in front, and the
// window then goes down (minimised, or minimised with the keyboard left on
// it): the call was decided "seen" once, when it started, and rang on
// unannounced and was missed without a word.
TEST_F(MinimizedProgram, ACallRingingWhenTheWindowGoesDownIsAnnouncedThen) {
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox());
  const std::string window = mainWindow();

  int call = 0;
  for (const Down& way : kDowns) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(activateWindow(window));
    const std::size_t before = notices().notifies().size();
    const int n = ++call;
    std::thread ringing([&, n] { EXPECT_TRUE(ringAndGiveUp("down_caller" + std::to_string(n), 9000)); });
    // Ringing in front: nothing announced yet.
    const std::string inFront = "ringing in front";
    auto countInFront = [&] {
      const std::string log = program().output();
      int n = 0;
      for (auto at = log.find(inFront); at != std::string::npos; at = log.find(inFront, at + 1)) ++n;
      return n;
    };
    EXPECT_TRUE(waitUntil([&] { return countInFront() == n; }, 5s, 100ms)) << "the call did not ring in front";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(notices().waitFor(before, isRinging, 0s).has_value()) << "announced in front";
    const std::size_t down = notices().notifies().size();
    const bool wentDown = way.down(window);
    const auto rung = notices().waitFor(down, isRinging, 5s);
    ringing.join();
    ASSERT_TRUE(wentDown) << "the window did not go down";
    ASSERT_TRUE(rung.has_value()) << "no notice of the call ringing when the window went down";
    EXPECT_EQ(rung->summary, "Call from Bob");
    EXPECT_TRUE(notices().waitFor(down, isMissed, 10s).has_value()) << "no notice of the missed call";
    way.up(window);
  }

  EXPECT_TRUE(program().running());
}

// Many times minimised and restored, the window is the one with the
// keyboard each time it comes up and none of the program's windows takes
// the keyboard while it is down, and a call that rings meanwhile finds
// Answer focused when the window comes up: Return answers. Once, after
// more than 20 such cycles, the main window read as inactive with the
// ringing screen showing, no control focused, and Return did not answer:
// the tray's stand-in without a tray was a top-level window titled like
// the main one, and once a tool that picks windows by their title had
// mapped it, it took the keyboard whenever the main window went down.
TEST_F(MinimizedProgram, ManyMinimiseRestoreCyclesLeaveTheKeyboardToTheRingingScreen) {
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox());
  const std::string window = mainWindow();

  constexpr int kCycles = 30;
  // What a tool that picks windows by their title meets: each window
  // titled like the main one, mapped.
  const std::string title = commandOutput("timeout 5 xdotool getwindowname " + window + " 2>/dev/null");
  ASSERT_FALSE(title.empty());
  std::istringstream titled(commandOutput("timeout 10 xdotool search --name '^" + title.substr(0, title.find('\n')) +
                                          "$' 2>/dev/null"));
  for (std::string id; titled >> id;) {
    commandOutput("timeout 5 xdotool windowmap --sync " + id + " 2>/dev/null");
  }
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    commandOutput("timeout 10 xdotool windowminimize --sync " + window + " 2>/dev/null");
    ASSERT_TRUE(waitUntil([&] { return markedMinimised(window); }, 5s, 50ms)) << "the window did not go down";
    for (const std::string& other : shownWindows(program().pid())) {
      ASSERT_FALSE(other != window && keyboardFocusWindow() == other) << "another window of the program has the keyboard";
    }
    ASSERT_TRUE(activateWindow(window)) << "the keyboard is elsewhere";
    ASSERT_TRUE(waitUntil([&] { return lastFocusEvent(program().output()) == "focus"; }, 5s, 50ms))
        << "the window read as inactive with the keyboard on it";
  }

  // Down again, a call rings; the window comes up to it.
  commandOutput("timeout 10 xdotool windowminimize --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(waitUntil([&] { return markedMinimised(window); }, 5s, 50ms));
  const std::size_t before = notices().notifies().size();
  const int proxy = peers.kamailio.port();
  auto caller = startSipp(work.path(), "cycles", stayingCaller("alice", proxy, rtp.port(), "Bob", "bob"), freePort(),
                          "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(notices().waitFor(before, isRinging, 15s).has_value()) << "no notice of the ringing call";
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("ringing, cycle " + std::to_string(cycle));
    ASSERT_TRUE(activateWindow(window)) << "the keyboard is elsewhere";
    ASSERT_TRUE(waitUntil([&] { return lastFocusEvent(program().output()) == "focus"; }, 5s, 50ms))
        << "the window read as inactive with the keyboard on it";
    commandOutput("timeout 10 xdotool windowminimize --sync " + window + " 2>/dev/null");
    ASSERT_TRUE(waitUntil([&] { return markedMinimised(window); }, 5s, 50ms)) << "the window did not go down";
  }
  ASSERT_TRUE(activateWindow(window));
  const ScreenReader reader(program().pid());
  auto answerFocused = [](const std::vector<AccessibleNode>& tree) {
    const AccessibleNode* answer = showingWithId(tree, "callactions.answer");
    return answer && answer->has("focused");
  };
  const std::vector<AccessibleNode> tree = reader.readWhen(answerFocused);
  EXPECT_TRUE(answerFocused(tree)) << "Answer has no focus";
  const bool active = std::any_of(tree.begin(), tree.end(), [](const AccessibleNode& node) {
    return node.role == "frame" && node.has("active") && node.name.find("SoftPhone") != std::string::npos;
  });
  EXPECT_TRUE(active) << "the main window reads as inactive";
  expectReturnAnswersThenEnd(reader);
  EXPECT_EQ(caller->wait(30s), 0) << "the call did not end as the caller expects";

  EXPECT_TRUE(program().running());
}

}  // namespace
