// Calls from the window, end to end: the whole application registered at
// kamailio, sipp on 127.0.0.1 as the far end. The pad dials, the call screen
// counts, holds, sends DTMF and hangs up; incoming calls ring, are answered,
// a second caller's bubble takes the centre and, hung up, gives it back to
// the held first caller, who is reconnected. Afterwards the call log
// lists the calls with a caller that gave up, and its card dials again.
//
// The tests of this program share one application and run in order: the
// call log test reads what the call tests left.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "app_calls.h"
#include "app_e2e.h"
#include "call_control/call_control.h"
#include "pj/ui_call.h"
#include "sipp_scenarios.h"
#include "views/call_screens/call_action_buttons_view.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/call_log/call_log_view.h"
#include "widget_extents.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
using e2e_calls::callIn;
using e2e_calls::calls;
using e2e_calls::expectIdle;


class CallsE2e : public ::testing::Test {
 protected:
  // The party "7" + port is the sipp on that port (kamailio routes it).
  static std::string numberOf(int sippPort) { return "7" + std::to_string(sippPort); }

  // Clicks, through the X server, the keys of `number` and then OK.
  void dialFromThePad(AppE2e& app, const std::string& number) {
    auto& ui = app.ui();
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialpad.key_1") && ui.find("dialpad.key_1")->get_mapped(); }, 10s));
    for (char digit : number) ui.clickWithXdotool(std::string("dialpad.key_") + digit);
    ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("dialpad.field") == number; }, 5s))
        << "the field reads \"" << ui.textOf("dialpad.field") << "\"";
    ui.clickWithXdotool("dialpad.ok");
  }

  // Writes `number` into the dial screen's field (its keypad tab chosen)
  // and presses Return.
  void dialFromTheField(AppE2e& app, const std::string& number) {
    auto& ui = app.ui();
    ASSERT_TRUE(app.showsScreen(Screen::dialNumber) || app.showScreen(Screen::dialNumber));
    ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("dialtabs.keyboard") != nullptr; }, 10s));
    ui.click("dialtabs.keyboard");
    ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("dialpad.field") != nullptr; }, 10s));
    dynamic_cast<Gtk::Entry*>(ui.findShown("dialpad.field"))->set_text(number);
    ui.pressKey("dialpad.field", GDK_KEY_Return);
  }

  // The call's duration as the screen shows it ("HH:MM:SS"), in seconds; -1
  // while it shows none.
  int durationSeconds(AppE2e& app) {
    int h = 0, m = 0, sec = 0;
    const std::string text = app.ui().textOf("callinfo.duration");
    if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &sec) != 3) return -1;
    return (h * 60 + m) * 60 + sec;
  }

  std::string tooltipOf(AppE2e& app, const std::string& name) {
    auto* widget = app.ui().find(name);
    return widget ? std::string(widget->get_tooltip_text()) : std::string();
  }
};

