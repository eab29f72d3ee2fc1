// The shared elements on the test run's X display: dialogs on the root
// frame, the tab page's title, measuring, the undo guard, toasts one at a
// time, the overflow text in a narrow box, and labels of outside texts of
// any length.
#include <atk/atk.h>
#include <cstdint>
#include <functional>
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/stack.h>
#include <glibmm/markup.h>

#include "bounded_time.h"
#include "helper/shown_text.h"
#include "logging/logger.h"
#include "marked_letters.h"
#include "media/media_player.h"
#include "temp_home.h"
#include "wav_files.h"
#include "ui/elements/helper.h"
#include "ui/elements/toast.h"
#include "ui/navigator.h"
#include "ui_harness.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/elements/overflow_text_view.h"
#include "views/elements/working_bar_view.h"
#include "views/root_frame.h"
#include "views/widget_names.h"

namespace {

using namespace elements;

// Members are built in this order and torn down in reverse: context and frame both take nav, so
// nav has to stay first. Moving it below them would hand them a navigator not yet constructed, and
// would destroy it while they still exist.
struct FrameView {
  Navigator nav;
  NavigatorContext context{nav};
  RootFrame frame{nav};
  FrameView() {
    frame.addRoute("/", [] { return std::make_unique<Gtk::Label>("page"); });
  }
};

// Runs one dialog per way of closing it and compares the task's result: confirming gives true, the
// other three ways give false. The rounds share one frame, so a round has to end with its card
// gone before the next one starts.
TEST(DialogViews, ConfirmationClosesBesideItOnEscapeAndOnConfirm) {
  UI_HARNESS(ui);
  FrameView f;
  ui.show(f.frame);
  struct Case {
    std::string how;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{{"beside", false}, {"escape", false}, {"confirm", true}, {"cancel", false}}) {
    auto task = showConfirmationDialog(f.context, "Delete", "Really?");
    // The buttons are looked up by name and do not exist until the dialog is built. An ASSERT
    // stops here, because the clicks below would otherwise have no widget to go to.
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") != nullptr; })) << c.how;
    EXPECT_EQ(ui.textOf("dialog.button0"), "Cancel");
    EXPECT_EQ(ui.textOf("dialog.button1"), "Confirm");
    if (c.how == "beside") {
      // The card is clicked before the barrier, with the task still open in between. Without that
      // step, a card that let clicks fall through to the barrier would give the same false at the
      // end.
      ui.click("dialog.card");
      EXPECT_FALSE(task.isDone()) << "a click on the card does not dismiss";
      ui.click("frame.dialogBarrier");
    } else if (c.how == "escape") {
      ui.pressKey("frame.dialogBarrier", GDK_KEY_Escape);
    } else {
      ui.click(c.how == "confirm" ? "dialog.button1" : "dialog.button0");
    }
    ASSERT_TRUE(ui.waitFor([&] { return task.isDone(); })) << c.how;
    EXPECT_EQ(task.result(), c.expected) << c.how;
    // The next round waits for dialog.button1 by name. If this card were still there, that wait
    // would end at once on the old dialog's button.
    EXPECT_TRUE(ui.waitFor([&] { return ui.find("dialog.card") == nullptr; }));
  }
}

TEST(DialogViews, TheExitFormIgnoresEscapeAndClicksBeside) {
  UI_HARNESS(ui);
  FrameView f;
  ui.show(f.frame);
  // Two levels of optional keep two questions apart: the outer one is filled once the callback has
  // run, the inner one is the button's index, or empty when no button was chosen. A dismissal
  // reported as nullopt would still fill the outer one and fail the check below.
  std::optional<std::optional<int>> answer;
  DialogRequest exit{"Exit", "Quit?", {"No", "Yes"}, [&](std::optional<int> a) { answer = a; }};
  exit.dismissible = false;
  f.nav.showDialog(std::move(exit));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") != nullptr; }));
  ui.click("frame.dialogBarrier");
  ui.pressKey("frame.dialogBarrier", GDK_KEY_Escape);
  EXPECT_FALSE(answer.has_value());
  EXPECT_NE(ui.find("dialog.card"), nullptr);
  ui.click("dialog.button1");
  ASSERT_TRUE(ui.waitFor([&] { return answer.has_value(); }));
  // The answer is the position in the button list: "No" is 0 and "Yes" is 1, matching the widget
  // names dialog.button0 and dialog.button1.
  EXPECT_EQ(*answer, 1);
}

// Goes through four endings of the text dialog on one frame. Return and button1 give the field's
// text; button0 and Escape give nullopt.
TEST(DialogViews, TextDialogFocusesItsFieldAndGivesTheText) {
  UI_HARNESS(ui);
  FrameView f;
  ui.show(f.frame);
  // Looks the field up again at every call. Four dialogs follow one another here, and a pointer
  // kept from one would outlive its field.
  auto entry = [&] { return dynamic_cast<Gtk::Entry*>(ui.find("dialog.field")); };

  auto typed = showTxtEditDialog(f.context, "Name");
  ASSERT_TRUE(ui.waitFor([&] { return entry() != nullptr; }));
  EXPECT_EQ(entry()->get_placeholder_text(), "Name");
  ASSERT_TRUE(ui.waitFor([&] { return entry()->is_focus(); })) << "the field takes the focus once shown";
  ui.type("dialog.field", "Alice");
  ui.pressKey("dialog.field", GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return typed.isDone(); }));
  EXPECT_EQ(typed.result(), std::optional<std::string>("Alice"));

  // Confirming an empty field gives an empty string, not nullopt. Callers can thus tell "cleared
  // the text" from "changed their mind".
  auto empty = showTxtEditDialog(f.context, "Name");
  ASSERT_TRUE(ui.waitFor([&] { return entry() != nullptr; }));
  ui.click("dialog.button1");
  ASSERT_TRUE(ui.waitFor([&] { return empty.isDone(); }));
  EXPECT_EQ(empty.result(), std::optional<std::string>(""));

  auto cancelled = showTxtEditDialog(f.context, "Name");
  ASSERT_TRUE(ui.waitFor([&] { return entry() != nullptr; }));
  // Something is typed before cancelling, so the nullopt below shows that the text was dropped and
  // not merely that there was none.
  ui.type("dialog.field", "x");
  ui.click("dialog.button0");
  ASSERT_TRUE(ui.waitFor([&] { return cancelled.isDone(); }));
  EXPECT_EQ(cancelled.result(), std::nullopt);

  auto escaped = showTxtEditDialog(f.context, "Name");
  ASSERT_TRUE(ui.waitFor([&] { return entry() != nullptr && entry()->is_focus(); }));
  ui.pressKey("frame.dialogBarrier", GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return escaped.isDone(); }));
  EXPECT_EQ(escaped.result(), std::nullopt);
}

