// The whole application (tests/support/e2e) with callers whose numbers are
// far wider than the window, sipp as the callers behind kamailio. Missed
// calls from such numbers become proposals of the start screen, which keeps
// its number field, keys and Dial button within the window and rests; the
// call screen fits such a caller; a toast left by the last call covers no
// control of the next one.
//
// The tests share one application and run in order.
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app_calls.h"
#include "app_e2e.h"
#include "sipp_scenarios.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"
#include "widget_extents.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
using e2e_calls::callIn;
using e2e_calls::calls;
using e2e_calls::expectIdle;

// A number of `length` digits that starts with its length ("062123…").
std::string longNumber(int length) {
  std::string number = "0" + std::to_string(length);
  for (int i = 1; static_cast<int>(number.size()) < length; ++i) number += static_cast<char>('0' + i % 10);
  return number;
}


// What the process does while the window shows and nobody acts: the share
// of a core it uses and the main loop's wake-ups.
struct Rest {
  double cpu = 0;
  int wakeUps = 0;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Rest restFor(AppE2e& app, std::chrono::milliseconds time) {
  const double before = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  Rest rest;
  rest.wakeUps = app.ui().countWakeUps(time);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rest.cpu = (cpuSeconds() - before) / wall;
  return rest;
}

// At rest the program uses a fraction of a percent and wakes a few times a
// second (more while a toast of the last call shows); a layout that never
// ends takes most of a core and wakes it hundreds of times a second.
// A ringing call's bell swings on frames of its own: there only the core's
// share is judged.
void expectAtRest(AppE2e& app, const std::string& where, bool bellSwings = false) {
  app.settle(1s);
  const Rest rest = restFor(app, 3s);
  EXPECT_LT(rest.cpu, 0.3) << where << ": " << rest.cpu * 100 << " % of a core at rest";
  if (!bellSwings) {
    EXPECT_LE(rest.wakeUps, 60) << where << ": the main loop woke " << rest.wakeUps << " times in 3 s";
  }
  std::fprintf(stderr, "%s: %.1f %% of a core, %d wake-ups in 3 s\n", where.c_str(), rest.cpu * 100, rest.wakeUps);
}

// The controls of `area` lie whole inside the window, apart from each other.
std::string controlFaults(AppE2e& app, const std::string& area, const std::vector<std::string>& names) {
  return extents::placementFaults([&](const std::string& name) { return app.ui().findShown(name); }, area, names);
}

// Shown toasts that cover one of the controls "<area>.<name>".
std::string coveringToasts(AppE2e& app, const std::string& area, const std::vector<std::string>& names) {
  std::string faults;
  for (auto* toast : app.ui().findAll("frame.toast")) {
    if (!toast->get_mapped()) continue;
    const extents::Rect over = extents::inWindow(*toast);
    for (const auto& name : names) {
      auto* control = app.ui().findShown(area + "." + name);
      if (control && extents::inWindow(*control).overlaps(over)) {
        faults += name + " " + extents::inWindow(*control).text() + " under the toast " + over.text() + "; ";
      }
    }
  }
  return faults;
}

bool toastShown(AppE2e& app) { return app.ui().findShown("frame.toast") != nullptr; }

const std::vector<std::string> kDialControls = {"fieldScroll", "backspace", "key_1", "key_3", "key_hash", "ok"};

// A caller "name" <sip:fromUser@…> who, answered, hangs up after `talkMs`.
std::string hangingUpCaller(const std::string& user, int proxyPort, int rtpPort, const std::string& name,
                            const std::string& fromUser, int talkMs) {
  return answeredCall(user, proxyPort, rtpPort, name, fromUser) + "<pause milliseconds=\"" + std::to_string(talkMs) +
         "\"/>\n<send retrans=\"500\"><![CDATA[\nBYE" + callerRequestHead(name, fromUser) +
         "CSeq: 2 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
         "<recv response=\"200\"/>\n<Reference variables=\"callee\"/></scenario>\n";
}

class LongNumbersE2e : public ::testing::Test {};

TEST_F(LongNumbersE2e, MissedCallsFromLongNumbersLeaveTheStartScreenWholeAndAtRest) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  const std::vector<std::string> numbers = {longNumber(30), longNumber(45), longNumber(62)};
  for (const auto& number : numbers) {
    auto caller = startSipp(app.work(), "missed_" + std::to_string(number.size()),
                            cancellingCaller(app.username(), proxy, rtp.port(), "", number, 600), freePort(),
                            "127.0.0.1:" + std::to_string(proxy));
    ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
    expectIdle(app);
    EXPECT_EQ(caller->wait(5s), 0) << "the CANCEL went through";
  }
  // The start screen proposes the three callers.
  auto proposed = [&](const std::string& number) {
    for (auto* title : ui.findAll("dial.proposal.title")) {
      auto* label = dynamic_cast<Gtk::Label*>(title);
      if (label && label->get_mapped() && std::string(label->get_text()).find(number) != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(ui.waitFor([&] { return proposed(numbers[0]) && proposed(numbers[1]) && proposed(numbers[2]); }, 10s))
      << ui.findAll("dial.proposal.title").size() << " proposals";

  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1024, 768}, {400, 768}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(app.resizeWindow(width, height, 5s)) << "the window is " << app.window().get_allocated_width() << " wide";
    ui.waitFor([&] { return controlFaults(app, "dialpad", kDialControls).empty(); }, 5s);
    EXPECT_EQ(controlFaults(app, "dialpad", kDialControls), "");
    for (const auto& number : numbers) {
      EXPECT_EQ(extents::labelsNotFitting(app.window(), number.substr(0, 20)), "") << number;
    }
    EXPECT_EQ(app.window().get_allocated_width(), width);
    expectAtRest(app, "the start screen at " + size);
    if (const char* dir = std::getenv("SOFTPHONE_LAYOUT_SHOTS")) saveWindowShots(dir, "long-proposals-" + size);
  }
  ASSERT_TRUE(app.resizeWindow(1000, 760, 5s));
}

TEST_F(LongNumbersE2e, ACallerWithALongNumberFitsTheCallScreen) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  const std::string number = longNumber(62);
  auto caller = startSipp(app.work(), "long_caller", stayingCaller(app.username(), proxy, rtp.port(), "", number),
                          freePort(), "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  auto call = callIn(pj::CallState::incoming);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.findShown("callactions.answer"); }, 5s));
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("callscreen.title") != nullptr; }, 5s));
  EXPECT_NE(ui.textOf("callscreen.title").find(number.substr(0, 20)), std::string::npos) << ui.textOf("callscreen.title");

  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1024, 768}, {503, 700}, {400, 680}}) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    SCOPED_TRACE(size);
    ASSERT_TRUE(app.resizeWindow(width, height, 5s)) << "the window is " << app.window().get_allocated_width() << "x"
                                              << app.window().get_allocated_height();
    ui.waitFor([&] { return controlFaults(app, "callactions", {"answer", "hangup"}).empty(); }, 5s);
    app.settle(500ms);
    EXPECT_EQ(controlFaults(app, "callactions", {"answer", "hangup"}), "") << "Answer and Reject";
    EXPECT_EQ(extents::labelsNotFitting(app.window(), number.substr(0, 20)), "");
    EXPECT_EQ(app.window().get_allocated_width(), width);
    expectAtRest(app, "the ringing call at " + size, true);
    if (const char* dir = std::getenv("SOFTPHONE_LAYOUT_SHOTS")) saveWindowShots(dir, "long-caller-" + size);
  }
  // Answered, at the narrowest width.
  ui.clickWithXdotool("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return call->state() == pj::CallState::connected; }, 15s)) << "sipp gets the 200";
  app.settle(1s);
  EXPECT_EQ(controlFaults(app, "callactions", {"hangup", "hold", "mute"}), "");
  EXPECT_EQ(extents::labelsNotFitting(app.window(), number.substr(0, 20)), "");
  expectAtRest(app, "the connected call at 400 px");
  ui.clickWithXdotool("callactions.hangup");
  expectIdle(app);
  EXPECT_EQ(caller->wait(10s), 0) << "sipp got the BYE";
  ASSERT_TRUE(app.resizeWindow(1000, 760, 5s));
}

