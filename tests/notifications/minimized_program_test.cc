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
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessible_tree.h"
#include "app_e2e.h"
#include "command_output.h"
#include "program_windows.h"
#include "notice_server.h"
#include "real_program.h"
#include "sipp_scenarios.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
namespace fs = std::filesystem;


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

class MinimizedProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    ASSERT_TRUE(peers.kamailio.ready());
    ASSERT_TRUE(storeAccountForTheProgram(peers));
    fs::current_path(work.path());
  }
  void TearDown() override { fs::current_path(fs::temp_directory_path()); }

  // Bob calls and gives up after `ringMs`; true once sipp ended well.
  bool ringAndGiveUp(const std::string& name, int ringMs) {
    const int proxy = peers.kamailio.port();
    auto caller = startSipp(work.path(), name, cancellingCaller("alice", proxy, rtp.port(), "Bob", "bob", ringMs),
                            freePort(), "127.0.0.1:" + std::to_string(proxy), {"-timeout", "60s"});
    return caller->wait(60s) == 0;
  }

  // The program registered, on its own display under openbox, with a notice
  // recorder; its main window found.
  void startUnderOpenbox() {
    display_.emplace(startPrivateDisplay(work.path() / "xvfb.log", "1024x768x24"));
    ASSERT_TRUE(display_->ready);
    windowManager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, work.path() / "openbox.log");
    notices_.emplace(work.path() / "notification_daemon.log");
    ASSERT_TRUE(notices_->waitReady()) << "the notification server did not start";
    program_.emplace(work.path() / "softphone.log");
    ASSERT_TRUE(program_->waitForOutput({"mode=registered,"}, 40s)) << program_->output().substr(0, 20000);
    ASSERT_TRUE(waitUntil([&] { return !(window_ = programMainWindow(program_->pid())).empty(); }, 10s, 200ms));
  }

  MakerDomainPeers peers;
  TempDir work;
  RtpSink rtp;
  std::optional<PrivateDisplay> display_;
  std::optional<PeerProcess> windowManager_;
  std::optional<NoticeServer> notices_;
  std::optional<RealProgram> program_;
  std::string window_;
};

TEST_F(MinimizedProgram, CallsOfAWindowThatCannotBeSeenAreAnnouncedWhateverHasTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox());
  NoticeServer& notices = *notices_;
  RealProgram& program = *program_;
  const std::string window = window_;

  int call = 0;
  for (const Down& way : kDowns) {
    SCOPED_TRACE(way.name);
    ASSERT_TRUE(way.down(window)) << "the window did not go down";
    const std::size_t before = notices.notifies().size();
    std::thread ringing([&] { EXPECT_TRUE(ringAndGiveUp("caller" + std::to_string(++call), 4000)); });
    const auto rung = notices.waitFor(before, isRinging, 15s);
    ringing.join();
    ASSERT_TRUE(rung.has_value()) << "no notice of the ringing call";
    EXPECT_EQ(rung->summary, "Call from Bob");
    EXPECT_TRUE(notices.waitFor(before, isMissed, 10s).has_value()) << "no notice of the missed call";
    way.up(window);
  }

  // In front: the call shows on the screen, and nothing is announced.
  commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(waitUntil([&] { return keyboardFocusWindow() == window; }, 5s, 100ms));
  const std::size_t before = notices.notifies().size();
  EXPECT_TRUE(ringAndGiveUp("caller_in_front", 3000));
  std::this_thread::sleep_for(2s);
  const auto after = notices.notifies();
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_FALSE(isRinging(after[i]) || isMissed(after[i])) << "announced in front: " << after[i].summary;
  }

  EXPECT_TRUE(program.running());
  program.stop();
  unsetenv("DISPLAY");
}