TEST(DialogViews, TheFieldKeepsItsTextAndTakesTheFocusOnlyOnce) {
  UI_HARNESS(ui);
  FrameView f;
  ui.show(f.frame);
  auto typed = showTxtEditDialog(f.context, "Name");
  ASSERT_TRUE(ui.waitFor([&] {
    auto* e = dynamic_cast<Gtk::Entry*>(ui.find("dialog.field"));
    return e && e->is_focus();
  }));
  ui.type("dialog.field", "kept");
  // Another dialog over it and gone again: the field is drawn anew.
  int other = f.nav.showDialog(DialogRequest{"Other", "", {"OK"}, nullptr});
  // While the second dialog is on top, the first one's field is not in the window at all. This
  // wait makes sure the rebuild really happens; otherwise the checks below would look at the
  // untouched first field.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.field") == nullptr; }));
  // The dialog is answered through the navigator by the id showDialog returned, without a click.
  // The first dialog's task stays open and is finished further down.
  f.nav.answerDialog(other, 0);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.field") != nullptr; }));
  auto* entry = dynamic_cast<Gtk::Entry*>(ui.find("dialog.field"));
  EXPECT_EQ(entry->get_text(), "kept");
  // A condition that is never true turns waitFor into running the main loop for 200 ms. A late
  // focus request gets its chance to arrive here; checking at once could pass before it came.
  ui.waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(entry->is_focus()) << "later builds do not take the focus again";
  ui.click("dialog.button1");
  ASSERT_TRUE(ui.waitFor([&] { return typed.isDone(); }));
  EXPECT_EQ(typed.result(), std::optional<std::string>("kept"));
}

