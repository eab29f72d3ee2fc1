// The shared elements' models without GTK, on a worker and the virtual
// clock: dialogs through the navigator, the tab title's checks, colours and
// sizes, toasts and the banner queue, the overflow text's steps.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "recording_context.h"
#include "ui/elements/audio_workbar.h"
#include "ui/elements/helper.h"
#include "ui/elements/overflow_text.h"
#include "ui/elements/toast.h"
#include "ui/elements/working_bar.h"
#include "media/media_player.h"
#include "temp_home.h"
#include "wav_files.h"
#include "ui/navigator.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

using namespace elements;

// Exercises the models behind dialogs, tab titles, toasts, overflowing text and the working bar,
// with no widgets involved. Tests with state put a whole scenario in one job on a ScopedWorker, or
// split it into jobs when time has to pass in between. Dialogs and toasts go through a Navigator
// held by Frame, whose lists the tests read in place of a screen. Toasts run on the virtual clock,
// and settle lets the worker catch up after the clock is moved. The working bar's test uses a real
// player, so it polls in real time.
void settle(const std::shared_ptr<rt::Worker>& worker) {
  runOn(worker, [] {});
  // A job that ran before the first empty one may have posted another; the second round waits for
  // that one as well.
  runOn(worker, [] {});
}

// Log lines of the worker as "<logger> <LEVEL> <message>".
struct LogLines {
  std::vector<std::string> lines;
  // Has to run on the worker whose lines are wanted, and before the calls to be observed. The sink
  // refers to this object, so remove() must be called on the same worker before the object goes
  // out of scope.
  void install() {
    logging::setWorkerLevel(logging::Level::ALL);
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
      lines.push_back(r.loggerName + " " + logging::levelName(r.level) + " " + r.message);
    });
  }
  static void remove() { logging::setWorkerRecordSink(nullptr); }
};

// The context refers to the navigator, so nav is declared first: it is built before the context
// and destroyed after it.
struct Frame {
  Navigator nav;
  NavigatorContext context{nav};
};

TEST(Dialogs, ConfirmationGivesTrueOnlyForConfirm) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Frame f;
    // Confirm, Cancel, a click beside / Escape.
    std::vector<std::optional<bool>> results(3);
    for (int round = 0; round < 3; round++) {
      auto task = showConfirmationDialog(f.context, "Delete", "Really?");
      ASSERT_EQ(f.nav.dialogs().size(), 1u);
      // A reference into the navigator's list, valid while the dialog is open; it is not used
      // after the answer takes the dialog out.
      const DialogRequest& shown = f.nav.dialogs().back().request;
      EXPECT_EQ(shown.title, "Delete");
      EXPECT_EQ(shown.text, "Really?");
      EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Cancel", "Confirm"}));
      EXPECT_TRUE(shown.dismissible);
      // Copied before answering, because the entry it comes from is removed by the answer.
      int id = f.nav.dialogs().back().id;
      // The numbers are positions in the buttons' list: 1 is "Confirm" and 0 is "Cancel". Round 2
      // dismisses instead, which has to come out as false and not as an empty result.
      if (round == 0) f.nav.answerDialog(id, 1);
      if (round == 1) f.nav.answerDialog(id, 0);
      if (round == 2) {
        EXPECT_TRUE(f.nav.dismissDialog());
      }
      // The task is finished as soon as the answer call returns, with no further turn of the
      // worker in between.
      ASSERT_TRUE(task.isDone());
      results[static_cast<std::size_t>(round)] = task.result();
      EXPECT_TRUE(f.nav.dialogs().empty());
    }
    EXPECT_EQ(results, (std::vector<std::optional<bool>>{true, false, false}));
  });
}

