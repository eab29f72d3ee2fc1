// The whole application (tests/support/e2e) in its own window on a
// 1024x768 screen managed by openbox, as on a small laptop: the window and
// its title bar fit the screen with room for a desktop panel, at its
// minimum size every call action and the in-call keypad with its hang-up
// button show whole; typed digits reach the keypad only while it shows; the
// exit dialog that Alt+F4 opens is answered from the
// keyboard, and nothing behind it takes a key, a click or a screen reader's
// action.
//
// The tests share one application and run in order.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrollbar.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "app/exit_dialog.h"
#include "app_calls.h"
#include "app_e2e.h"
#include "command_output.h"
#include "sipp_scenarios.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"
#include "views/call_screens/call_action_buttons_view.h"
#include "widget_extents.h"

// From gdk/gdkx.h, whose Xlib headers clash with the application's Screen.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
using e2e_calls::callIn;
using e2e_calls::expectIdle;

constexpr int kScreenHeight = 768;
// What a desktop panel takes at the top or bottom of such a screen.
constexpr int kPanel = 32;
constexpr int kMinimumHeight = 680;
constexpr const char* kContactUuid = "11111111-aaaa-bbbb-cccc-000000000090";

AppE2eOptions smallScreen() {
  AppE2eOptions options;
  options.screen = "1024x" + std::to_string(kScreenHeight) + "x24";
  options.windowManager = true;
  options.width = 1024;
  options.height = 700;
  // One local contact for the contacts page.
  return options.withLocalContact(kContactUuid, "Hanna Berg", "+49 531 1234");
}

unsigned long xidOf(Gtk::Window& window) { return gdk_x11_window_get_xid(window.get_window()->gobj()); }
std::string xid(Gtk::Window& window) { return std::to_string(xidOf(window)); }

// A command run beside the GTK loop, which keeps serving X meanwhile; at
// most 10 s (the future's end waits for it).
std::string run(UiHarness& ui, const std::string& command) {
  auto output =
      std::async(std::launch::async, [command] { return commandOutput("timeout 10 " + command + " 2>/dev/null"); });
  ui.waitFor([&] { return output.wait_for(0ms) == std::future_status::ready; }, 10s);
  return output.wait_for(0ms) == std::future_status::ready ? output.get() : "";
}

// The window with the window manager's frame, on the screen.
GdkRectangle frameOf(Gtk::Window& window) {
  GdkRectangle frame{};
  gdk_window_get_frame_extents(window.get_window()->gobj(), &frame);
  return frame;
}

bool dialogShown(AppE2e& app) { return app.ui().findShown("dialog.card") != nullptr; }

bool focusInDialog(AppE2e& app) {
  auto* card = app.ui().findShown("dialog.card");
  Gtk::Widget* focus = app.window().get_focus();
  return card && focus && focus->is_ancestor(*card);
}

// Alt+F4 as the user presses it: the window manager closes the active window.
void altF4(AppE2e& app) {
  auto& window = app.window();
  run(app.ui(), "xdotool windowactivate --sync " + std::to_string(xidOf(window)));
  app.ui().waitFor([&] { return window.is_active(); }, 5s);
  run(app.ui(), "xdotool key --clearmodifiers alt+F4");
}

bool tabTo(UiHarness& ui, const std::string& name, int limit = 250) {
  for (int i = 0; i < limit && ui.focusedName() != name; ++i) ui.keyToWindow(GDK_KEY_Tab);
  return ui.focusedName() == name;
}

// Runs the accessible "click" action of the shown widget of that name.
bool clickAction(AppE2e& app, const std::string& name) {
  auto* widget = app.ui().findShown(name);
  if (!widget) return false;
  AtkObject* accessible = gtk_widget_get_accessible(widget->gobj());
  return ATK_IS_ACTION(accessible) && atk_action_do_action(ATK_ACTION(accessible), 0);
}