// Starts the controller of three tabs at index 5, which has no title, then drives the page from
// both sides: from the drop-down to the controller, and from the controller to the drop-down.
TEST(TabPage, OutOfRangeIndexGoesToZeroAndTheComboSwitchesTabs) {
  UI_HARNESS(ui);
  std::vector<std::string> lines;
  // The sink writes into the local vector lines, so it is taken away again right after the page is
  // built. Left in place, a later record would be written to a vector that no longer exists.
  logging::setWorkerRecordSink([&](const logging::LogRecord& r) { lines.push_back(r.loggerName + " " + r.message); });
  TabController controller(3, 5);
  std::vector<int> changes;
  std::vector<Gtk::Widget*> views;
  for (const char* name : {"A", "B", "C"}) views.push_back(new Gtk::Label(name));
  Gtk::Widget* page = buildComboBoxTabWidget(&controller, [&] { changes.push_back(controller.index()); }, views,
                                             {"All", "Missed", "Outgoing"});
  logging::setWorkerRecordSink(nullptr);
  EXPECT_EQ(controller.index(), 0);
  // A stored line is the logger's name, a space and the message: "Helper" is the logger, the rest
  // is what it logged.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Helper no tabTitle with index 5"), lines.end());
  Gtk::Box holder;
  holder.pack_start(*page);
  ui.show(holder);
  auto* combo = dynamic_cast<Gtk::ComboBoxText*>(ui.find("tabs.combo"));
  ASSERT_NE(combo, nullptr);
  EXPECT_EQ(combo->get_active_text(), "All");
  auto* body = dynamic_cast<Gtk::Stack*>(ui.find("tabs.body"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->get_visible_child(), views[0]);
  // Stands for a choice by the user: the controller moves to 2 and the callback records it once.
  combo->set_active(2);
  ui.pump();
  EXPECT_EQ(controller.index(), 2);
  EXPECT_EQ(changes, std::vector<int>{2});
  ASSERT_TRUE(ui.waitFor([&] { return body->get_visible_child() == views[2]; }));
  // The opposite direction: the controller moves and the drop-down follows to "Missed". GTK emits
  // "changed" for a selection set by code too, so the page has to tell its own update from a
  // choice; changes still holding just {2} shows that it does.
  controller.animateTo(1);
  ASSERT_TRUE(ui.waitFor([&] { return combo->get_active_text() == "Missed"; }));
  EXPECT_EQ(changes, std::vector<int>{2}) << "only a choice in the drop-down calls back";
}

// Both pages sit in one holder, so the search for tabs.combo covers the two at once: neither a
// single title nor a missing controller brings up a drop-down.
TEST(TabPage, OneTitleIsPlainTextAndNoControllerAnEmptyPage) {
  UI_HARNESS(ui);
  TabController controller(1);
  Gtk::Box holder(Gtk::ORIENTATION_VERTICAL);
  holder.pack_start(*buildComboBoxTabWidget(&controller, nullptr, {new Gtk::Label("only")}, {"Voicemails"}));
  holder.pack_start(*buildComboBoxTabWidget(nullptr, nullptr, {new Gtk::Label("x")}, {"a", "b"}));
  ui.show(holder);
  EXPECT_EQ(ui.textOf("tabs.title"), "Voicemails");
  EXPECT_EQ(ui.find("tabs.combo"), nullptr);
  EXPECT_NE(ui.find("tabs.empty"), nullptr);
}

// Follows a key through its three states: no widget gives 0, a widget attached but not laid out
// gives 0, and a laid-out one gives its height. The second half checks both sides of a width
// limit: 599 comes back as 599, while 600 comes back as 350 with the height unchanged.
TEST(Measuring, KeyHeightAndWidgetSize) {
  UI_HARNESS(ui);
  GlobalKey key;
  EXPECT_EQ(getKeyHeight(key), 0) << "no widget behind the key";
  Gtk::Box holder(Gtk::ORIENTATION_VERTICAL);
  Gtk::Label inner("measured");
  // -1 leaves the width to the label, and 40 is a minimum height. The wait below therefore asks
  // for at least 40, as a large font may need more.
  inner.set_size_request(-1, 40);
  key.attach(inner);
  EXPECT_EQ(getKeyHeight(key), 0) << "not laid out";
  holder.pack_start(inner, Gtk::PACK_SHRINK);
  ui.show(holder, 599, 300);
  ASSERT_TRUE(ui.waitFor([&] { return getKeyHeight(key) >= 40; }));
  ASSERT_TRUE(ui.waitFor([&] { return holder.get_allocated_width() == 599; }));
  EXPECT_EQ(getWidgetSize(holder).width, 599);
  Gtk::Box wide;
  ui.show(wide, 600, 300);
  ASSERT_TRUE(ui.waitFor([&] { return wide.get_allocated_width() == 600; }));
  EXPECT_EQ(getWidgetSize(wide), (Size{350, wide.get_allocated_height()}));
}

TEST(UndoGuard, CtrlZAndMetaZLeaveAWrappedPasswordFieldAsItWas) {
  UI_HARNESS(ui);
  Gtk::Entry password;
  nameWidget(password, "form.password");
  password.set_visibility(false);
  DisabledUndoAction::wrap(password);
  int reachedLater = 0;
  // Connected after wrap, because handlers of a key press run in the order they were connected and
  // stop at the first that returns true. This one counts the keys the guard let through; connected
  // earlier, it would count them all.
  password.signal_key_press_event().connect([&](GdkEventKey*) {
    reachedLater++;
    return false;
  });
  ui.show(password);
  ui.type("form.password", "secret");
  // The cursor is put in the middle of the six letters. At the end, where typing leaves it, a
  // field whose text was set anew could end up with the same position and hide the change.
  password.set_position(3);
  for (unsigned modifier : {GDK_CONTROL_MASK, GDK_META_MASK, GDK_SUPER_MASK}) {
    ui.pressKeyWith("form.password", GDK_KEY_z, modifier);
    EXPECT_EQ(password.get_text(), "secret");
    EXPECT_EQ(password.get_position(), 3);
  }
  EXPECT_EQ(reachedLater, 0) << "the guard takes the key";
  ui.pressKeyWith("form.password", GDK_KEY_z, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  EXPECT_EQ(reachedLater, 1) << "Ctrl+Shift+Z is another shortcut";
  struct Case {
    unsigned keyval, modifiers;
    bool undo;
  };
  // The rule apart from any widget. A capital Z with Ctrl still counts, and so do Lock and Mod2,
  // which are states of the keyboard and not part of a shortcut. Alt (Mod1) makes it another
  // shortcut, and z alone is plain typing.
  for (const Case& c : std::vector<Case>{{GDK_KEY_z, GDK_CONTROL_MASK, true},
                                         {GDK_KEY_Z, GDK_CONTROL_MASK, true},
                                         {GDK_KEY_z, GDK_META_MASK, true},
                                         {GDK_KEY_z, GDK_CONTROL_MASK | GDK_LOCK_MASK | GDK_MOD2_MASK, true},
                                         {GDK_KEY_z, 0, false},
                                         {GDK_KEY_y, GDK_CONTROL_MASK, false},
                                         {GDK_KEY_z, GDK_CONTROL_MASK | GDK_MOD1_MASK, false}}) {
    EXPECT_EQ(DisabledUndoAction::isUndoShortcut(c.keyval, c.modifiers), c.undo) << c.keyval << " " << c.modifiers;
  }
}

// The waits are chained, so they check the order as well: "second" is looked for once "first" has
// been seen, and the empty layer once "second" has. findAll counts the banners, since textOf alone
// would not reveal two on top of each other.
TEST(ToastViews, BannersShowOneAtATimeInOrder) {
  UI_HARNESS(ui);
  FrameView f;
  ui.show(f.frame);
  makeToast(&f.context, "first", 1);
  makeToast(&f.context, "first", 1);
  makeToast(&f.context, "second", 1);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("frame.toast") == "first"; }));
  EXPECT_EQ(ui.findAll("frame.toast").size(), 1u);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("frame.toast") == "second"; }, std::chrono::milliseconds(3000)));
  EXPECT_EQ(ui.findAll("frame.toast").size(), 1u);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("frame.toast") == nullptr; }, std::chrono::milliseconds(3000)))
      << "the repeated text was not queued";
}

