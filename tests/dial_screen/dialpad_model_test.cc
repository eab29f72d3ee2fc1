// The dial pad without GTK, on the virtual clock: keys at the cursor, held
// keys, backspace, the append-only filter, the paste proposal and the
// clipboard watch, the sizes.
#include <gtest/gtest.h>

#include "config/identity.h"
#include "dial_test_support.h"
#include "helper/app_state.h"
#include "ui/elements/clipboard_notify.h"
#include "l10n/s.h"
#include "recording_context.h"
#include "ui/dial_screen/dialpad_model.h"

namespace {

using namespace std::chrono_literals;
using dial_test::WorkerFixture;

// The pad and its context live on the worker, and the callbacks fill the vectors there, so tests
// read those through on() or after the worker has settled.
class Pad : public WorkerFixture {
 protected:
  std::unique_ptr<RecordingContext> context;
  std::unique_ptr<DialpadModel> pad;
  std::vector<std::string> dialled, dismissed, changes;

  void make(bool editable = true, bool withDismiss = false) {
    on([this, editable, withDismiss] {
      context = std::make_unique<RecordingContext>();
      DialpadOptions o;
      o.onDial = [this](const std::string& t, ViewContext&) { dialled.push_back(t); };
      if (withDismiss) o.onDismiss = [this](const std::string& t, ViewContext&) { dismissed.push_back(t); };
      // The return value decides the mode: make(false) answers false and gives the append-only
      // field. Calls with a null context are answered but not recorded in `changes`.
      o.onChange = [this, editable](const std::string& t, ViewContext* c) {
        if (c) changes.push_back(t);
        return editable;
      };
      o.watchClipboard = editable;
      pad = std::make_unique<DialpadModel>(*context, std::move(o));
    });
    // Lets the clipboard check made at the start finish, so that a test sees its result straight
    // after make().
    settle();
  }
  void TearDown() override {
    on([this] {
      // The pad was built on *context, so it goes first. Both are destroyed on the worker, before
      // the base TearDown stops it.
      pad.reset();
      context.reset();
    });
    WorkerFixture::TearDown();
  }
  std::string text() {
    // Settles before reading, which selection() does not do; tests that check both therefore read
    // the text first.
    settle();
    return on([this] { return pad->text(); });
  }
  TextSelection selection() {
    return on([this] { return pad->selection(); });
  }
  void setValue(const std::string& t, TextSelection s) {
    on([this, t, s] { pad->controller().setValue(t, s); });
    settle();
  }
  void tap(char key) {
    // Press and release share one job, so no virtual time passes between them and the hold timer
    // cannot fire.
    on([this, key] {
      pad->pressKey(key);
      pad->release();
    });
  }
};

// The release at 590 ms must cancel the hold, so another 1000 ms leave the plain "0". In the
// second half the key is held for the full 600 ms, and the result is "+" and not "0+": the zero
// already typed is replaced.
TEST_F(Pad, ZeroHeldBecomesPlusOnceAtSixHundredMilliseconds) {
  make();
  on([this] { pad->pressKey('0'); });
  advance(590ms);
  on([this] { pad->release(); });
  advance(1000ms);
  EXPECT_EQ(text(), "0") << "released before 600 ms";

  on([this] { pad->controller().setText(""); });
  on([this] { pad->pressKey('0'); });
  advance(600ms);
  EXPECT_EQ(text(), "+");
  // Five more seconds would hold dozens of repeats if the zero repeated like the other keys.
  advance(5000ms, 50ms);
  EXPECT_EQ(text(), "+") << "once, however long it is held";
  on([this] { pad->release(); });
  EXPECT_EQ(text(), "+");
}

TEST_F(Pad, OtherKeysRepeatAfterSixHundredThenEveryHundred) {
  make();
  on([this] { pad->pressKey('5'); });
  struct Step {
    std::chrono::milliseconds at;
    std::string text;
  };
  // The press types one 5, the hold adds one at 600 ms and then one each 100 ms: at 1000 ms that
  // is 1 + 1 + 4 = 6 digits. The steps at 590 and 690 ms check that nothing comes early.
  const Step steps[] = {{0ms, "5"}, {590ms, "5"}, {600ms, "55"}, {690ms, "55"}, {700ms, "555"}, {1000ms, "555555"}};
  auto now = 0ms;
  for (const auto& s : steps) {
    // The table holds absolute times while advance() takes a difference; the first step is 0 ms
    // and only settles.
    advance(s.at - now);
    now = s.at;
    EXPECT_EQ(text(), s.text) << "at " << s.at.count() << " ms";
  }
  on([this] { pad->release(); });
  advance(500ms);
  EXPECT_EQ(text(), "555555") << "release stops the repetition";
  EXPECT_FALSE(on([this] { return pad->heldKey().has_value(); }));
}

TEST_F(Pad, HeldBackspaceDeletesRepeatedlyAndStopsAtTheStart) {
  make();
  setValue("12345", TextSelection::collapsed(5));
  on([this] { pad->pressBackspace(); });
  EXPECT_EQ(text(), "1234");
  advance(600ms);
  EXPECT_EQ(text(), "123");
  // Three characters are left and 2000 ms give room for many more repeats than that, so the later
  // ones meet an empty field and must leave the cursor at 0.
  advance(2000ms, 50ms);
  EXPECT_EQ(text(), "");
  EXPECT_EQ(selection(), TextSelection::collapsed(0));
  on([this] { pad->release(); });
}

TEST_F(Pad, KeysAndBackspaceWorkAtTheCursorAndOnSelections) {
  make();
  struct Case {
    const char* name;
    std::string text;
    // The order of the two numbers is the direction of the selection: {3, 1} covers the same
    // characters as {1, 3}, and {-1, -1} means that no cursor is set.
    TextSelection selection;
    char key;  // '<': backspace
    std::string expected;
    int cursor;
  };
  // In "567" the range {1, 3} covers "67". Backspace removes just the range, giving "5" with the
  // cursor at 1; the key 9 replaces it, giving "59" with the cursor at 2. Both directions must
  // give the same result.
  const Case cases[] = {
      {"insert in the middle", "123", {1, 1}, '9', "1923", 2},
      {"selection forwards, backspace", "567", {1, 3}, '<', "5", 1},
      {"selection backwards, backspace", "567", {3, 1}, '<', "5", 1},
      {"selection forwards, key", "567", {1, 3}, '9', "59", 2},
      {"selection backwards, key", "567", {3, 1}, '9', "59", 2},
      {"set from outside: append", "555", {-1, -1}, '1', "5551", 4},
      {"no cursor, backspace at the end", "555", {-1, -1}, '<', "55", 2},
      {"cursor at the start", "123", {0, 0}, '<', "123", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setValue(c.text, c.selection);
    tap(c.key);
    EXPECT_EQ(text(), c.expected);
    EXPECT_EQ(selection(), TextSelection::collapsed(c.cursor));
  }
  // The field was set from outside after the cursor had been placed.
  setValue("123", TextSelection::collapsed(1));
  // setText drops the cursor placed at 1, so the next key is appended: "7772", not "7277".
  on([this] { pad->controller().setText("777"); });
  tap('2');
  EXPECT_EQ(text(), "7772");
}

TEST_F(Pad, AppendOnlyRefusesDeletionsAndCursorMovesAndFiltersLetters) {
  make(false);
  EXPECT_FALSE(on([this] { return pad->editable(); }));
  tap('1');
  tap('2');
  tap('3');
  EXPECT_EQ(text(), "123");
  struct Case {
    const char* name;
    std::string text;
    TextSelection selection;
    std::string expected;
  };
  // The cases build on each other, as the field is not reset between them: two refused edits leave
  // "123", then "1234" is accepted, then "1234#". Changing their order changes the expected texts.
  const Case cases[] = {
      {"deletion", "12", {2, 2}, "123"},
      {"insertion before the end", "1293", {3, 3}, "123"},
      {"appended", "1234", {4, 4}, "1234"},
      {"letters dropped", "1234ab#", {7, 7}, "1234#"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    on([this, c] { pad->userEdit(c.text, c.selection); });
    EXPECT_EQ(text(), c.expected);
  }
  // 5 is the length of "1234#", the only place where an append-only field lets the cursor stand.
  on([this] { pad->userSelect(TextSelection::collapsed(1)); });
  EXPECT_EQ(selection(), TextSelection::collapsed(5)) << "the cursor stays at the end";
  // A key never lands in the middle either.
  setValue("1234#", TextSelection::collapsed(2));
  EXPECT_EQ(selection(), TextSelection::collapsed(5));
}

TEST_F(Pad, TypedInputIsFilteredAndTheCursorFollows) {
  make();
  // The cursor stood after five typed characters; the two dropped ones, "a" and "-", lay before
  // it, so it moves from 5 to 3.
  on([this] { pad->userEdit("1a2-3", TextSelection::collapsed(5)); });
  EXPECT_EQ(text(), "123");
  EXPECT_EQ(selection(), TextSelection::collapsed(3));
  // Going from "123" to "13" is a deletion inside the text, which the append-only mode would
  // refuse.
  on([this] { pad->userEdit("13", TextSelection::collapsed(1)); });
  EXPECT_EQ(text(), "13") << "an editable field takes deletions";
  EXPECT_FALSE(changes.empty());
  EXPECT_EQ(on([this] { return changes.back(); }), "13") << "each change reaches the change callback";
}

TEST_F(Pad, PasteProposal) {
  make();
  struct Case {
    const char* name;
    std::optional<std::string> clip;
    std::optional<std::string> error;
    std::string expected;
    bool toast;
    bool warning;
  };
  const std::string fifty(50, '1');
  // Accepted text lands between the 1 and the 2 without its outer spaces but with its separators.
  // Fifty characters are still taken and 51 are refused with a toast. An empty clipboard stays
  // silent, and a failed read only logs a warning.
  const Case cases[] = {
      {"number with separators", " +49 (30) 1234-56 ", std::nullopt, "1+49 (30) 1234-562", false, false},
      {"sip address", "sip:alice@example.com", std::nullopt, "12", true, false},
      {"51 characters", fifty + "1", std::nullopt, "12", true, false},
      {"50 characters", fifty, std::nullopt, "1" + fifty + "2", false, false},
      {"line feed", "123\n456", std::nullopt, "12", true, false},
      {"empty", "", std::nullopt, "12", false, false},
      {"read error", std::nullopt, "no owner", "12", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from "12" with the cursor in the middle, so an unchanged "12" means
    // that nothing was pasted.
    setValue("12", TextSelection::collapsed(1));
    clipboard->set(c.clip, c.error);
    on([this] {
      // Cleared in the same job as the paste, so the toasts read later belong to this case alone.
      context->toasts.clear();
      pad->pasteShortcut();
    });
    EXPECT_EQ(text(), c.expected);
    auto toasts = on([this] { return context->toasts; });
    if (c.toast) {
      EXPECT_EQ(toasts, std::vector<std::string>{S::current().clipBoardInvalide()});
    } else {
      EXPECT_TRUE(toasts.empty());
    }
    // Log lines pile up over the whole test, so the read error has to stay the last case: any case
    // after it would find its warning too.
    EXPECT_EQ(loggedStart(logging::Level::WARNING, "failed to fetch clipboard data: no owner"), c.warning);
    // The banner closes after its 4 s; the same text may show again.
    advance(4000ms, 1000ms);
  }
}

TEST_F(Pad, AppendOnlyIgnoresPasteAndEscapeWithoutDismissDoesNothing) {
  make(false);
  clipboard->set("123");
  on([this] { pad->pasteShortcut(); });
  EXPECT_EQ(text(), "");
  // No read at all: the paste is turned down before the clipboard is asked, not after.
  EXPECT_EQ(clipboard->reads, 0);
  // make(false) sets no onDismiss, so escape has no callback to run; the key and the dial that
  // follow show that the pad still works.
  on([this] { pad->escape(); });
  tap('7');
  on([this] { pad->dial(); });
  EXPECT_EQ(on([this] { return dialled; }), std::vector<std::string>{"7"});
}

TEST_F(Pad, EscapeDismissesWithTheText) {
  make(true, true);
  tap('4');
  on([this] { pad->escape(); });
  EXPECT_EQ(on([this] { return dismissed; }), std::vector<std::string>{"4"});
}

TEST_F(Pad, ClipboardWatchFollowsChangeNoticesAndFocus) {
  // Set before make(), so that the check made when the pad is built already finds text.
  clipboard->set("12");
  make();
  EXPECT_TRUE(on([this] { return pad->clipboardHasText(); }));
  clipboard->set(std::nullopt);
  // Scripting a new answer tells the pad nothing; the notice is what makes it ask again.
  on([] { ClipboardNotifySingleton::instance().notifyClipboardChanged(); });
  settle();
  EXPECT_FALSE(on([this] { return pad->clipboardHasText(); }));
  clipboard->set("x");
  // No change notice is sent here, so only the gained focus can have caused the new check.
  on([] { AppState::instance().setHasFocus(true); });
  settle();
  EXPECT_TRUE(on([this] { return pad->clipboardHasText(); })) << "the window gained focus";
  // The last answer was true, so a false now shows that a failed check overwrites the old state
  // and does not keep it.
  clipboard->set(std::nullopt, "busy");
  on([] { ClipboardNotifySingleton::instance().notifyClipboardChanged(); });
  settle();
  EXPECT_FALSE(on([this] { return pad->clipboardHasText(); })) << "a failure counts as no text";
  EXPECT_TRUE(loggedStart(logging::Level::WARNING, "failed to check clipboard data: busy"));
  // The pad stops listening when it goes.
  EXPECT_TRUE(on([] { return ClipboardNotifySingleton::instance().hasListeners(); }));
  // The notifier is a singleton that outlives the pad, so a listener left behind would call into a
  // destroyed object. The check just before proves that there was one to remove.
  on([this] { pad.reset(); });
  EXPECT_FALSE(on([] { return ClipboardNotifySingleton::instance().hasListeners(); }));
}

TEST(DialpadSizes, HeightShareOfTheScreen) {
  struct Case {
    double screen, insets;
    bool dtmf;
    double expected;
  };
  // The values fit a fixed 56 taken off first: 410 leaves 354, used in full, while 420 leaves 364,
  // of which only 0.55 is used. With insets of 44 and dtmf, 1000 - 56 - 44 = 900 gives half, 450.
  // A screen of 50 gives -6, so the result is not held at zero.
  const Case cases[] = {
      {400, 0, false, 344}, {1000, 0, false, 0.55 * 944}, {1000, 44, true, 450}, {420, 0, false, 0.55 * 364},
      {410, 0, false, 354}, {50, 0, false, -6},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(calcDialpadHeight(c.screen, c.insets, c.dtmf), c.expected) << c.screen;
  }
}

TEST(DialpadSizes, KeysFitTheRowsAndColumns) {
  // Text of n characters: 0.6 × font wide per character, font × factor high.
  MeasureText measure = [](const std::string& t, double font, double factor) {
    // Linear in the font size, so sizes can be worked out by hand without a font engine: one digit
    // at 53.2 is 31.92 wide.
    return TextSize{0.6 * font * static_cast<double>(t.size()), font * factor};
  };
  // 400 high: rows of 76; 300 wide: columns of 100; key 76; digits 53.2,
  // letters 19 → stacked 42.56 + 19 fits; "WXYZ" 45.6 + 2 fits in 80.
  auto k = computeKeySizing(400.0, std::nullopt, std::nullopt, 300.0, 800, measure);
  EXPECT_DOUBLE_EQ(k.rowHeight, 76);
  EXPECT_DOUBLE_EQ(k.columnWidth, 100);
  EXPECT_DOUBLE_EQ(k.digitFont, 0.7 * 76);
  EXPECT_DOUBLE_EQ(k.letterFont, 0.25 * 76);
  EXPECT_TRUE(k.rowsShareHeight);
  // Unbounded: the given height less the input area; narrow columns shrink
  // the fonts to the column less 20.
  k = computeKeySizing(std::nullopt, 600.0, 100.0, 90.0, 800, measure);
  EXPECT_DOUBLE_EQ(k.rowHeight, 101);
  EXPECT_DOUBLE_EQ(k.columnWidth, 30);
  EXPECT_FALSE(k.rowsShareHeight);
  // The wider of the two texts sets the scale: a column of 30 less 20 leaves exactly 10 for it,
  // and the other may be narrower.
  EXPECT_DOUBLE_EQ(std::max(k.digitWidth, k.lettersWidth), 10);
  // Tall text: digit and letters do not fit the row, both fonts scale to it.
  MeasureText tall = [](const std::string& t, double font, double factor) {
    // Twice the height of the first measure, so that here the row height and not the column width
    // is the limit.
    return TextSize{0.6 * font * static_cast<double>(t.size()), 2 * font * factor};
  };
  k = computeKeySizing(200.0, std::nullopt, std::nullopt, 1500.0, 800, tall);
  // Three columns share the capped 500, so 1500 of width gives about 166.7 each and not 500.
  EXPECT_DOUBLE_EQ(k.columnWidth, 500.0 / 3) << "at most 500 wide";
  // The digit line counts with its factor 0.8 and the letters with 1, and together they fill the
  // row exactly. The scaling leaves rounding errors, hence EXPECT_NEAR.
  EXPECT_NEAR(2 * k.digitFont * 0.8 + 2 * k.letterFont, k.rowHeight, 1e-9);
  EXPECT_NEAR(k.digitFont / k.letterFont, 0.7 / 0.25, 1e-9);
  // No height at all.
  k = computeKeySizing(std::nullopt, 50.0, 80.0, 300.0, 800, measure);
  // 50 less an input area of 80 would be negative; the row height and the font stop at 0.
  EXPECT_EQ(k.rowHeight, 0);
  EXPECT_EQ(k.digitFont, 0);
}

TEST(DialpadSizes, KeyFontsNeverGoBelowTheReadableMinimum) {
  struct Case {
    double digit, letters, expectedDigit, expectedLetters;
  };
  // Each font is raised by itself: {12, 11} lifts the digit to its minimum but leaves the letters
  // at 11, so the ratio between the two is not kept.
  const Case cases[] = {
      {3.2, 1.1, kMinDigitFont, kMinLetterFont},  // a 600 px window's share
      {30, 6, 30, kMinLetterFont},
      {12, 11, kMinDigitFont, 11},
      {40, 14, 40, 14},
      {0, 0, kMinDigitFont, kMinLetterFont},  // no room at all
  };
  for (const auto& c : cases) {
    KeySizing k;
    k.digitFont = c.digit;
    k.letterFont = c.letters;
    // The widths start as 1 and 2 times their font, so the same multiples must hold after a font
    // is raised.
    k.digitWidth = c.digit;
    k.lettersWidth = 2 * c.letters;
    KeySizing r = readableKeySizing(k);
    EXPECT_DOUBLE_EQ(r.digitFont, c.expectedDigit) << c.digit;
    EXPECT_DOUBLE_EQ(r.letterFont, c.expectedLetters) << c.letters;
    // A font of 0 has no ratio by which a width could grow, so the width is left unchecked there.
    if (c.digit > 0) {
      EXPECT_DOUBLE_EQ(r.digitWidth, c.expectedDigit) << "the width follows the font";
    }
    if (c.letters > 0) {
      EXPECT_DOUBLE_EQ(r.lettersWidth, 2 * c.expectedLetters);
    }
  }
}

TEST(DialpadSizes, CursorScrollKeepsFifteenPixels) {
  struct Case {
    double width, offset, visible, max;
    std::optional<double> expected;
  };
  // The margin counts on both sides. A cursor at 295 in a view of 300 needs 295 + 15 - 300 = 10;
  // one at 50 with offset 60 needs 50 - 15 = 35. The target stays in range: 10 - 15 becomes 0, and
  // 900 + 15 - 300 = 615 becomes the maximum 500. Without a value the cursor is already inside the
  // margins.
  const Case cases[] = {
      {100, 0, 300, 500, std::nullopt},  {295, 0, 300, 500, 10.0}, {50, 60, 300, 500, 35.0},
      {10, 60, 300, 500, 0.0},           {900, 0, 300, 500, 500.0}, {200, 100, 300, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cursorScrollTarget(c.width, c.offset, c.visible, c.max), c.expected) << c.width << " " << c.offset;
  }
}

}  // namespace