// A sipp callee named `name` on a port of its own, its RTP to `rtp`, dialled
// from the pad with Enter: once it answers, the call screen shows with its
// action panel settled.
void callACallee(AppE2e& app, const RtpSink& rtp, const std::string& name, std::unique_ptr<PeerProcess>& sipp) {
  auto& ui = app.ui();
  const int port = freePort();
  sipp = startSipp(app.work(), name, callee(rtp.port()), port);
  app.settle(300ms);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber) && ui.findShown("dialpad.field"); }, 10s));
  dynamic_cast<Gtk::Entry*>(ui.findShown("dialpad.field"))->set_text("7" + std::to_string(port));
  ui.pressKey("dialpad.field", GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 10s)) << "sipp answers";
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.findShown("callactions.panel"); }, 5s));
  app.settle(1s);  // the panel's re-measure and animation
}

// Shown scroll bars of the scrolled windows inside `root` that have nothing
// to scroll (the bars are the scrolled windows' internal children).
std::vector<std::string> emptyScrollBars(Gtk::Widget& root) {
  std::vector<std::string> found;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (GTK_IS_SCROLLED_WINDOW(w)) {
      for (GtkWidget* bar : {gtk_scrolled_window_get_vscrollbar(GTK_SCROLLED_WINDOW(w)),
                             gtk_scrolled_window_get_hscrollbar(GTK_SCROLLED_WINDOW(w))}) {
        if (!bar || !gtk_widget_get_mapped(bar)) continue;
        GtkAdjustment* a = gtk_range_get_adjustment(GTK_RANGE(bar));
        if (gtk_adjustment_get_upper(a) - gtk_adjustment_get_lower(a) <= gtk_adjustment_get_page_size(a)) {
          found.push_back(std::string(gtk_widget_get_name(w)) + " " + extents::inWindow(*Glib::wrap(bar)).text());
        }
      }
    }
    if (GTK_IS_CONTAINER(w)) {
      gtk_container_forall(
          GTK_CONTAINER(w), [](GtkWidget* child, gpointer data) { (*static_cast<decltype(walk)*>(data))(child); },
          &walk);
    }
  };
  walk(root.gobj());
  return found;
}

TEST(DesktopWindowE2e, TheWindowAndItsTitleBarFitTheScreenAtTheMinimumSize) {
  APP_E2E_WITH(app, smallScreen());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto& window = app.window();
  // The user makes it as short as it goes, at the top of the screen.
  run(ui, "xdotool windowsize " + std::to_string(xidOf(window)) + " 1024 300");
  run(ui, "xdotool windowmove " + std::to_string(xidOf(window)) + " 0 0");
  ASSERT_TRUE(ui.waitFor([&] { return window.get_allocated_height() == kMinimumHeight; }, 5s))
      << "the window is " << window.get_allocated_height() << " high";
  app.settle(500ms);
  const GdkRectangle frame = frameOf(window);
  EXPECT_GT(frame.height, kMinimumHeight) << "the window manager draws a title bar";
  EXPECT_LE(frame.height + kPanel, kScreenHeight)
      << "frame " << frame.width << "x" << frame.height << "+" << frame.x << "+" << frame.y;
  // Every screen fits this height: none asks the window to grow.
  app.visitScreens([&](Screen, const std::string&) {
    app.settle(300ms);
    EXPECT_EQ(window.get_allocated_height(), kMinimumHeight);
  });
  ASSERT_TRUE(app.showScreen(Screen::dialNumber));
}