TEST_F(CallsE2e, DialsFromThePadHoldsSendsDtmfAndHangsUp) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int port = freePort();
  auto sipp = startSipp(app.work(), "held_callee", heldCallee(rtp.port()), port);
  app.settle(300ms);

  dialFromThePad(app, numberOf(port));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 10s)) << "sipp answers";
  auto call = callIn(pj::CallState::connected);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls); }, 5s));
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("callscreen.title") == call->remoteInfo.getPuiName(); }, 5s));
  EXPECT_NE(call->remoteInfo.getPuiName().find(numberOf(port)), std::string::npos)
      << "the party: " << call->remoteInfo.getPuiName();
  // It counts: from the second it reads first (later than 00:00:01 when the
  // screen came late on a busy machine) to the next.
  int shown = 0;
  ASSERT_TRUE(ui.waitFor([&] { return (shown = durationSeconds(app)) >= 1; }, 5s)) << ui.textOf("callinfo.duration");
  EXPECT_LE(shown, 5) << ui.textOf("callinfo.duration");
  EXPECT_TRUE(ui.waitFor([&] { return durationSeconds(app) == shown + 1; }, 3s)) << ui.textOf("callinfo.duration");

  // Hold: sipp checks a=sendonly; the button offers to reconnect. Again: resumed.
  const std::string holdHint = tooltipOf(app, "callactions.hold");
  ui.clickWithXdotool("callactions.hold");
  ASSERT_TRUE(ui.waitFor([&] { return call->isHeld && tooltipOf(app, "callactions.hold") == "Reconnect"; }, 5s))
      << "tooltip: " << tooltipOf(app, "callactions.hold");
  ui.clickWithXdotool("callactions.hold");
  ASSERT_TRUE(ui.waitFor([&] { return !call->isHeld && tooltipOf(app, "callactions.hold") == holdHint; }, 5s));
  EXPECT_EQ(call->state(), pj::CallState::connected);

  // The DTMF pad, in the second row (shown at once): RFC 4733 events at the far end.
  auto level = [&] {
    Gtk::Widget* w = ui.find("callactions.panel");
    for (; w; w = w->get_parent()) {
      if (auto* panel = dynamic_cast<call_screens::CallActionButtons*>(w)) return panel->model().level();
    }
    return call_screens::BtmExpansion::oneRow;
  };
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::twoRows; }, 5s));
  ui.clickWithXdotool("callactions.dtmf");
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::dtmf; }, 5s));
  for (const char* key : {"dtmfpad.key_1", "dtmfpad.key_2", "dtmfpad.key_3"}) ui.clickWithXdotool(key);
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("dtmfpad.field") == "123"; }, 2s))
      << "the pad reads \"" << ui.textOf("dtmfpad.field") << "\"";
  EXPECT_TRUE(ui.waitFor([&] { return rtp.digits() == "123"; }, 5s))
      << "events seen: \"" << rtp.digits() << "\", packets " << rtp.packets();

  // Escape closes the pad; the red button hangs up.
  ui.pressKey("dtmfpad.field", GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::twoRows; }, 5s));
  ui.clickWithXdotool("callactions.hangup");
  expectIdle(app);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp saw the hold, the resume and the BYE";
}

TEST_F(CallsE2e, IncomingCallsRingAndTheSecondCallersBubbleTakesTheCentre) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy);
  auto first = startSipp(app.work(), "first_caller", heldCaller(app.username(), proxy, rtp.port(), "Bob", "bob"),
                         freePort(), proxyAddress);

  // It rings: the call screen with the information bar expanded.
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  auto bob = callIn(pj::CallState::incoming);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.find("callactions.answer"); }, 5s));
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("callinfo.table") && ui.find("callinfo.table")->get_mapped(); }, 5s))
      << "the information bar is expanded for a ringing call";
  ui.clickWithXdotool("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return bob->state() == pj::CallState::connected; }, 15s)) << "sipp gets the 200";

  // A second caller meanwhile: an expanded bubble whose answer holds the first call.
  auto second = startSipp(app.work(), "second_caller",
                          stayingCaller(app.username(), proxy, rtp.port(), "Carol", "carol"), freePort(), proxyAddress);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the second call arrives";
  auto carol = callIn(pj::CallState::incoming);
  const std::string answer = "bubbles.answer_" + std::to_string(carol->callId);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(answer) && ui.find(answer)->get_mapped(); }, 5s))
      << "the new ringing call's bubble expands itself";
  ui.clickWithXdotool(answer);
  ASSERT_TRUE(ui.waitFor([&] { return carol->state() == pj::CallState::connected && bob->isHeld; }, 5s));
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("callscreen.title") == carol->remoteInfo.getPuiName(); }, 5s))
      << "the centre shows \"" << ui.textOf("callscreen.title") << "\"";
  EXPECT_EQ(carol->remoteInfo.getPuiName(), "Carol");
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("bubbles.call_" + std::to_string(bob->callId)) != nullptr; }, 5s))
      << "the held call is a bubble";

  // The user hangs up on Carol: Bob, still held, takes the centre.
  ui.clickWithXdotool("callactions.hangup");
  ASSERT_TRUE(ui.waitFor([&] { return calls().getAll().size() == 1 && ui.textOf("callscreen.title") == "Bob"; }, 10s))
      << "the centre shows \"" << ui.textOf("callscreen.title") << "\"";
  EXPECT_EQ(second->wait(10s), 0) << "Carol got the BYE";
  // Reconnecting resumes him; he hangs up and the dial screen returns.
  ASSERT_TRUE(ui.waitFor([&] { return bob->isHeld && tooltipOf(app, "callactions.hold") == "Reconnect"; }, 5s))
      << "tooltip: " << tooltipOf(app, "callactions.hold");
  ui.clickWithXdotool("callactions.hold");
  expectIdle(app);
  EXPECT_EQ(first->wait(10s), 0) << "Bob saw the hold and the resume";
}