// None of the three texts fits on one line of 60 pixels, so the label works through its
// alternatives and stays on the last one, "short but wide", with the callback run to report the
// overflow. A text that fits at once keeps its first wording.
TEST(OverflowTextView, TwoAlternativesInANarrowBoxThenTheOverflow) {
  UI_HARNESS(ui);
  int overflows = 0;
  Gtk::Box narrow(Gtk::ORIENTATION_VERTICAL);
  narrow.set_size_request(60, -1);
  narrow.set_halign(Gtk::ALIGN_START);
  OverflowText text("a rather long text that does not fit", {"still too long here", "short but wide"}, 1,
                    [&] { overflows++; });
  text.set_size_request(60, -1);
  narrow.pack_start(text, Gtk::PACK_SHRINK);
  ui.show(narrow, 60, 100);
  ASSERT_TRUE(ui.waitFor([&] { return overflows > 0; }));
  EXPECT_EQ(text.get_text(), "short but wide");
  EXPECT_EQ(text.model().shown(), "short but wide");

  OverflowText fits("ok", {"o"}, 1, [&] { overflows++; });
  narrow.pack_start(fits, Gtk::PACK_SHRINK);
  // The box is already on screen, and a GTK 3 widget starts out hidden: without this call the
  // label would get no room and its fit would not be tried.
  fits.show();
  // Nothing is expected to happen, so there is no event to wait for; the main loop runs for 200 ms
  // to let the layout take place before the label is read.
  ui.waitFor([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(fits.get_text(), "ok");
  EXPECT_FALSE(fits.model().overflows());
}

// The load finishes even when there is nothing to load, so a wait for loadDone does not hang on a
// refused address. The requested size is twice the 24 passed in, 48 by 48, without a picture too.
TEST(AvatarView, WithoutASourceThePlaceholderStaysAlone) {
  UI_HARNESS(ui);
  ContactsAvatar avatar(nullptr, 24, "file:///etc/hostname");
  ui.show(avatar);
  ASSERT_TRUE(ui.waitFor([&] { return avatar.model().loadDone(); }));
  EXPECT_FALSE(avatar.showsPicture());
  EXPECT_FALSE(avatar.model().source().has_value()) << "only http and https addresses are loaded";
  int w = 0, h = 0;
  avatar.get_size_request(w, h);
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 48);
}

TEST(WorkingBarView, TheSliderSeeksAndThreeSpeedPressesComeBackToNormal) {
  UI_HARNESS(ui);
  TempDir dir;
  auto wav = dir.path() / "message.wav";
  wavtest::writeTone(wav, 5000);
  auto player = media::MediaPlayer::create(wav.string(), {media::AudioOutput::none()});
  auto opening = player->initialize();
  ASSERT_TRUE(ui.waitFor([&] { return opening.isDone(); }, std::chrono::seconds(10)));
  opening.result();
  {
    // The bar works on a reference to the player, so it lives in a block of its own and is gone
    // before dispose is called.
    WorkingBar bar(*player);
    ui.show(bar);
    auto* slider = dynamic_cast<Gtk::Scale*>(ui.find("workbar.slider"));
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->get_adjustment()->get_upper(), 5);
    EXPECT_EQ(ui.textOf("workbar.elapsed"), "00:00");
    EXPECT_EQ(ui.textOf("workbar.speed"), "1.0");
    // One press of Right is one second: three presses from 0 give "00:03" and a slider value of 3,
    // on a scale that ends at 5 for the 5000 ms tone.
    for (int step = 0; step < 3; step++) ui.pressKey("workbar.slider", GDK_KEY_Right);
    EXPECT_EQ(ui.textOf("workbar.elapsed"), "00:03") << "shown at once";
    // The label changes at once, but the player's seek takes a while, hence the wait. The accepted
    // range, 2900 up to just under 3500 ms, leaves room for a seek that does not land exactly on
    // 3000.
    ASSERT_TRUE(ui.waitFor([&] { return player->position() >= std::chrono::milliseconds(2900); }))
        << "the player went there";
    EXPECT_LT(player->position(), std::chrono::milliseconds(3500));
    EXPECT_EQ(slider->get_value(), 3);

    std::vector<std::pair<std::string, double>> seen;
    for (int press = 0; press < 3; press++) {
      ui.click("workbar.speed");
      // Label and rate are read after the same press, so a label that ran ahead of the player
      // would show up as an unequal pair.
      seen.emplace_back(ui.textOf("workbar.speed"), player->playbackRate());
    }
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"1.5", 1.5}, {"2.0", 2.0}, {"1.0", 1.0}}));
  }
  player->dispose();
}

}  // namespace