TEST(Dialogs, ANonDismissibleDialogStaysOnADismissal) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Frame f;
    // The outer optional tells whether the callback ran, the inner one which button was chosen, so
    // a dismissal passed on by mistake would be seen here.
    std::optional<std::optional<int>> answer;
    DialogRequest exit{"Exit", "Quit?", {"No", "Yes"}, [&](std::optional<int> a) { answer = a; }};
    exit.dismissible = false;
    // The request is moved into the navigator and must not be used afterwards.
    f.nav.showDialog(std::move(exit));
    EXPECT_FALSE(f.nav.dismissDialog());
    EXPECT_EQ(f.nav.dialogs().size(), 1u);
    EXPECT_FALSE(answer.has_value());
  });
}

TEST(Dialogs, TextDialogGivesTheTextEmptyTextOrNone) {
  ScopedWorker w("main");
  runOn(*w, [] {
    Frame f;
    struct Case {
      std::string typed;
      std::optional<int> button;  // none: dismissed
      std::optional<std::string> expected;
    };
    // Confirming an empty field gives an empty string, while Cancel and a dismissal give no value
    // even if something was typed, so callers can tell "cleared" from "left alone".
    std::vector<Case> cases = {{"", 1, ""}, {"note", 1, "note"}, {"note", 0, std::nullopt},
                               {"note", std::nullopt, std::nullopt}};
    for (const auto& c : cases) {
      auto task = showTxtEditDialog(f.context, "Name");
      ASSERT_EQ(f.nav.dialogs().size(), 1u);
      const DialogRequest& shown = f.nav.dialogs().back().request;
      ASSERT_TRUE(shown.field);
      EXPECT_EQ(shown.field->hint, "Name");
      EXPECT_EQ(shown.field->submitButton, 1) << "Enter submits like Confirm";
      // Writes the text where the dialog's entry would put it; the task reads it from the shared
      // field when the answer comes.
      shown.field->text = c.typed;
      if (c.button) {
        f.nav.answerDialog(f.nav.dialogs().back().id, *c.button);
      } else {
        f.nav.dismissDialog();
      }
      ASSERT_TRUE(task.isDone());
      EXPECT_EQ(task.result(), c.expected) << c.typed;
    }
  });
}

TEST(TabTitle, AnIndexOutsideTheTitlesGoesToZeroWithTheInfoLine) {
  ScopedWorker w("main");
  runOn(*w, [] {
    LogLines log;
    log.install();
    // Three tabs with index 5, so the index is out of range from the start. The check returns 0
    // and also corrects the controller, which would otherwise keep pointing past the titles.
    TabController controller(3, 5);
    EXPECT_EQ(checkedTitleIndex(controller, 3), 0);
    EXPECT_EQ(controller.index(), 0);
    TabController negative(3, -1);
    EXPECT_EQ(checkedTitleIndex(negative, 3), 0);
    TabController fine(3, 2);
    EXPECT_EQ(checkedTitleIndex(fine, 3), 2);
    LogLines::remove();
    // Two lines for three checks: the valid index 2 passes without logging.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"Helper INFO no tabTitle with index 5",
                                                   "Helper INFO no tabTitle with index -1"}));
  });
}

TEST(TabTitle, EntriesSwitchTheTabThenCallBack) {
  ScopedWorker w("main");
  runOn(*w, [] {
    // Without given entries the titles are numbered from 0, so "Outgoing" gets the value 2.
    // Entries that are given win over the titles, as the second call shows.
    auto made = titleEntries({}, {"All", "Missed", "Outgoing"});
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[2].value, 2);
    EXPECT_EQ(made[2].label, "Outgoing");
    std::vector<TabEntry> given = {{1, "B"}, {std::nullopt, "-"}};
    EXPECT_EQ(titleEntries(given, {"a", "b"}).size(), 2u);

    TabController controller(3);
    std::vector<int> seen;
    // The callback reads the index itself, so seeing 2 proves that the tab was switched before the
    // call. The second choice has no value and must neither switch nor call back, or -1 would be
    // in the list.
    chooseTabEntry(controller, made[2], [&] { seen.push_back(controller.index()); });
    chooseTabEntry(controller, given[1], [&] { seen.push_back(-1); });
    EXPECT_EQ(seen, std::vector<int>{2}) << "switched before the callback; an entry without value does nothing";

    TextStyle style = getComboBoxTabsTextStyle();
    EXPECT_EQ(style.color, Calors::current().scheme().primary);
    EXPECT_EQ(style.fontSize, 24);
    EXPECT_EQ(style.fontWeight, 400);
    EXPECT_EQ(style.lineHeight, 2.0);
  });
}

