// The whole application (tests/support/e2e) operated with the keyboard
// only: every key goes to the window as the keyboard delivers it (Tab moves
// the focus, Enter and Space press what has it), no pointer at all. From
// the first-run setup page to a registered account, through the sidebar,
// the dial pad and a call to sipp, an incoming call answered, held, given
// DTMF digits (read at the far end) and hung up, to the call log's cards.
// On every screen each control a click operates takes the focus and offers
// screen readers the "click" action; focused, it draws the focus ring, and
// Enter, Space and that action do what the click does.
//
// The tests share one application and run in order.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <cairomm/context.h>
#include <cairomm/surface.h>
#include <gtkmm/entry.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "accessible_buttons.h"
#include "app_calls.h"
#include "app_e2e.h"
#include "call_control/call_control.h"
#include "config/config.h"
#include "https_test_server.h"
#include "keyboard_controls.h"
#include "provisioning/service_settings.h"
#include "sipp_scenarios.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"
#include "views/call_screens/call_action_buttons_view.h"
#include "views/dial_screen/dial_screen_view.h"
#include "widget_extents.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
using e2e_calls::callIn;
using e2e_calls::calls;
using e2e_calls::expectIdle;

constexpr const char* kContactUuid = "11111111-aaaa-bbbb-cccc-000000000068";


// Tab until the focus is on the widget of that name; false when it never
// comes there. Every focusable control of the window is passed on the way.
bool tabTo(UiHarness& ui, const std::string& name, int limit = 250) {
  for (int i = 0; i < limit && ui.focusedName() != name; ++i) ui.keyToWindow(GDK_KEY_Tab);
  return ui.focusedName() == name;
}

// Types `text` key by key into whatever has the focus.
void typeKeys(UiHarness& ui, const std::string& text) {
  for (char c : text) ui.keyToWindow(gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c))));
}

// Enter or Space, taking turns: both press what has the focus.
unsigned pressKey(int turn) { return turn % 2 == 0 ? GDK_KEY_Return : GDK_KEY_space; }

std::string tooltipOf(AppE2e& app, const std::string& name) {
  auto* widget = app.ui().find(name);
  return widget && widget->get_has_tooltip() ? std::string(widget->get_tooltip_text()) : std::string();
}

TEST(KeyboardE2e, TheSetupPageIsFilledInAndSentFromTheKeyboard) {
  APP_E2E_WITH(app, AppE2eOptions::firstRun());
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.username") && ui.find("setup.username")->get_mapped(); }, 60s))
      << "the setup page shows";
  app.settle(1s);
  EXPECT_EQ(ui.focusedName(), "setup.username") << "the first empty field has the focus";
  EXPECT_EQ(joinedNames(controlsTheKeyboardMisses()), "") << "on the setup page";

  // The provisioning service names the account; it brings a starred local
  // contact for the contacts page's cards and fold headers.
  nettest::TestPki pki;
  nettest::trustAsMakerRoot(pki.maker.certPath());
  Json identity = app.accountIdentity();
  Config config;
  LocalContact erin(std::string{kContactUuid});
  erin.name = "Erin Keys";
  erin.number = "2068";
  erin.starred = true;
  config.contacts.set(erin.uuid, erin);
  nettest::HttpsTestServer provisioning(
      pki.good,
      Json{{"/provdata/",
            {{"status", 200},
             {"headers", {{"Content-Type", "application/json"}}},
             {"body", Json{{"identity", identity}, {"contacts", config.toMap()["contacts"]}}.dump()}}}},
      app.work());
  setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
  setenv(provisioning::kProvisioningPortEnv, std::to_string(provisioning.port()).c_str(), 1);

  ASSERT_TRUE(tabTo(ui, "setup.username")) << "focus on \"" << ui.focusedName() << "\"";
  typeKeys(ui, app.username());
  EXPECT_EQ(ui.textOf("setup.username"), app.username());
  ASSERT_TRUE(tabTo(ui, "setup.password")) << "focus on \"" << ui.focusedName() << "\"";
  typeKeys(ui, "provisioning-pw");
  ASSERT_TRUE(tabTo(ui, "setup.submit")) << "focus on \"" << ui.focusedName() << "\"";
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(app.waitRegistered(60s)) << "error \"" << ui.textOf("setup.error_text") << "\"";
  nettest::forgetMakerRoot();
}