namespace {

// Repeats whole units up to a limit counted in bytes, not characters, and stops before one that
// would pass it, so no letter is cut in half. Two-byte "λ" with 20,000 gives 10,000 letters; the
// 17-byte "Καλημέρα " with 20,000 gives 1,176 copies, 19,992 bytes. The unit must not be empty, as
// the loop ends through growth alone.
std::string repeatedText(const std::string& unit, std::size_t bytes) {
  std::string out;
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

// Glib::ustring counts characters where std::string counts bytes. The limits on labels are in
// characters, so Greek text has to be measured this way.
std::size_t characterCount(const Glib::ustring& text) { return text.size(); }

}  // namespace

// Labels that show a sender's text (names, previews, toasts, the call log,
// dialog texts) in a 400 px window: a word of 10,000 and of 100,000
// characters, 512 KB of text and 2,000 lines are laid out, narrowed and
// widened in a bounded time; an ellipsized label keeps its lines, a wrapped
// one a bounded part, the tooltip a bounded part with places to break; a
// new text is fitted again; markup stays.
// What screen readers are told of a control is a line of its text at most:
// a caller's or contact's name can be any length.
TEST(ReaderNames, AreALineOfTheirTextAtMost) {
  UI_HARNESS(ui);
  const std::string texts[] = {"Hang up", repeatedText("a", 100000), repeatedText("Καλημέρα ", 20000),
                               "Ann\nwith a line break"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    Gtk::Button button;
    Gtk::Entry field;
    setIconButtonText(button, text);
    nameField(field, text);
    for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(&button), static_cast<Gtk::Widget*>(&field)}) {
      const char* name = atk_object_get_name(gtk_widget_get_accessible(widget->gobj()));
      ASSERT_NE(name, nullptr);
      const std::string read(name);
      EXPECT_EQ(read.find('\n'), std::string::npos);
      // Short names must be read in full, with a line break turned into a space: "Ann\nwith a line
      // break" becomes "Ann with a line break". The two long ones take the other branch.
      if (text.size() < 100) {
        EXPECT_EQ(read, text.substr(0, 3) == "Ann" ? "Ann with a line break" : text);
      } else {
        // The one character above the limit is the "…" that marks the cut. It takes three bytes in
        // UTF-8, which is why the last three bytes are compared below.
        EXPECT_LE(g_utf8_strlen(name, -1), static_cast<glong>(helper::kLabelCharsPerLine + 1));
        EXPECT_EQ(read.substr(0, 20), text.substr(0, 20));
        EXPECT_EQ(read.substr(read.size() - 3), "…");
      }
    }
  }
}