// Widgets of that name inside `root` (the call log has one card list per tab).
std::vector<Gtk::Widget*> within(AppE2e& app, Gtk::Widget& root, const std::string& name) {
  std::vector<Gtk::Widget*> found;
  for (auto* widget : app.ui().findAll(name)) {
    if (widget->is_ancestor(root)) found.push_back(widget);
  }
  return found;
}

std::string labelText(Gtk::Widget* widget) {
  auto* label = dynamic_cast<Gtk::Label*>(widget);
  return label ? std::string(label->get_text()) : std::string();
}

// A real pointer click on the widget of that name inside `root`.
// The list may rebuild its cards meanwhile (a store event): then again.
void clickWithin(AppE2e& app, Gtk::Widget& root, const std::string& name) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = within(app, root, name);
    ASSERT_FALSE(found.empty()) << name;
    found.front()->set_name("e2e.target");
    try {
      app.ui().clickWithXdotool("e2e.target");
    } catch (const std::runtime_error&) {
      continue;  // rebuilt before the click
    }
    for (auto* widget : app.ui().findAll("e2e.target")) widget->set_name(name);
    return;
  }
  ADD_FAILURE() << name << " was rebuilt before every click";
}

// The index of the card in `root` whose title is `title`; -1 when none.
int cardTitled(AppE2e& app, Gtk::Widget& root, const std::string& title) {
  for (int i = 0; i < 20; ++i) {
    auto titles = within(app, root, "cards.title_" + std::to_string(i));
    if (!titles.empty() && labelText(titles.front()) == title) return i;
  }
  return -1;
}