TEST(Helpers, FeatureStateColours) {
  const ColorScheme& scheme = Calors::current().scheme();
  struct Case {
    FeatureState state;
    Color colour;
  };
  // Turning on and turning off share one colour, as do on and fixedOn, so the colour alone does
  // not tell those states apart.
  std::vector<Case> cases = {{FeatureState::off, scheme.secondary},
                             {FeatureState::unknown, scheme.secondary.withAlpha(0.5)},
                             {FeatureState::turningOn, Color{0xFFF9A825}},
                             {FeatureState::turningOff, Color{0xFFF9A825}},
                             {FeatureState::on, Color{0xFFF44336}},
                             {FeatureState::fixedOn, Color{0xFFF44336}}};
  for (const auto& c : cases) EXPECT_EQ(FeatureStateColor::getColor(c.state), c.colour) << static_cast<int>(c.state);
  // Half of 255 is 127.5, which is rounded up to 128 and not cut to 127.
  EXPECT_EQ(FeatureStateColor::getColor(FeatureState::unknown).alpha(), 128);
}

TEST(Helpers, WidgetSizeLeavesTheSidebarFromSixHundredOn) {
  // From a width of 600 on, 250 is taken off: 600 gives 350 and 1000 gives 750, while 599 stays
  // whole. The result therefore drops at the limit, and the height is left alone.
  EXPECT_EQ(getWidgetSize(Size{599, 400}), (Size{599, 400}));
  EXPECT_EQ(getWidgetSize(Size{600, 400}), (Size{350, 400}));
  EXPECT_EQ(getWidgetSize(Size{1000, 10}), (Size{750, 10}));
}

// Toasts through the frame's navigator on the virtual clock.
class ToastTest : public testing::Test {
 protected:
  // Declared first and so destroyed last: the frame and the worker are gone before the clock is.
  VirtualClockScope time;
  ScopedWorker w{"main"};
  std::shared_ptr<Frame> frame = runOn(*w, [] { return std::make_shared<Frame>(); });

  // Releases the frame on the worker that made it, which has to happen here while the worker
  // member still exists.
  ~ToastTest() override {
    runOn(*w, [this] { frame.reset(); });
  }
  // Copies the texts in a job on the worker, so the test's thread does not read the navigator's
  // list while it changes.
  std::vector<std::string> shown() {
    return runOn(*w, [this] {
      std::vector<std::string> out;
      for (const auto& t : frame->nav.toasts()) out.push_back(t.text);
      return out;
    });
  }
  void toast(const std::string& text, int seconds = 4) {
    runOn(*w, [&] { makeToast(&frame->context, text, seconds); });
  }
  // Closing one banner and showing the next can take more than one job, so the worker is settled
  // before the caller looks.
  void advance(int ms) {
    time.clock->advance(std::chrono::milliseconds(ms));
    settle(*w);
  }
};

TEST_F(ToastTest, TheSameTextTwiceShowsOneBannerAndAgainAfterItClosed) {
  toast("Saved");
  toast("Saved");
  EXPECT_EQ(shown(), std::vector<std::string>{"Saved"});
  advance(4000);
  EXPECT_TRUE(shown().empty());
  // Had the second "Saved" been queued, it would be on show during this further second.
  advance(1000);
  EXPECT_TRUE(shown().empty()) << "the second request was not queued";
  EXPECT_TRUE(runOn(*w, [] { return pendingToastBanners().empty(); }));
  toast("Saved");
  EXPECT_EQ(shown(), std::vector<std::string>{"Saved"});
  // Lets the last banner run out, so none is still on show when the frame is released.
  advance(4000);
}