TEST(DesktopWindowE2e, AtTheMinimumSizeEveryCallActionAndTheKeypadShowWhole) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto& window = app.window();
  ASSERT_TRUE(ui.waitFor([&] { return window.get_allocated_height() == kMinimumHeight; }, 5s));
  RtpSink rtp;
  std::unique_ptr<PeerProcess> sipp;
  ASSERT_NO_FATAL_FAILURE(callACallee(app, rtp, "small_screen_callee", sipp));
  auto find = [&](const std::string& name) { return ui.findShown(name); };
  const std::vector<std::string> actions = {"hangup", "blind_transfer", "new_call", "hold",
                                            "mute",   "start_conference", "connect_with", "dtmf"};
  EXPECT_EQ(extents::placementFaults(find, "callactions", actions, "callscreen.title"), "");
  EXPECT_EQ(joinedNames(emptyScrollBars(*ui.findShown("callscreen.area"))), "") << "no empty scroll bar";

  // The keypad: its keys and the hang-up button under them.
  ASSERT_TRUE(clickAction(app, "callactions.dtmf"));
  app.settle(800ms);
  const std::vector<std::string> keys = {"key_1", "key_2", "key_3", "key_4", "key_5",    "key_6",
                                         "key_7", "key_8", "key_9", "key_star", "key_0", "key_hash"};
  EXPECT_EQ(extents::placementFaults(find, "dtmfpad", keys), "");
  EXPECT_EQ(extents::placementFaults(find, "callactions", {"pad_hangup"}, "dtmfpad.key_0"), "");
  ASSERT_TRUE(clickAction(app, "callactions.pad_hangup"));
  expectIdle(app);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp answered and got the BYE";
}

// Keys typed on the window during a call: the closed keypad takes none (a
// "5" would go out as a tone nobody sees); opened, with its "1" focused,
// typed digits go into it and out as tones.
TEST(DesktopWindowE2e, TypedDigitsReachTheKeypadOnlyWhileItShows) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto& window = app.window();
  RtpSink rtp;
  std::unique_ptr<PeerProcess> sipp;
  ASSERT_NO_FATAL_FAILURE(callACallee(app, rtp, "typing_callee", sipp));
  // The window has the keyboard, as a window the user works in has.
  run(ui, "xdotool windowactivate --sync " + std::to_string(xidOf(window)));
  ASSERT_TRUE(ui.waitFor([&] { return window.is_active(); }, 5s));
  EXPECT_EQ(ui.focusedName().rfind("dtmfpad.", 0), std::string::npos) << "the focus is on \"" << ui.focusedName() << "\"";
  run(ui, "xdotool key --clearmodifiers 5");
  app.settle(1s);
  EXPECT_EQ(ui.textOf("dtmfpad.field"), "") << "the closed keypad took a key";
  EXPECT_EQ(rtp.digits(), "") << "a tone went out unseen";

  ASSERT_TRUE(clickAction(app, "callactions.dtmf"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.focusedName() == "dtmfpad.key_1"; }, 5s)) << "focus on " << ui.focusedName();
  run(ui, "xdotool key --clearmodifiers 1 2 3 numbersign");
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("dtmfpad.field") == "123#"; }, 5s))
      << "the keypad reads \"" << ui.textOf("dtmfpad.field") << "\"";
  EXPECT_TRUE(ui.waitFor([&] { return rtp.digits() == "123#"; }, 5s)) << "tones seen: \"" << rtp.digits() << "\"";
  ASSERT_TRUE(clickAction(app, "callactions.pad_hangup"));
  expectIdle(app);
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp answered and got the BYE";
}