TEST_F(LongNumbersE2e, AToastOfTheLastCallCoversNoControlOfTheNext) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy);
  const std::string number = longNumber(62);

  // The caller hangs up: "Call terminated by …" shows over the start screen,
  // not over its keys and its Dial button.
  auto first = startSipp(app.work(), "hanging_up", hangingUpCaller(app.username(), proxy, rtp.port(), "", number, 500),
                         freePort(), proxyAddress);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.findShown("callactions.answer"); }, 10s));
  ui.clickWithXdotool("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber) && toastShown(app) && ui.findShown("dialpad.ok"); },
                         10s))
      << "the start screen with the toast";
  app.settle(300ms);
  ASSERT_TRUE(toastShown(app));
  EXPECT_EQ(coveringToasts(app, "dialpad", {"ok", "key_star", "key_0", "key_hash", "fieldScroll"}), "");
  EXPECT_EQ(extents::labelsNotFitting(app.window(), number.substr(0, 20)), "") << "the toast";
  // Placed once: no layout after layout while it shows.
  const int wakeUps = ui.countWakeUps(1s);
  EXPECT_LE(wakeUps, 30) << "the main loop woke " << wakeUps << " times in 1 s with the toast";
  EXPECT_EQ(first->wait(10s), 0) << "the caller's BYE was answered";

  // A call rings while another one is talking; the talking caller hangs up:
  // the ringing call takes the screen at once, its Answer and Reject clear
  // of the toast that the ended call leaves.
  auto talking = startSipp(app.work(), "talking", hangingUpCaller(app.username(), proxy, rtp.port(), "Bob", "bob", 3000),
                           freePort(), proxyAddress);
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("callactions.answer") && callIn(pj::CallState::incoming); }, 10s));
  ui.clickWithXdotool("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 5s));
  auto ringing = startSipp(app.work(), "ringing", cancellingCaller(app.username(), proxy, rtp.port(), "", number, 6000),
                           freePort(), proxyAddress);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the second call arrives";
  ASSERT_TRUE(ui.waitFor([&] {
    return calls().getAll().size() == 1 && callIn(pj::CallState::incoming) && toastShown(app) &&
           ui.findShown("callactions.answer");
  }, 10s)) << "the talking caller hangs up, the ringing call shows with the toast";
  app.settle(300ms);
  EXPECT_TRUE(toastShown(app));
  EXPECT_EQ(coveringToasts(app, "callactions", {"answer", "hangup"}), "");
  EXPECT_EQ(controlFaults(app, "callactions", {"answer", "hangup"}), "");
  EXPECT_EQ(talking->wait(10s), 0) << "Bob's BYE was answered";
  expectIdle(app);
  EXPECT_EQ(ringing->wait(10s), 0) << "the CANCEL went through";
}

}  // namespace