TEST_F(ToastTest, TenSecondsKeepTheBannerTenSeconds) {
  toast("Long", 10);
  // One millisecond short of the requested ten seconds, and well past the default of four.
  advance(9999);
  EXPECT_EQ(shown(), std::vector<std::string>{"Long"});
  advance(1);
  EXPECT_TRUE(shown().empty());
}

// The banners follow each other on the clock: "one" until 4 s, "two" with its own 2 s until 6 s
// and "three" until 10 s. The second "two", asked for at 6 s, then shows until 14 s.
TEST_F(ToastTest, BannersShowOneAtATimeInRequestOrder) {
  toast("one");
  toast("two", 2);
  toast("three");
  EXPECT_EQ(shown(), std::vector<std::string>{"one"});
  advance(4000);
  EXPECT_EQ(shown(), std::vector<std::string>{"two"});
  advance(2000);
  EXPECT_EQ(shown(), std::vector<std::string>{"three"});
  toast("two");
  advance(4000);
  EXPECT_EQ(shown(), std::vector<std::string>{"two"}) << "a text may come again once its banner closed";
  advance(4000);
  EXPECT_TRUE(shown().empty());
}

TEST(Toast, WithoutAContextOrAViewTheToastIsDroppedWithTheFinestLine) {
  ScopedWorker w("main");
  runOn(*w, [] {
    LogLines log;
    log.install();
    RecordingContext gone;
    // The context still exists but its view is gone, which has to be treated like having no
    // context at all.
    gone.isMounted = false;
    makeToast(nullptr, "a");
    makeToast(&gone, "b");
    LogLines::remove();
    EXPECT_TRUE(gone.toasts.empty());
    // Dropped means not kept either: a toast left in the queue could appear later on another view.
    EXPECT_TRUE(pendingToastBanners().empty());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"toast FINEST not toasting a, invalid context",
                                                   "toast FINEST not toasting b, invalid context"}));
  });
}

TEST(OverflowTextModel, AlternativesInOrderThenOverflowAtEachLayout) {
  int overflows = 0;
  // The whole text comes first, then the two alternatives in order; the callback is for the case
  // where even the last one does not fit.
  OverflowTextModel text("the whole text", {"shorter", "short"}, 1, [&] { overflows++; });
  EXPECT_EQ(text.shown(), "the whole text");
  EXPECT_FALSE(text.overflows());
  EXPECT_FALSE(text.laidOut(false));
  // laidOut is told whether the text overflowed and returns whether a step now waits for
  // afterFrame. The text is not changed during the layout itself, as that would call for another
  // layout in the middle of one.
  EXPECT_TRUE(text.laidOut(true));
  EXPECT_EQ(text.shown(), "the whole text") << "changes only after the frame";
  EXPECT_TRUE(text.afterFrame());
  EXPECT_EQ(text.shown(), "shorter");
  EXPECT_EQ(text.overflows(), 0);
  text.laidOut(true);
  text.afterFrame();
  EXPECT_EQ(text.shown(), "short");
  EXPECT_EQ(overflows, 0);
  // No alternative is left, so "short" stays, the callback runs instead, and afterFrame returns
  // false because the shown text did not change.
  text.laidOut(true);
  EXPECT_FALSE(text.afterFrame());
  EXPECT_EQ(overflows, 1);
  text.laidOut(true);
  text.afterFrame();
  EXPECT_EQ(overflows, 2) << "again at each further overflowing layout";
  EXPECT_FALSE(text.afterFrame()) << "nothing waits";
  // A new text starts again from its full form and does not stay at the alternative reached
  // before.
  text.setText("new");
  EXPECT_EQ(text.shown(), "new");
  EXPECT_EQ(text.overflows(), 3);
}