// Puts each text into four labels at once: one line, two lines with markup, three lines with a
// width limit, and wrapped. They are measured after a widening and a narrowing, then the first
// label is given new texts.
TEST(LabelFit, TextsOfAnyLengthCostABoundedTimeAndKeepTheirLines) {
  UI_HARNESS(ui);
  const std::pair<const char*, std::string> texts[] = {
      {"word 10,000", repeatedText("a", 10000)},
      {"greek word 10,000", repeatedText("λ", 20000)},
      {"word 100,000", repeatedText("x", 100000)},
      {"512 KB", repeatedText("Grüße aus Köln, καλημέρα από την Αθήνα. ", 512 * 1024)},
      {"2,000 lines", repeatedText("line\n", 2000 * 5)},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
    Gtk::Label oneLine(text), twoLines, toastLike(text), wrapped(text);
    ellipsizeWithTooltip(oneLine);
    // The text is escaped before it joins the bold prefix. A sender's "<" or "&" would otherwise
    // be parsed as markup.
    twoLines.set_markup("<b>You: </b>" + Glib::Markup::escape_text(text));
    ellipsizeWithTooltip(twoLines, 2);
    toastLike.set_max_width_chars(40);
    ellipsizeWithTooltip(toastLike, 3);
    wrapAnywhere(wrapped);
    for (Gtk::Label* label : {&oneLine, &twoLines, &toastLike, &wrapped}) box.pack_start(*label, Gtk::PACK_SHRINK);
    Gtk::ScrolledWindow scroll;
    // Without sideways scrolling the labels must fit the window's width, which is what makes them
    // shorten or wrap. Scrolling downwards lets the window stay 600 high however tall the wrapped
    // label gets.
    scroll.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    scroll.add(box);

    // Laid out whole, the 10,000-letter word alone took seconds, the
    // 100,000-letter one far longer; in bounds, up to 0.3 s on two cores
    // running six tests.
    const double start = threadCpuSeconds();
    Gtk::Window& window = ui.show(scroll, 400, 600);
    // Both directions are tried, since a label that grew for 1000 pixels has to give the room
    // back. It ends at 400, the width at which the heights below are compared.
    for (int width : {1000, 400}) {
      window.resize(width, 600);
      ui.waitFor([&] { return window.get_allocated_width() == width; });
      ui.pump();
    }
    EXPECT_LT(threadCpuSeconds() - start, 3.0);

    // The one-line label serves as the unit for the others: two and three times its height, plus 4
    // pixels of slack, so the limits follow the font in use.
    const int line = oneLine.get_allocated_height();
    EXPECT_LE(line, 40);
    EXPECT_LE(twoLines.get_allocated_height(), 2 * line + 4);
    EXPECT_LE(toastLike.get_allocated_height(), 3 * line + 4);
    EXPECT_LE(characterCount(oneLine.get_text()), helper::kLabelCharsPerLine);
    EXPECT_EQ(oneLine.get_text().raw().find('\n'), std::string::npos);
    // The prefix is 12 bytes long, so 16 reach four bytes into the text: "line", or "Grü", whose
    // last letter takes two. The markup must come through the shortening whole.
    EXPECT_EQ(twoLines.get_label().raw().substr(0, 16), "<b>You: </b>" + text.substr(0, 4));
    EXPECT_LE(characterCount(wrapped.get_text()), kWrappedChars);
    EXPECT_EQ(wrapped.get_text().raw().substr(0, 10), text.substr(0, 10));
    const Glib::ustring tooltip = oneLine.get_tooltip_text();
    EXPECT_LE(characterCount(tooltip), 700u);
    EXPECT_FALSE(helper::holdsLongWord(tooltip.raw(), 30)) << "a tooltip as wide as the word";
    // The places to break must come after the start: the first ten bytes are as sent. For the
    // 2,000 lines these are "line\nline\n", so the tooltip keeps the line breaks that the one-line
    // label drops.
    EXPECT_EQ(tooltip.raw().substr(0, 10), text.substr(0, 10));

    // A new text is fitted as the first was.
    oneLine.set_text(text + "!");
    EXPECT_LE(characterCount(oneLine.get_text()), helper::kLabelCharsPerLine);
    oneLine.set_text("short");
    EXPECT_EQ(oneLine.get_text(), "short");
    EXPECT_EQ(oneLine.get_tooltip_text(), "short");
    // The window outlives this round while the scroll and its labels do not, so they are taken out
    // before they are destroyed.
    window.remove();
  }
}