TEST(DesktopWindowE2e, TheExitDialogFromAltF4IsAnsweredFromTheKeyboardAlone) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber) && ui.findShown("dialpad.key_5"); }, 10s));
  auto* field = dynamic_cast<Gtk::Entry*>(ui.findShown("dialpad.field"));
  ASSERT_NE(field, nullptr);
  field->set_text("");
  ASSERT_TRUE(tabTo(ui, "dialpad.key_5")) << "focus on \"" << ui.focusedName() << "\"";

  for (const auto& answer : {"Escape", "Return"}) {
    SCOPED_TRACE(answer);
    altF4(app);
    ASSERT_TRUE(ui.waitFor([&] { return dialogShown(app); }, 5s)) << "Alt+F4 asks";
    EXPECT_EQ(ui.textOf("dialog.title"), "Do you want to close the app?");
    EXPECT_TRUE(ExitDialog::exitDialogOpen);
    // The focus is in the dialog, on "No", and Tab and Shift+Tab keep it there.
    EXPECT_EQ(ui.focusedName(), "dialog.button1");
    std::vector<std::string> visited;
    for (int i = 0; i < 12; ++i) {
      ui.keyToWindow(GDK_KEY_Tab, i % 3 == 2 ? GDK_SHIFT_MASK : 0);
      visited.push_back(ui.focusedName());
      EXPECT_TRUE(focusInDialog(app)) << "Tab " << i << " went to \"" << ui.focusedName() << "\"";
    }
    EXPECT_NE(std::find(visited.begin(), visited.end(), "dialog.button0"), visited.end()) << "Yes is reached";
    // Nothing behind takes a click from the pointer or a screen reader.
    ui.clickWithXdotool("dialpad.key_5");
    EXPECT_FALSE(clickAction(app, "dialpad.key_5"));
    app.settle(300ms);
    EXPECT_EQ(field->get_text(), "") << "a key behind the dialog was pressed";
    ASSERT_TRUE(dialogShown(app));

    if (std::string(answer) == "Return") {
      ASSERT_TRUE(tabTo(ui, "dialog.button1", 10));
      ui.keyToWindow(GDK_KEY_Return);
    } else {
      ui.keyToWindow(GDK_KEY_Escape);
    }
    // "No": the window stays, the focus is back where it was.
    ASSERT_TRUE(ui.waitFor([&] { return !dialogShown(app); }, 5s)) << answer << " answers";
    EXPECT_FALSE(ExitDialog::exitDialogOpen);
    EXPECT_TRUE(app.window().get_visible());
    EXPECT_EQ(ui.focusedName(), "dialpad.key_5");
    EXPECT_EQ(field->get_text(), "") << "nothing behind took " << answer;
  }
  // The page takes keys again.
  ui.keyToWindow(GDK_KEY_Return);
  EXPECT_TRUE(ui.waitFor([&] { return field->get_text() == "5"; }, 5s)) << field->get_text();
  field->set_text("");
}

// Minimised and restored from the contacts page, three times over: the
// contact's card is drawn at its size again, and still after a resize.
TEST(DesktopWindowE2e, TheContactListShowsAgainWhenTheWindowIsRestored) {
  APP_E2E_WITH(app, smallScreen());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto& window = app.window();
  const std::string xid = std::to_string(xidOf(window));
  const std::string card = std::string("contacts.card_") + kContactUuid;
  auto cardSize = [&] {
    auto* shown = ui.findShown(card);
    return shown ? std::to_string(shown->get_allocated_width()) + "x" + std::to_string(shown->get_allocated_height())
                 : std::string("none");
  };
  auto cardDrawn = [&] {
    auto* shown = ui.findShown(card);
    return shown && shown->get_allocated_width() > 200 && shown->get_allocated_height() > 100;
  };
  ASSERT_TRUE(app.showScreen(Screen::contacts));
  ASSERT_TRUE(ui.waitFor(cardDrawn, 10s)) << "the card is " << cardSize();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    run(ui, "xdotool windowminimize " + xid);
    ASSERT_TRUE(ui.waitFor([&] { return window.get_window()->get_state() & Gdk::WINDOW_STATE_ICONIFIED; }, 5s))
        << "minimised";
    app.settle(500ms);
    run(ui, "xdotool windowmap --sync " + xid);
    run(ui, "xdotool windowactivate --sync " + xid);
    EXPECT_TRUE(ui.waitFor(cardDrawn, 5s)) << "restored, the card is " << cardSize();
    run(ui, "xdotool windowsize --sync " + xid + " " + std::to_string(900 + round * 20) + " 700");
    EXPECT_TRUE(ui.waitFor(cardDrawn, 5s)) << "resized, the card is " << cardSize();
  }
  ASSERT_TRUE(app.showScreen(Screen::dialNumber));
}

// The name of the application window's focus widget ("" when none),
// whichever window has the keyboard.
std::string appFocus(AppE2e& app) {
  Gtk::Widget* focus = app.window().get_focus();
  return focus ? std::string(focus->get_name()) : "";
}

// A callee that rings for `ringMs` before it answers.
std::string slowCallee(int rtpPort, int ringMs) {
  std::string scenario = callee(rtpPort);
  const auto ringing = scenario.find("</send>", scenario.find("180 Ringing"));
  scenario.insert(ringing + 8, "<pause milliseconds=\"" + std::to_string(ringMs) + "\"/>\n");
  return scenario;
}