// A call that starts ringing while the window is up and in front, and the
// window then goes down (minimised, or minimised with the keyboard left on
// it): the call was decided "seen" once, when it started, and rang on
// unannounced and was missed without a word.
TEST_F(MinimizedProgram, ACallRingingWhenTheWindowGoesDownIsAnnouncedThen) {
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox());
  NoticeServer& notices = *notices_;
  RealProgram& program = *program_;
  const std::string window = window_;

  int call = 0;
  for (const Down& way : kDowns) {
    SCOPED_TRACE(way.name);
    commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
    ASSERT_TRUE(waitUntil([&] { return keyboardFocusWindow() == window; }, 5s, 100ms));
    const std::size_t before = notices.notifies().size();
    const int n = ++call;
    std::thread ringing([&, n] { EXPECT_TRUE(ringAndGiveUp("down_caller" + std::to_string(n), 9000)); });
    // Ringing in front: nothing announced yet.
    const std::string inFront = "ringing in front";
    auto countInFront = [&] {
      const std::string log = program.output();
      int n = 0;
      for (auto at = log.find(inFront); at != std::string::npos; at = log.find(inFront, at + 1)) ++n;
      return n;
    };
    EXPECT_TRUE(waitUntil([&] { return countInFront() == n; }, 5s, 100ms)) << "the call did not ring in front";
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(notices.waitFor(before, isRinging, 0s).has_value()) << "announced in front";
    const std::size_t down = notices.notifies().size();
    const bool wentDown = way.down(window);
    const auto rung = notices.waitFor(down, isRinging, 5s);
    ringing.join();
    ASSERT_TRUE(wentDown) << "the window did not go down";
    ASSERT_TRUE(rung.has_value()) << "no notice of the call ringing when the window went down";
    EXPECT_EQ(rung->summary, "Call from Bob");
    EXPECT_TRUE(notices.waitFor(down, isMissed, 10s).has_value()) << "no notice of the missed call";
    way.up(window);
  }

  EXPECT_TRUE(program.running());
  program.stop();
  unsetenv("DISPLAY");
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
  NoticeServer& notices = *notices_;
  RealProgram& program = *program_;
  const std::string window = window_;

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
    for (const std::string& other : shownWindows(program.pid())) {
      ASSERT_FALSE(other != window && keyboardFocusWindow() == other) << "another window of the program has the keyboard";
    }
    commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
    ASSERT_TRUE(waitUntil([&] { return keyboardFocusWindow() == window; }, 5s, 50ms)) << "the keyboard is elsewhere";
    ASSERT_TRUE(waitUntil([&] { return lastFocusEvent(program.output()) == "focus"; }, 5s, 50ms))
        << "the window read as inactive with the keyboard on it";
  }

  // Down again, a call rings; the window comes up to it.
  commandOutput("timeout 10 xdotool windowminimize --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(waitUntil([&] { return markedMinimised(window); }, 5s, 50ms));
  const std::size_t before = notices.notifies().size();
  const int proxy = peers.kamailio.port();
  auto caller = startSipp(work.path(), "cycles", stayingCaller("alice", proxy, rtp.port(), "Bob", "bob"), freePort(),
                          "127.0.0.1:" + std::to_string(proxy), {"-timeout", "60s"});
  ASSERT_TRUE(notices.waitFor(before, isRinging, 15s).has_value()) << "no notice of the ringing call";
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("ringing, cycle " + std::to_string(cycle));
    commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
    ASSERT_TRUE(waitUntil([&] { return keyboardFocusWindow() == window; }, 5s, 50ms)) << "the keyboard is elsewhere";
    ASSERT_TRUE(waitUntil([&] { return lastFocusEvent(program.output()) == "focus"; }, 5s, 50ms))
        << "the window read as inactive with the keyboard on it";
    commandOutput("timeout 10 xdotool windowminimize --sync " + window + " 2>/dev/null");
    ASSERT_TRUE(waitUntil([&] { return markedMinimised(window); }, 5s, 50ms)) << "the window did not go down";
  }
  commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
  ASSERT_TRUE(waitUntil([&] { return keyboardFocusWindow() == window; }, 5s, 50ms));
  auto read = [&] { return parseAccessibleTree(commandOutput(atspiTreeCommand(program.pid()))); };
  std::vector<AccessibleNode> tree;
  const bool focused = waitUntil(
      [&] {
        tree = read();
        const AccessibleNode* answer = showingWithId(tree, "callactions.answer");
        return answer && answer->has("focused");
      },
      20s, 300ms);
  EXPECT_TRUE(focused) << "Answer has no focus";
  const bool active = std::any_of(tree.begin(), tree.end(), [](const AccessibleNode& node) {
    return node.role == "frame" && node.has("active") && node.name.find("SoftPhone") != std::string::npos;
  });
  EXPECT_TRUE(active) << "the main window reads as inactive";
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

  EXPECT_TRUE(program.running());
  program.stop();
  unsetenv("DISPLAY");
}

}  // namespace