// A letter with hundreds of combining marks stacks them far above its
// line: in a bubble, on the ringing screen and in a toast the column of
// marks crossed the controls above it up to the top bar. A label of text
// from outside draws within its own room: nothing of it shows above it.
TEST(LabelFit, ALetterWithHundredsOfMarksDrawsWithinItsRoom) {
  UI_HARNESS(ui);
  // The mark is two bytes and repeatedText counts bytes, so 2 * 469 gives 469 marks.
  const std::string letter = "e" + repeatedText("\u0301", 2 * 469);
  Gtk::Label ellipsized(letter), wrapped(letter);
  ellipsizeWithTooltip(ellipsized, 2);
  wrapAnywhere(wrapped);
  for (Gtk::Label* label : {&ellipsized, &wrapped}) {
    SCOPED_TRACE(label == &ellipsized ? "ellipsized" : "wrapped");
    Gtk::Box box(Gtk::ORIENTATION_VERTICAL);
    Gtk::EventBox above;
    // 400 pixels of empty room above the label. Marks that escape the label upwards would be drawn
    // here, where nothing else is.
    above.set_size_request(-1, 400);
    box.pack_start(above, Gtk::PACK_SHRINK);
    box.pack_start(*label, Gtk::PACK_SHRINK);
    Gtk::Window& window = ui.show(box, 400, 600);
    ui.pump();
    const int width = window.get_allocated_width();
    const int top = label->get_allocation().get_y();
    // If the space above had been squeezed, the scan below would cover too few rows to prove
    // anything.
    ASSERT_GE(top, 400);
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, window.get_allocated_height());
    gtk_widget_draw(GTK_WIDGET(window.gobj()), Cairo::Context::create(surface)->cobj());
    // Cairo may hold drawing back; flush has to come before the pixels are read straight from
    // memory.
    surface->flush();
    const unsigned char* data = surface->get_data();
    const int stride = surface->get_stride();
    // Rows are stride bytes apart and a pixel takes four. With a stride of 1600, pixel (3, 2)
    // starts at 2 * 1600 + 12 = 3212. RGB24 leaves the top byte of a pixel unused, so the
    // comparison below masks it out.
    auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(data + y * stride + 4 * x); };
    // The corner lies in the empty room, so its colour is taken as the background, whatever the
    // theme; any other colour above the label counts as ink.
    const std::uint32_t background = pixel(0, 0);
    int inked = 0;
    for (int y = 0; y < top; ++y) {
      for (int x = 0; x < width; ++x) inked += (pixel(x, y) & 0xFFFFFF) != (background & 0xFFFFFF);
    }
    EXPECT_EQ(inked, 0) << "pixels drawn above the label";
    box.remove(*label);
    window.remove();
  }
}