TEST_F(CallsE2e, TheCallLogListsTheCallsAndACallerWhoGaveUpIsCalledBack) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  const int calleePort = freePort();
  // The caller gives up after ringing; its number reaches the callee below.
  auto gaveUp = startSipp(app.work(), "cancelling_caller",
                          cancellingCaller(app.username(), proxy, rtp.port(), "Dora", numberOf(calleePort), 800),
                          freePort(), "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  expectIdle(app);
  EXPECT_EQ(gaveUp->wait(5s), 0) << "the CANCEL went through";

  // The call log from the dial screen's tab.
  ui.clickWithXdotool("dialtabs.last");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("calllog.category") && ui.find("calllog.category")->get_mapped(); }, 5s));
  Gtk::Widget* category = ui.find("calllog.category");
  CallLogView* log = nullptr;
  for (Gtk::Widget* w = category; w && !log; w = w->get_parent()) log = dynamic_cast<CallLogView*>(w);
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(ui.waitFor([&] { return log->model().records().size() >= 4; }, 10s))
      << log->model().records().size() << " records";

  // Every card of "All calls", expanded, tells its kind.
  auto& all = log->page(TabCategory::all);
  std::string kinds;
  for (std::size_t i = 0; i < log->model().records().size(); ++i) {
    const std::string index = std::to_string(i);
    ASSERT_TRUE(ui.waitFor([&] { return !within(app, all, "cards.card_" + index).empty(); }, 5s)) << index;
    clickWithin(app, all, "cards.card_" + index);
    ASSERT_TRUE(ui.waitFor([&] { return !within(app, all, "cards.copy_" + index).empty(); }, 5s)) << index;
    for (int line = 0; line < 8; ++line) {
      auto labels = within(app, all, "cards.line" + std::to_string(line) + "_" + index);
      if (!labels.empty()) kinds += labelText(labels.front()) + "\n";
    }
  }
  EXPECT_NE(kinds.find("Type: Outgoing call, connected"), std::string::npos) << kinds;
  EXPECT_NE(kinds.find("Type: Incoming call, connected"), std::string::npos) << kinds;

  // Under "Missed calls": the caller who gave up; its call button dials it.
  auto* tabs = dynamic_cast<Gtk::ComboBoxText*>(category);
  ASSERT_NE(tabs, nullptr);
  tabs->set_active(static_cast<int>(TabCategory::missed));
  ASSERT_EQ(tabs->get_active_text(), "Missed calls");
  auto& missed = log->page(TabCategory::missed);
  int dora = -1;
  ASSERT_TRUE(ui.waitFor([&] { return missed.get_mapped() && (dora = cardTitled(app, missed, "Dora")) >= 0; }, 5s));
  EXPECT_EQ(cardTitled(app, missed, "Bob"), -1) << "answered calls are not missed";
  auto callees = startSipp(app.work(), "callee_again", callee(rtp.port()), calleePort);
  app.settle(300ms);
  clickWithin(app, missed, "cards.call_" + std::to_string(dora));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 10s)) << "sipp answers";
  EXPECT_NE(callIn(pj::CallState::connected)->remoteInfo.getPuiName().find(numberOf(calleePort)), std::string::npos);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && durationSeconds(app) >= 1; }, 5s))
      << ui.textOf("callinfo.duration");
  ui.clickWithXdotool("callactions.hangup");
  expectIdle(app);
  EXPECT_EQ(callees->wait(10s), 0) << "sipp answered and got the BYE";

  // The person button of a card opens the contact page, a new contact with the number.
  ui.clickWithXdotool("dialtabs.last");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("calllog.category") && ui.find("calllog.category")->get_mapped(); }, 5s));
  log = nullptr;
  for (Gtk::Widget* w = ui.find("calllog.category"); w && !log; w = w->get_parent()) log = dynamic_cast<CallLogView*>(w);
  ASSERT_NE(log, nullptr);
  auto& shown = log->page(TabCategory::all);
  int card = -1;
  ASSERT_TRUE(ui.waitFor([&] { return shown.get_mapped() && (card = cardTitled(app, shown, "Dora")) >= 0; }, 5s));
  clickWithin(app, shown, "cards.card_" + std::to_string(card));
  ASSERT_TRUE(ui.waitFor([&] { return !within(app, shown, "cards.contact_" + std::to_string(card)).empty(); }, 5s));
  clickWithin(app, shown, "cards.contact_" + std::to_string(card));
  EXPECT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::contacts); }, 5s)) << "the contact page opens";
  EXPECT_TRUE(ui.waitFor(
      [&] { return ui.textOf("details.number").find(numberOf(calleePort)) != std::string::npos; }, 5s))
      << "the new contact's number: \"" << ui.textOf("details.number") << "\"";
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  EXPECT_TRUE(ui.waitFor([&] { return back.isDone() && app.showsScreen(Screen::dialNumber); }, 5s));
}