// Every call screen opens with the keyboard's focus on its main action:
// Answer while a call rings, Hang up while one is dialled and in the call;
// Return does it. A call that rings while the user types into another
// window leaves the keys there.
TEST(DesktopWindowE2e, CallScreensOpenWithTheFocusOnTheirMainAction) {
  APP_E2E_WITH(app, smallScreen());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto& window = app.window();
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber) && ui.findShown("dialpad.field"); }, 10s));

  // The user writes in another window.
  Gtk::Window other;
  Gtk::Entry notes;
  other.set_title("notes");
  other.add(notes);
  other.set_default_size(300, 80);
  other.show_all();
  ASSERT_TRUE(ui.waitFor([&] { return other.get_window() && other.get_window()->is_viewable(); }, 5s));
  run(ui, "xdotool windowactivate --sync " + std::to_string(xidOf(other)));
  ASSERT_TRUE(ui.waitFor([&] { return other.is_active() && notes.has_focus(); }, 5s)) << "the notes take the keys";

  // Bob calls meanwhile.
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  auto bobsPhone = startSipp(app.work(), "focus_bob", stayingCaller(app.username(), proxy, rtp.port(), "Bob", "bob"),
                             freePort(), "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) && ui.findShown("callactions.answer"); }, 10s));
  EXPECT_TRUE(ui.waitFor([&] { return appFocus(app) == "callactions.answer"; }, 5s))
      << "ringing, the focus is on \"" << appFocus(app) << "\"";
  run(ui, "xdotool type --delay 50 5551");
  EXPECT_TRUE(ui.waitFor([&] { return notes.get_text() == "5551"; }, 5s)) << "the notes got \"" << notes.get_text() << "\"";
  EXPECT_TRUE(other.is_active()) << "the call took the keyboard from the other window";
  EXPECT_NE(callIn(pj::CallState::incoming), nullptr) << "a key typed elsewhere answered";

  // The user turns to the call: Return answers, and the focus is on Hang up.
  run(ui, "xdotool windowactivate --sync " + xid(window));
  ASSERT_TRUE(ui.waitFor([&] { return window.is_active(); }, 5s));
  run(ui, "xdotool key --clearmodifiers Return");
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 10s)) << "Return answers";
  EXPECT_TRUE(ui.waitFor([&] { return appFocus(app) == "callactions.hangup"; }, 5s))
      << "in the call, the focus is on \"" << appFocus(app) << "\"";
  // The window handles the key's release (which clicks) while the call ends:
  // the far end is waited for only then.
  run(ui, "xdotool key --clearmodifiers Return");
  expectIdle(app);
  EXPECT_EQ(bobsPhone->wait(10s), 0) << "Return hung up: Bob got the BYE";
  other.hide();

  // A call out: while the callee rings, and once it answers, the focus is on Hang up.
  const int port = freePort();
  auto callee = startSipp(app.work(), "focus_callee", slowCallee(rtp.port(), 3000), port);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::dialNumber) && ui.findShown("dialpad.field"); }, 10s));
  dynamic_cast<Gtk::Entry*>(ui.findShown("dialpad.field"))->set_text("7" + std::to_string(port));
  ui.pressKey("dialpad.field", GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::calling) && ui.findShown("callactions.hangup"); }, 10s));
  EXPECT_TRUE(ui.waitFor([&] { return appFocus(app) == "callactions.hangup"; }, 2s))
      << "calling, the focus is on \"" << appFocus(app) << "\"";
  EXPECT_NE(callIn(pj::CallState::calling), nullptr) << "still calling";
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::connected) != nullptr; }, 10s)) << "the callee answers";
  app.settle(500ms);
  EXPECT_EQ(appFocus(app), "callactions.hangup");
  run(ui, "xdotool key --clearmodifiers Return");
  expectIdle(app);
  EXPECT_EQ(callee->wait(10s), 0) << "Return hung up: the callee got the BYE";
}

}  // namespace