// A letter whose marks the fonts lack is drawn as a row of boxes that no
// line may break: GTK asked for its whole width, and a contact card with
// such a name grew past its column, its star past the window's edge. A
// label of text from outside takes the room its row gives it, whatever the
// font draws; the control beside it stays inside.
TEST(LabelFit, ALetterDrawnWiderThanItsRoomNeverWidensIt) {
  UI_HARNESS(ui);
  auto large = [](const std::string& text) {
    return "<span size=\"18pt\" weight=\"bold\">" + Glib::Markup::escape_text(text).raw() + "</span>";
  };
  struct Kind {
    const char* name;
    bool large;
    std::function<void(Gtk::Label&)> fit;
  };
  const std::vector<Kind> kinds = {
      {"one line", false, [](Gtk::Label& l) { ellipsizeWithTooltip(l); }},
      {"two lines", false, [](Gtk::Label& l) { ellipsizeWithTooltip(l, 2); }},
      {"wrapped", false, [](Gtk::Label& l) { wrapAnywhere(l); }},
      {"two lines, large (a contact card's name)", true, [](Gtk::Label& l) { ellipsizeWithTooltip(l, 2); }},
  };
  const int room = 250;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    Gtk::Label label;
    const std::string name = withMarks("Zoey");
    if (kind.large) {
      label.set_markup(large(name));
    } else {
      label.set_text(name);
    }
    kind.fit(label);
    // Its first letter as the label's font draws it.
    auto layout = label.create_pango_layout("");
    layout->set_markup(kind.large ? large(withMarks("Z")) : Glib::Markup::escape_text(withMarks("Z")).raw());
    int letterWidth = 0, letterHeight = 0;
    layout->get_pixel_size(letterWidth, letterHeight);
    ASSERT_GT(letterWidth, room) << "the fonts draw the marks: the letter is no wider than its room";
    Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL);
    Gtk::Button star("*");
    row.pack_start(label, Gtk::PACK_EXPAND_WIDGET);
    row.pack_end(star, Gtk::PACK_SHRINK);
    Gtk::Window& window = ui.show(row, room, 100);
    ui.pump();
    // A GTK window grows to the least width its content asks for. Still being 250 wide shows that
    // the label did not pass the letter's width on; the next two checks show that the star kept
    // its place and is not overlapped.
    EXPECT_EQ(window.get_allocated_width(), room);
    EXPECT_LE(star.get_allocation().get_x() + star.get_allocated_width(), room) << "the star left the row";
    EXPECT_LE(label.get_allocation().get_x() + label.get_allocated_width(), star.get_allocation().get_x());
    row.remove(label);
    row.remove(star);
    window.remove();
  }
}

// A toast of a sender's 512 KB: three lines of the frame's toast layer.
TEST(LabelFit, AToastOfAnyLengthShowsItsLines) {
  UI_HARNESS(ui);
  FrameView f;
  ui.show(f.frame, 400, 600);
  const double start = threadCpuSeconds();
  // The 27-byte line fits 19,418 times into 512 KB. The clock starts before this call, so the time
  // spent preparing the text counts as well as the layout.
  makeToast(&f.context, repeatedText("Anruf von καλημέρα\n", 512 * 1024), 2);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("frame.toast") != nullptr; }));
  ui.pump();
  EXPECT_LT(threadCpuSeconds() - start, 1.0);
  auto* toast = dynamic_cast<Gtk::Label*>(ui.find("frame.toast"));
  ASSERT_NE(toast, nullptr);
  EXPECT_LE(toast->get_allocated_height(), 150);
  // The label itself holds no more than three lines' worth of characters. The height alone would
  // not show this, as a label can hide a long text behind its ellipsis and still pay for laying it
  // out.
  EXPECT_LE(characterCount(toast->get_text()), 3 * helper::kLabelCharsPerLine);
}