TEST(KeyboardE2e, TheSidebarSwitchesScreensFromTheKeyboard) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber); }, 10s));
  const struct {
    const char* entry;
    Screen screen;
  } entries[] = {{"sidebar.contacts", Screen::contacts},
                 {"sidebar.callLog", Screen::callLog},
                 {"sidebar.dial", Screen::dialNumber}};
  int turn = 0;
  for (const auto& e : entries) {
    SCOPED_TRACE(e.entry);
    ASSERT_TRUE(tabTo(ui, e.entry)) << "focus on \"" << ui.focusedName() << "\"";
    ui.keyToWindow(pressKey(turn++));
    EXPECT_TRUE(ui.waitFor([&] { return app.showsScreen(e.screen); }, 5s));
  }
}

TEST(KeyboardE2e, ThePadDialsAndTheCallIsHungUpFromTheKeyboard) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  RtpSink rtp;
  const int port = freePort();
  auto sipp = startSipp(app.work(), "keyboard_callee", callee(rtp.port()), port);
  app.settle(300ms);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber) && ui.find("dialpad.key_1"); }, 10s));

  // The pad collapsed (as a scroll of the proposals does): Tab into a key
  // opens it again.
  DialScreenView* screen = nullptr;
  for (Gtk::Widget* w = ui.find("dialpad.key_1"); w && !screen; w = w->get_parent()) {
    screen = dynamic_cast<DialScreenView*>(w);
  }
  ASSERT_NE(screen, nullptr);
  screen->model().onScroll();
  ASSERT_FALSE(screen->model().dialpadShown());
  app.settle(600ms);
  ASSERT_TRUE(tabTo(ui, "dialpad.key_1")) << "focus on \"" << ui.focusedName() << "\"";
  EXPECT_TRUE(ui.waitFor([&] { return screen->model().dialpadShown(); }, 5s)) << "the pad opens";

  // Each digit's key reached with Tab and pressed with Enter or Space.
  const std::string number = "7" + std::to_string(port);
  int turn = 0;
  for (char digit : number) {
    const std::string key = std::string("dialpad.key_") + digit;
    ASSERT_TRUE(tabTo(ui, key)) << "focus on \"" << ui.focusedName() << "\"";
    ui.keyToWindow(pressKey(turn++));
  }
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("dialpad.field") == number; }, 5s))
      << "the field reads \"" << ui.textOf("dialpad.field") << "\"";
  ASSERT_TRUE(tabTo(ui, "dialpad.ok")) << "focus on \"" << ui.focusedName() << "\"";
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 10s)) << "sipp answers";
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.find("callactions.hangup"); }, 5s));
  ASSERT_TRUE(tabTo(ui, "callactions.hangup")) << "focus on \"" << ui.focusedName() << "\"";
  ui.keyToWindow(GDK_KEY_space);
  expectIdle(app);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp answered and got the BYE";
}

// Erin calls: once answered she is held and resumed (checked by sipp), and
// stays until the user hangs up.
std::string heldCallerWhoStays(AppE2e& app, int rtpPort) {
  return answeredCall(app.username(), app.kamailio().port(), rtpPort, "Erin", "erin") + "<recv request=\"INVITE\">" +
         ereg("held", "a=sendonly") + "</recv>\n" + callerReinviteOk("erin", rtpPort, "recvonly") +
         "<recv request=\"ACK\"/>\n"
         "<recv request=\"INVITE\"><action><ereg regexp=\"a=(sendonly|recvonly|inactive)\" search_in=\"msg\" "
         "check_it_inverse=\"true\" assign_to=\"resumed\"/></action></recv>\n" +
         callerReinviteOk("erin", rtpPort, "sendrecv") +
         "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + okInDialog() +
         "<Reference variables=\"callee,held,resumed\"/></scenario>\n";
}

