// The dialling screen on the test run's X display, built by the screen
// registry as the main page builds it: keys and typing into the field,
// Enter, the desktop clipboard (set with xclip), the held "0", the pad
// collapsing while the proposals scroll, and the tab strip.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/clipboard.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>

#include <cstdlib>
#include <filesystem>

#include "dial_test_support.h"
#include "config/live_config.h"
#include "helper/zelvat_helper.h"
#include "l10n/s.h"
#include "ui/dial_screen/dial_inputs.h"
#include "ui/elements/clipboard_notify.h"
#include "ui/navigator.h"
#include "ui_harness.h"
#include "widget_extents.h"
#include "views/dial_screen/dial_screen_wrapper_view.h"
#include "views/screen_registry.h"

namespace {

using namespace std::chrono_literals;

// The screen with a recording dial operation and scripted contacts; no call
// log (the store is not connected in this process).
struct Screen_ {
  // Shared with the screen, so a test can add contacts after it is shown and then call changed().
  std::shared_ptr<dial_test::ScriptedContacts> contacts = std::make_shared<dial_test::ScriptedContacts>();
  // Filled by the dial operation below, in the order of the requests.
  std::vector<contacts::ChosenTarget> dials;
  std::unique_ptr<Gtk::Widget> view;

  explicit Screen_(UiHarness& ui, int height = 900, int width = 700) {
    ZelvatHelper::instance().setLimits({std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
    auto& inputs = dial_screen::dialScreenInputs();
    // The inputs are shared by the whole process and must be complete before the registry creates
    // the view. The reset drops whatever an earlier test left in them.
    inputs = {};
    // Captures this object, so it must stay where it is while the inputs hold the function. The
    // task is finished at once, so the next dial is not refused as a second one.
    inputs.dial = [this](contacts::ChosenTarget target) {
      dials.push_back(target);
      return rt::Task<void>::done();
    };
    inputs.initialTab = DialscreenTab::keyboard;
    inputs.contacts = contacts;
    registerDialScreen(ScreenRegistry::instance());
    view = ScreenRegistry::instance().create(Screen::dialNumber);
    ui.show(*view, width, height);
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(ui.waitFor([&] { return ui.find("dialpad.key_1") && fieldOf(ui); }));
  }
  ~Screen_() {
    // The view goes first, while its inputs still exist; the inputs follow, as their dial function
    // points to this object.
    view.reset();
    dial_screen::dialScreenInputs() = {};
  }
  // Null when the widget is missing or is not an entry.
  static Gtk::Entry* fieldOf(UiHarness& ui) { return dynamic_cast<Gtk::Entry*>(ui.find("dialpad.field")); }
  static std::string field(UiHarness& ui) {
    auto* entry = fieldOf(ui);
    return entry ? entry->get_text().raw() : "";
  }
};

// Sets the desktop clipboard through xclip and, once xclip offers `target`,
// tells the pads as the main page does on the runner's "onClipboardChanged".
void setClipboard(const std::string& command, const std::string& target = "UTF8_STRING") {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  // xclip hands the clipboard to a background process, so the command can return before the
  // content is there. The check asks for the offered formats until one line is exactly the target.
  std::string check = "xclip -selection clipboard -o -t TARGETS 2>/dev/null | grep -qx '" + target + "'";
  ASSERT_TRUE(waitUntil([&] { return std::system(check.c_str()) == 0; }, std::chrono::milliseconds(5000)))
      << "xclip offers " << target;
  // Sent only after the check, or the pads would look at the previous content.
  ClipboardNotifySingleton::instance().notifyClipboardChanged();
}

// Takes the clipboard back, so that xclip ends.
void releaseClipboard(UiHarness& ui) {
  // Setting a text makes this process the owner, which ends xclip's role; clear() then gives the
  // clipboard up, and the pump lets the display server take note.
  auto clipboard = Gtk::Clipboard::get();
  clipboard->set_text("");
  clipboard->clear();
  ui.pump();
}

bool toasted(const std::string& text) {
  // Compares the whole text of each toast, not a part of it.
  for (const auto& t : navigatorKey().toasts()) {
    if (t.text == text) return true;
  }
  return false;
}

TEST(DialScreenViews, KeysAndTypingFillTheFieldAndEnterDials) {
  UI_HARNESS(ui);
  Screen_ s(ui);
  ui.click("dialpad.key_1");
  ui.click("dialpad.key_2");
  ui.type("dialpad.field", "3");
  ASSERT_TRUE(ui.waitFor([&] { return Screen_::field(ui) == "123"; })) << Screen_::field(ui);
  ui.type("dialpad.field", "x");
  // Gives the filter time to run, so the check below doesn't pass just because the letter has not
  // arrived yet.
  ui.pump();
  EXPECT_EQ(Screen_::field(ui), "123") << "letters are filtered";
  ui.pressKey("dialpad.field", GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return s.dials.size() == 1; }));
  EXPECT_EQ(s.dials[0].number, "123");
}

TEST(DialScreenViews, PasteButtonFollowsTheClipboardAndCtrlVChecksTheText) {
  UI_HARNESS(ui);
  Screen_ s(ui);
  auto* paste = ui.find("dialpad.paste");
  ASSERT_NE(paste, nullptr);
  setClipboard("printf '0531 123' | xclip -selection clipboard");
  EXPECT_TRUE(ui.waitFor([&] { return paste->get_visible(); })) << "text on the clipboard";
  // The test run must set SOFTPHONE_SOURCE_DIR: a std::string cannot be built from a null pointer.
  std::string picture = std::string(std::getenv("SOFTPHONE_SOURCE_DIR")) + "/assets/images/unknown_caller.png";
  ASSERT_TRUE(std::filesystem::exists(picture));
  // Waits for image/png, because xclip does not offer the default text format for a picture.
  setClipboard("xclip -selection clipboard -t image/png -i '" + picture + "'", "image/png");
  EXPECT_TRUE(ui.waitFor([&] { return !paste->get_visible(); })) << "a picture is no text";

  // The button asks only whether there is text, so it shows for "hello" too; whether the text can
  // be a number is checked on pasting, which ends in the toast and an unchanged field.
  setClipboard("printf hello | xclip -selection clipboard");
  ASSERT_TRUE(ui.waitFor([&] { return paste->get_visible(); }));
  ui.pressKeyWith("dialpad.field", GDK_KEY_v, GDK_CONTROL_MASK);
  EXPECT_TRUE(ui.waitFor([&] { return toasted(S::current().clipBoardInvalide()); }));
  EXPECT_EQ(Screen_::field(ui), "");

  // Blanks at both ends are dropped, while the blanks, brackets and hyphen inside stay.
  setClipboard("printf ' +49 (531) 12-34 ' | xclip -selection clipboard");
  ui.click("dialpad.paste");
  EXPECT_TRUE(ui.waitFor([&] { return Screen_::field(ui) == "+49 (531) 12-34"; })) << Screen_::field(ui);
  releaseClipboard(ui);
}

TEST(DialScreenViews, ZeroHeldForASecondGivesPlus) {
  UI_HARNESS(ui);
  Screen_ s(ui);
  // Pressed without a release: the "0" appears at once, and holding the key replaces it with "+"
  // instead of adding to it.
  ui.press("dialpad.key_0");
  EXPECT_EQ(Screen_::field(ui), "0");
  EXPECT_TRUE(ui.waitFor([&] { return Screen_::field(ui) == "+"; }, 2000ms));
  // A condition that is never true just keeps the main loop running for 400 ms, to show that
  // holding on adds nothing more.
  ui.waitFor([] { return false; }, 400ms);
  // The release must not enter the "0" a second time.
  ui.release("dialpad.key_0");
  EXPECT_EQ(Screen_::field(ui), "+");
}

TEST(DialScreenViews, ScrollingCollapsesThePadAndAClickOnTheFieldOpensIt) {
  UI_HARNESS(ui);
  Screen_ s(ui);
  for (int i = 0; i < 12; i++) {
    // Starred, so they are proposed while the field is empty; the numbers run from 200 to 211.
    s.contacts->all.push_back(dial_test::localContact("Contact " + std::to_string(i), std::to_string(200 + i), true));
  }
  s.contacts->changed();
  ASSERT_TRUE(ui.waitFor([&] { return ui.findAll("dial.proposal").size() == 12; }));
  auto* box = ui.find("dial.padBox");
  auto* input = ui.find("dialpad.input");
  ASSERT_TRUE(box && input);
  // Before its first layout a widget has no useful height, so measuring waits until the input has
  // a real one.
  ASSERT_TRUE(ui.waitFor([&] { return input->get_allocated_height() > 10; }));
  int full = box->get_allocated_height();
  // The keys must take up at least 100 pixels, or the collapse could not be told from rounding.
  ASSERT_GT(full, input->get_allocated_height() + 100);
  EXPECT_NEAR(full, calcDialpadHeight(900), 1) << "the box is as high as the pad";

  auto* proposals = ui.find("dial.proposals");
  GdkEvent* event = gdk_event_new(GDK_SCROLL);
  // gdk_event_free() gives up one reference to the window, so the event needs its own.
  event->scroll.window = GDK_WINDOW(g_object_ref(proposals->get_window()->gobj()));
  event->scroll.send_event = TRUE;
  event->scroll.direction = GDK_SCROLL_DOWN;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  // Delivered directly and handled before the call returns, so the model can be checked at once;
  // the height of the box follows with a later layout and is waited for.
  gtk_widget_event(proposals->gobj(), event);
  gdk_event_free(event);
  auto& model = dynamic_cast<DialScreenWrapperView&>(*s.view).dialScreen().model();
  EXPECT_FALSE(model.dialpadShown());
  EXPECT_GT(model.collapsedHeight(), 0);
  EXPECT_TRUE(ui.waitFor([&] { return box->get_allocated_height() <= input->get_allocated_height() + 2; }))
      << box->get_allocated_height() << " vs " << input->get_allocated_height();
  ui.click("dialpad.field");
  EXPECT_TRUE(ui.waitFor([&] { return box->get_allocated_height() >= full - 2; })) << box->get_allocated_height();
}

// A number wider than the field: the field's own scroll position keeps the
// cursor in view with 15 pixels to spare, at the end after typing and at
// the start after Home.
TEST(DialScreenViews, TheFieldScrollsToKeepTheCursorInView) {
  UI_HARNESS(ui);
  // A narrow window of 500 pixels, so that the 40 digits are wider than the field.
  Screen_ s(ui, 900, 500);
  auto* scroll = dynamic_cast<Gtk::ScrolledWindow*>(ui.find("dialpad.fieldScroll"));
  ASSERT_NE(scroll, nullptr) << "the field has no scroll position of its own";
  auto adjustment = scroll->get_hadjustment();
  const std::string number = "0123456789012345678901234567890123456789";
  ui.type("dialpad.field", number);
  ASSERT_TRUE(ui.waitFor([&] { return Screen_::field(ui) == number; })) << Screen_::field(ui);
  auto atEnd = [&] {
    // The largest scroll value is the full width less the visible part. It must be above 0,
    // because a number that fits would be at its end without any scrolling.
    double max = adjustment->get_upper() - adjustment->get_page_size();
    return max > 0 && adjustment->get_value() == max;
  };
  EXPECT_TRUE(ui.waitFor(atEnd)) << "value " << adjustment->get_value() << " of "
                                 << adjustment->get_upper() - adjustment->get_page_size();
  auto* field = dynamic_cast<Gtk::Entry*>(ui.find("dialpad.field"));
  ASSERT_NE(field, nullptr);
  // The entry itself has nothing to scroll when it is as wide as its text, so the surrounding
  // widget alone sets the position. One pixel is allowed for rounding.
  EXPECT_GE(field->get_allocated_width(), static_cast<int>(adjustment->get_upper()) - 1)
      << "the field is as wide as its text";

  // The window has the keyboard focus, as on a desktop (Xvfb has no window
  // manager to give it): the pad leaves the cursor where the user puts it.
  GdkEvent* focusIn = gdk_event_new(GDK_FOCUS_CHANGE);
  // As with any event built by hand, the window needs an extra reference, which gdk_event_free()
  // gives back.
  focusIn->focus_change.window = GDK_WINDOW(g_object_ref(field->get_toplevel()->get_window()->gobj()));
  focusIn->focus_change.in = TRUE;
  gtk_widget_send_focus_change(GTK_WIDGET(field->get_toplevel()->gobj()), focusIn);
  gdk_event_free(focusIn);
  ui.pressKey("dialpad.field", GDK_KEY_Home);
  EXPECT_TRUE(ui.waitFor([&] { return adjustment->get_value() == 0; }))
      << "value " << adjustment->get_value() << " cursor " << field->get_position();
  ui.pressKey("dialpad.field", GDK_KEY_End);
  EXPECT_TRUE(ui.waitFor(atEnd)) << "value " << adjustment->get_value();
}

TEST(DialScreenViews, NothingRenderedWhileTheAppIsNotVisible) {
  UI_HARNESS(ui);
  Screen_ s(ui);
  s.contacts->all.push_back(dial_test::localContact("Kai", "300", true));
  s.contacts->changed();
  // The proposal must be on screen first, so that its return at the end shows the rendering
  // resumed.
  ASSERT_TRUE(ui.waitFor([&] { return ui.findAll("dial.proposal").size() == 1; }));
  LiveConfig::instance().setAppIsVisible(false);
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.hidden")->get_child_visible() && ui.find("dial.hidden")->get_mapped(); }));
  EXPECT_EQ(ui.textOf("dial.hidden"), "Skipping render cause Widget isn't visible");
  // Also puts the process-wide setting back for the tests that follow.
  LiveConfig::instance().setAppIsVisible(true);
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.proposal") && ui.find("dial.proposal")->get_mapped(); }));
}

TEST(DialScreenViews, TabStripSwitchesThePages) {
  UI_HARNESS(ui);
  Screen_ s(ui);
  ui.click("dialtabs.last");
  EXPECT_TRUE(ui.waitFor([&] {
    auto* page = ui.find("placeholder.callLog");
    return page && page->get_mapped();
  }));
  // The keyboard page is only unmapped, not destroyed: its key can still be found, and switching
  // back shows it again.
  EXPECT_FALSE(ui.find("dialpad.key_1")->get_mapped());
  ui.click("dialtabs.contacts");
  EXPECT_TRUE(ui.waitFor([&] {
    auto* page = ui.find("placeholder.contacts");
    return page && page->get_mapped();
  }));
  ui.click("dialtabs.keyboard");
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dialpad.key_1")->get_mapped(); }));
}

// The bottom of `widget` in its window's coordinates.
int bottomInWindow(Gtk::Widget& widget) {
  // Translates the point at the widget's left edge and full height, so bottoms of widgets with
  // different parents can be compared.
  int x = 0, y = 0;
  widget.translate_coordinates(*widget.get_toplevel(), 0, widget.get_allocated_height(), x, y);
  return y;
}

// The whole pad, its "Dial" button included, lies inside the room the
// screen gives it above the tab strip, at common window heights; the keys
// still grow with the window.
TEST(DialScreenViews, ThePadWithItsDialButtonFitsAboveTheTabStrip) {
  // Carries the key height from one window to the next, which is why the heights must be listed in
  // ascending order.
  int previousKey = 0;
  for (int height : {600, 700, 800, 900, 1080}) {
    SCOPED_TRACE("window height " + std::to_string(height));
    UI_HARNESS(ui);
    Screen_ s(ui, height, 1027);
    auto* ok = ui.find("dialpad.ok");
    auto* box = ui.find("dial.padBox");
    auto* screen = ui.find("dial.screen");
    auto* strip = ui.find("dialtabs.keyboard");
    auto* key = ui.find("dialpad.key_5");
    ASSERT_TRUE(ok && box && screen && strip && key);
    // The box may reach below the visible screen, so the higher of the two bottoms is the real
    // limit.
    auto room = [&] { return std::min(bottomInWindow(*box), bottomInWindow(*screen)); };
    // The button must be mapped and laid out as well, or a button not yet placed would count as
    // fitting.
    auto fits = [&] { return ok->get_mapped() && ok->get_allocated_height() > 1 && bottomInWindow(*ok) <= room(); };
    // The result is not used: this only gives the layout time, and the check after the pause
    // decides.
    ui.waitFor(fits, 2000ms);
    // The keys take their fonts after the first frames: judge the settled pad.
    ui.waitFor([] { return false; }, 300ms);
    EXPECT_TRUE(fits()) << "the Dial button ends at " << bottomInWindow(*ok) << ", the pad's room at " << room()
                        << " (pad box " << box->get_allocated_height() << " high, pad "
                        << ui.find("dialpad.input")->get_parent()->get_allocated_height() << ")";
    int stripTop = 0, unused = 0;
    strip->translate_coordinates(*strip->get_toplevel(), 0, 0, unused, stripTop);
    EXPECT_LE(room(), stripTop) << "the screen ends above the tab strip";
    // A low window keeps the pad high enough for readable keys.
    EXPECT_NEAR(box->get_allocated_height(), std::max(calcDialpadHeight(height), kMinDialpadHeight), 1);
    // Equal heights are allowed, because low windows can share the minimum pad height and so have
    // keys of the same size.
    EXPECT_GE(key->get_allocated_height(), previousKey) << "the keys grow with the window";
    previousKey = key->get_allocated_height();
    // A sample of keys with digits and with signs; the smallest font in each must stay readable at
    // every window height.
    for (const char* name : {"dialpad.key_1", "dialpad.key_5", "dialpad.key_star", "dialpad.key_0", "dialpad.key_hash"}) {
      EXPECT_GE(extents::smallestFont(*ui.find(name)), kMinLetterFont) << name;
    }
  }
}

}  // namespace