TEST(WorkingBarModel, DurationsShowHoursFromOneHourOn) {
  using std::chrono::seconds;
  struct Case {
    long long seconds;
    const char* text;
  };
  // 3723 s are 1 h, 2 min and 3 s, shown as "1:02:03". The hour has no leading zero and appears
  // from 3600 on, so 3599 is still "59:59".
  for (const auto& c : std::vector<Case>{{0, "00:00"},
                                         {75, "01:15"},
                                         {3599, "59:59"},
                                         {3600, "1:00:00"},
                                         {3605, "1:00:05"},
                                         {3723, "1:02:03"},
                                         {36000 + 61, "10:01:01"}}) {
    EXPECT_EQ(formatDuration(seconds(c.seconds)), c.text) << c.seconds;
  }
  // 75.999 s stays at "01:15"; rounding would show a second that has not been reached yet.
  EXPECT_EQ(formatDuration(std::chrono::milliseconds(75999)), "01:15") << "whole seconds, cut";
}

TEST(WorkingBarModel, SpeedStepsNormalMiddleHighAndBack) {
  PlaySpeed speed = PlaySpeed::normal;
  std::vector<std::pair<std::string, double>> seen;
  // Three presses go once round the cycle, so the last one has to be back at the normal rate of
  // 1.0.
  for (int press = 0; press < 3; press++) {
    speed = nextPlaySpeed(speed);
    seen.emplace_back(playSpeedInfo(speed).label, playSpeedInfo(speed).rate);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"1.5", 1.5}, {"2.0", 2.0}, {"1.0", 1.0}}));
}

TEST(WorkingBarModel, FollowsARealPlayerAndSeeksInWholeSeconds) {
  TempDir dir;
  auto wav = dir.path() / "long.wav";
  // The tone lasts 75000 ms, which is where the slider's maximum of 75 comes from.
  wavtest::writeTone(wav, 75000);
  ScopedWorker w("main");
  // The model refers to the player, so the player is declared first and would outlive the model on
  // any early exit.
  struct Bar {
    std::unique_ptr<media::MediaPlayer> player;
    std::unique_ptr<WorkingBarModel> model;
    int redraws = 0;
  };
  auto bar = std::make_shared<Bar>();
  awaitOn(*w, [bar, wav] {
    // With no audio output the player needs no sound device, so the test can run on a machine
    // without one.
    bar->player = media::MediaPlayer::create(wav.string(), {media::AudioOutput::none()});
    return bar->player->initialize();
  });
  runOn(*w, [bar] {
    bar->model = std::make_unique<WorkingBarModel>(*bar->player);
    // The address of bar is the key for removing the listener later. The callback holds a plain
    // pointer, because a shared one inside the model would keep bar alive through itself.
    bar->model->registerVoid({bar.get()}, [b = bar.get()] { b->redraws++; });
    EXPECT_EQ(bar->model->sliderMax(), 75);
    EXPECT_EQ(bar->model->sliderValue(), 0);
    EXPECT_EQ(bar->model->elapsedText(), "00:00");
    // 74.9 is cut to 74 s, hence "01:14". The text changes at once, before the player has reported
    // its new position.
    bar->model->seek(74.9);
    EXPECT_EQ(bar->model->elapsedText(), "01:14") << "cut to whole seconds, shown at once";
  });
  // The player moves in its own real time, so its position is polled; 73900 ms leaves 100 ms of
  // room below the 74 s asked for.
  ASSERT_TRUE(waitUntil([&] {
    return runOn(*w, [bar] { return bar->player->position() >= std::chrono::milliseconds(73900); });
  }));
  runOn(*w, [bar] {
    bar->model->seek(75);
    EXPECT_EQ(bar->model->elapsedText(), "01:15");
    EXPECT_EQ(bar->model->sliderValue(), 75);
    // One press from the normal speed gives 1.5, and the rate is read from the player to show that
    // it was passed on.
    bar->model->pressSpeed();
    EXPECT_EQ(bar->player->playbackRate(), 1.5);
    EXPECT_GT(bar->redraws, 0);
    // The order matters: the redraw callback goes first, then the model that listens to the
    // player, and the player last, since the model refers to it.
    bar->model->deregister({bar.get()});
    bar->model.reset();
    EXPECT_FALSE(bar->player->hasListeners()) << "the bar's listener goes with it";
    bar->player->dispose();
    bar->player.reset();
  });
}

}  // namespace