TEST(KeyboardE2e, AnIncomingCallIsAnsweredHeldGivenDigitsAndHungUpFromTheKeyboard) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  RtpSink rtp;
  auto erin = startSipp(app.work(), "keyboard_caller", heldCallerWhoStays(app, rtp.port()), freePort(),
                        "127.0.0.1:" + std::to_string(app.kamailio().port()));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  auto call = callIn(pj::CallState::incoming);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.find("callactions.answer"); }, 5s));
  ASSERT_TRUE(tabTo(ui, "callactions.answer")) << "focus on \"" << ui.focusedName() << "\"";
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return call->state() == pj::CallState::connected; }, 15s)) << "sipp gets the 200";

  // Hold and resume: the button keeps the focus while the panel redraws.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("callactions.hold") != nullptr; }, 5s));
  const std::string holdHint = tooltipOf(app, "callactions.hold");
  ASSERT_TRUE(tabTo(ui, "callactions.hold")) << "focus on \"" << ui.focusedName() << "\"";
  ui.keyToWindow(GDK_KEY_space);
  ASSERT_TRUE(ui.waitFor([&] { return call->isHeld && tooltipOf(app, "callactions.hold") == "Reconnect"; }, 5s))
      << "tooltip: " << tooltipOf(app, "callactions.hold");
  EXPECT_EQ(ui.focusedName(), "callactions.hold");
  ASSERT_TRUE(tabTo(ui, "callactions.hold"));
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return !call->isHeld && tooltipOf(app, "callactions.hold") == holdHint; }, 5s));

  // The DTMF pad: its button in the second row shows that row when Tab
  // reaches it (also after the panel was folded); the pad's keys are
  // reached with Tab as well. The panel folds from the keyboard too: its
  // handle takes Enter, Space, Up and Down.
  auto level = [&] {
    for (Gtk::Widget* w = ui.find("callactions.panel"); w; w = w->get_parent()) {
      if (auto* panel = dynamic_cast<call_screens::CallActionButtons*>(w)) return panel->model().level();
    }
    return call_screens::BtmExpansion::oneRow;
  };
  // The user folded the panel to one row with the pointer earlier.
  auto* panel = [&]() -> call_screens::CallActionButtons* {
    for (Gtk::Widget* w = ui.find("callactions.panel"); w; w = w->get_parent()) {
      if (auto* found = dynamic_cast<call_screens::CallActionButtons*>(w)) return found;
    }
    return nullptr;
  }();
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(level(), call_screens::BtmExpansion::twoRows);
  ASSERT_TRUE(tabTo(ui, "callactions.handle")) << "focus on \"" << ui.focusedName() << "\"";
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::oneRow; }, 5s)) << "Enter folds";
  ui.keyToWindow(GDK_KEY_space);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::twoRows; }, 5s)) << "Space unfolds";
  EXPECT_EQ(ui.focusedName(), "callactions.handle");
  ui.keyToWindow(GDK_KEY_Down);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::oneRow; }, 5s)) << "Down folds";
  ASSERT_TRUE(tabTo(ui, "callactions.dtmf")) << "focus on \"" << ui.focusedName() << "\"";
  EXPECT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::twoRows; }, 5s))
      << "the second row shows";
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::dtmf; }, 5s));
  EXPECT_EQ(ui.focusedName(), "dtmfpad.key_1") << "the open pad has the focus on its first key";
  int turn = 0;
  for (const char* key : {"dtmfpad.key_1", "dtmfpad.key_2", "dtmfpad.key_hash"}) {
    ASSERT_TRUE(tabTo(ui, key)) << key << ": focus on \"" << ui.focusedName() << "\"";
    ui.keyToWindow(pressKey(turn++));
  }
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("dtmfpad.field") == "12#"; }, 2s))
      << "the pad reads \"" << ui.textOf("dtmfpad.field") << "\"";
  EXPECT_TRUE(ui.waitFor([&] { return rtp.digits() == "12#"; }, 5s))
      << "events seen: \"" << rtp.digits() << "\", packets " << rtp.packets();
  // Escape on a key of the pad closes it, as in its field; the focus goes
  // back to the keypad button.
  ui.keyToWindow(GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::twoRows; }, 5s));
  EXPECT_EQ(ui.focusedName(), "callactions.dtmf");

  // Opened again: hang-up shows under the keys and Tab reaches it within
  // the pad, never passing the rows hidden above it.
  ui.keyToWindow(GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return level() == call_screens::BtmExpansion::dtmf; }, 5s));
  EXPECT_EQ(ui.focusedName(), "dtmfpad.key_1");
  app.settle(500ms);  // the panel's animation
  auto* padHangup = ui.find("callactions.pad_hangup");
  ASSERT_NE(padHangup, nullptr);
  EXPECT_TRUE(padHangup->get_mapped() && extents::visible(*padHangup) == extents::inWindow(*padHangup))
      << extents::inWindow(*padHangup).text() << " shows as " << extents::visible(*padHangup).text();
  std::vector<std::string> passed;
  for (int i = 0; i < 40 && ui.focusedName() != "callactions.pad_hangup"; ++i) {
    ui.keyToWindow(GDK_KEY_Tab);
    passed.push_back(ui.focusedName());
  }
  ASSERT_EQ(ui.focusedName(), "callactions.pad_hangup") << "Tab passed " << joinedNames(passed);
  for (const auto& name : passed) {
    EXPECT_TRUE(name.rfind("dtmfpad.", 0) == 0 || name == "callactions.pad_hangup") << "Tab reached " << name;
  }
  ui.keyToWindow(GDK_KEY_space);
  expectIdle(app);
  EXPECT_EQ(erin->wait(10s), 0) << "sipp saw the hold, the resume and the BYE";
}