// A caller may send a name and a number far wider than the window: each
// place that shows them ellipsizes or wraps them to its room, the window
// keeps its width, and at rest nothing lays it out again and again.
TEST_F(CallsE2e, ANameAndANumberWiderThanTheWindowFitWhereTheyShow) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  auto& window = app.window();
  const int width = window.get_allocated_width();
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  // As long as the SIP engine takes them (a From line of up to 256
  // characters, words of up to 64): far wider than any window.
  std::string name = "Wolfeschlegel";
  for (int i = 0; i < 10; ++i) name += " Wolfeschlegel";
  // A label shown a moment ago is laid out at the next frame (a toast was
  // seen at 1x1 on a loaded machine): what does not fit still does not
  // after 5 s.
  auto notFitting = [&](const std::string& text) {
    std::string faults;
    ui.waitFor([&] { return (faults = extents::labelsNotFitting(app.window(), text)).empty(); }, 5s);
    return faults;
  };
  const std::string number = "49" + std::string(30, '7');
  auto caller = startSipp(app.work(), "long_caller",
                          cancellingCaller(app.username(), proxy, rtp.port(), name, number, 2500), freePort(),
                          "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.find("callscreen.title"); }, 5s));
  app.settle(700ms);
  EXPECT_EQ(notFitting("Wolfeschlegel Wolfeschlegel"), "") << "while it rings";
  EXPECT_EQ(notFitting("4977777777"), "") << "while it rings";
  EXPECT_EQ(window.get_allocated_width(), width);
  expectIdle(app);
  EXPECT_EQ(caller->wait(5s), 0) << "the CANCEL went through";

  // Its card in the call log, closed and open.
  ASSERT_TRUE(app.showScreen(Screen::callLog));
  CallLogView* log = nullptr;
  ASSERT_TRUE(ui.waitFor([&] {
    for (Gtk::Widget* w = ui.find("calllog.category"); w && !log; w = w->get_parent()) log = dynamic_cast<CallLogView*>(w);
    return log != nullptr;
  }, 5s));
  auto& all = log->page(TabCategory::all);
  int card = -1;
  ASSERT_TRUE(ui.waitFor([&] { return all.get_mapped() && (card = cardTitled(app, all, name)) >= 0; }, 5s));
  app.settle(500ms);
  EXPECT_EQ(notFitting("Wolfeschlegel Wolfeschlegel"), "") << "in the call log";
  clickWithin(app, all, "cards.card_" + std::to_string(card));
  ASSERT_TRUE(ui.waitFor([&] { return !within(app, all, "cards.copy_" + std::to_string(card)).empty(); }, 5s));
  app.settle(500ms);
  EXPECT_EQ(notFitting("Wolfeschlegel Wolfeschlegel"), "") << "in the open card";
  EXPECT_EQ(notFitting("4977777777"), "") << "in the open card";
  EXPECT_EQ(window.get_allocated_width(), width);
  // At rest (the toasts gone): no layout after layout.
  app.settle(4s);
  EXPECT_LE(ui.fewestWakeUps(2s, 6), 6);
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  EXPECT_TRUE(ui.waitFor([&] { return back.isDone() && app.showsScreen(Screen::dialNumber); }, 5s));
}

// The call's audio is checked every few seconds. A hang-up that crosses a
// check (the check was due while the window was busy) reaches the engine
// first; the far end answers the BYE only after a while, so the call is
// still ending when the check arrives. The program ends the call and lives on.
TEST_F(CallsE2e, AHangUpThatCrossesTheAudioCheckEndsTheCall) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  RtpSink rtp;
  const int port = freePort();
  std::string slowToEnd = callee(rtp.port());
  const std::string byeTaken = "<label id=\"4\"/>\n";
  slowToEnd.insert(slowToEnd.find(byeTaken) + byeTaken.size(), "<pause milliseconds=\"2000\"/>\n");
  auto sipp = startSipp(app.work(), "slow_to_end", slowToEnd, port);
  dialFromTheField(app, numberOf(port));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) && ui.findShown("callactions.hangup"); }, 10s));
  app.settle(500ms);
  // The window busy past the next check; then the hang-up, before the loop
  // runs the check that is due.
  std::this_thread::sleep_for(pj::UiCall::kAudioCheckEvery + 500ms);
  auto* hangup = dynamic_cast<Gtk::Button*>(ui.findShown("callactions.hangup"));
  ASSERT_NE(hangup, nullptr);
  hangup->clicked();
  expectIdle(app);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp got the BYE";
  // Still registered and calling.
  const int next = freePort();
  auto again = startSipp(app.work(), "after_crossing", callee(rtp.port()), next);
  dialFromTheField(app, numberOf(next));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) && ui.findShown("callactions.hangup"); }, 10s))
      << "the next call";
  ui.clickWithXdotool("callactions.hangup");
  expectIdle(app);
  EXPECT_EQ(again->wait(10s), 0);
}

}  // namespace