// ---- every control a click operates, on every screen ----

// A control: Enter, Space and the accessible "click" each do `done`; `undo`
// brings the screen back for the next one.
struct KeyCase {
  Screen screen;
  std::string control;
  std::function<bool(AppE2e&)> done;
  std::function<void(AppE2e&)> undo;
};

bool mapped(AppE2e& app, const std::string& name) { return app.ui().findShown(name) != nullptr; }

// The widget as it draws itself now.
std::vector<unsigned char> drawing(Gtk::Widget& widget) {
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, widget.get_allocated_width(),
                                             widget.get_allocated_height());
  auto context = Cairo::Context::create(surface);
  gtk_widget_draw(widget.gobj(), context->cobj());
  surface->flush();
  const unsigned char* data = surface->get_data();
  return {data, data + surface->get_stride() * surface->get_height()};
}

// Runs the accessible "click" action of the shown widget of that name.
bool clickAction(AppE2e& app, const std::string& name) {
  auto* widget = app.ui().findShown(name);
  if (!widget) return false;
  AtkObject* accessible = gtk_widget_get_accessible(widget->gobj());
  return ATK_IS_ACTION(accessible) && atk_action_do_action(ATK_ACTION(accessible), 0);
}

std::vector<KeyCase> keyCases() {
  const std::string contactCard = std::string("contacts.card_") + kContactUuid;
  return {
      // The sidebar entry of the screen shown: the contacts page opens.
      {Screen::callLog, "sidebar.contacts", [](AppE2e& app) { return app.showsScreen(Screen::contacts); },
       [](AppE2e& app) { app.showScreen(Screen::callLog); }},
      // A dial-pad key types its digit (the field was emptied); backspace
      // takes it away again.
      {Screen::dialNumber, "dialpad.key_5", [](AppE2e& app) { return app.ui().textOf("dialpad.field") == "5"; },
       [](AppE2e& app) { clickAction(app, "dialpad.backspace"); }},
      // A call-log card opens its details, and closes them again.
      {Screen::callLog, "cards.card_0", [](AppE2e& app) { return mapped(app, "cards.copy_0"); },
       [](AppE2e& app) { clickAction(app, "cards.card_0"); }},
      // A contact card opens the contact's details; their back arrow returns.
      {Screen::contacts, contactCard, [](AppE2e& app) { return mapped(app, "details.back"); },
       [](AppE2e& app) { clickAction(app, "details.back"); }},
      // A fold header folds its section, and opens it again.
      {Screen::contacts, "contacts.section_starred",
       [contactCard](AppE2e& app) { return !mapped(app, contactCard); },
       [](AppE2e& app) { clickAction(app, "contacts.section_starred"); }},
  };
}

TEST(KeyboardE2e, EnterSpaceAndTheClickActionDoWhatAClickDoes) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  for (const auto& c : keyCases()) {
    for (const std::string how : {"Enter", "Space", "click action"}) {
      SCOPED_TRACE(c.control + " by " + how);
      if (!app.showsScreen(c.screen)) {
        ASSERT_TRUE(app.showScreen(c.screen));
      }
      ASSERT_TRUE(ui.waitFor([&] { return mapped(app, c.control); }, 10s)) << "no " << c.control;
      app.settle(200ms);
      if (auto* field = dynamic_cast<Gtk::Entry*>(ui.findShown("dialpad.field")); field && c.screen == Screen::dialNumber) {
        field->set_text("");
      }
      // The last undo may still be under way (a page's list built anew).
      ASSERT_TRUE(ui.waitFor([&] { return !c.done(app); }, 5s)) << "done before the key";
      if (how == "click action") {
        EXPECT_TRUE(clickAction(app, c.control));
      } else {
        const bool focusedBefore = ui.focusedName() == c.control;
        const auto unfocused = drawing(*ui.findShown(c.control));
        ASSERT_TRUE(tabTo(ui, c.control)) << "focus on \"" << ui.focusedName() << "\"";
        if (!focusedBefore) {
          EXPECT_NE(drawing(*ui.findShown(c.control)), unfocused) << "no focus ring is drawn";
        }
        ui.keyToWindow(how == "Enter" ? GDK_KEY_Return : GDK_KEY_space);
      }
      EXPECT_TRUE(ui.waitFor([&] { return c.done(app); }, 5s));
      c.undo(app);
      ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(c.screen) && !c.done(app); }, 5s)) << "not undone";
    }
  }
}

TEST(KeyboardE2e, EveryControlAClickOperatesTakesTheFocusAndOffersTheClickAction) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  app.visitScreens([&](Screen, const std::string& name) {
    app.settle(1s);
    EXPECT_EQ(joinedNames(controlsTheKeyboardMisses()), "") << "on " << name;
  });
  // The call log's cards opened, with their buttons.
  ASSERT_TRUE(app.showScreen(Screen::callLog));
  ASSERT_TRUE(ui.waitFor([&] { return mapped(app, "cards.card_0"); }, 5s));
  ASSERT_TRUE(clickAction(app, "cards.card_0"));
  ASSERT_TRUE(ui.waitFor([&] { return mapped(app, "cards.copy_0"); }, 5s));
  EXPECT_EQ(joinedNames(controlsTheKeyboardMisses()), "") << "on the call log with a card open";
  // The card's buttons say what they do.
  EXPECT_EQ(joinedNames(controlsWithoutReadableName()), "") << "on the call log with a card open";
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber); }, 10s));
}

}  // namespace
