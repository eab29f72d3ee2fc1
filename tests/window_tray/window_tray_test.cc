// The window's logic on a headless window (sizes, visibility, focus, the
// close decision, the front), the exit road with a recorded process end,
// the overlay on the real frame and picture-in-picture.
#include <gtest/gtest.h>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/exit_dialog.h"
#include "channel/app_channel.h"
#include "app/my_app_events.h"
#include "config/general_settings.h"
#include "config/live_config.h"
#include "desktop/desktop_autostart.h"
#include "desktop/desktop_window.h"
#include "desktop/pip_handler.h"
#include "desktop/shell_window.h"
#include "desktop/tray_icon.h"
#include "command_output.h"
#include "desktop/window_facility.h"
#include "helper/app_state.h"
#include "helper/preferences.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "recording_context.h"
#include "runtime/async.h"
#include "temp_home.h"
#include "ui/overlay_helper.h"
#include "ui_harness.h"
#include "views/root_frame.h"

namespace {

using desktop::HeadlessWindow;
using desktop::WindowSize;

// Keeps the log records of one test for its checks. The sink holds this object's address, so it
// must stay where it was built. The destructor removes the sink altogether instead of putting back
// an earlier one, so only one capture can work at a time.
struct LogCapture {
  LogCapture() {
    // The lowest level has to be open, since some checks look for lines as fine as FINER, such as
    // the one for "maximize".
    logging::setWorkerLevel(logging::Level::FINEST);
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { records.push_back(r); });
  }
  ~LogCapture() { logging::setWorkerRecordSink(nullptr); }
  // Counts the records whose logger and message both match exactly. A longer message that merely
  // begins with the same words is not counted.
  int count(const std::string& logger, const std::string& message) const {
    int n = 0;
    for (const auto& r : records) n += r.loggerName == logger && r.message == message;
    return n;
  }
  std::vector<logging::LogRecord> records;
};

// A headless window installed as the main worker's for one test.
struct WindowScope {
  WindowScope() {
    window = std::make_shared<HeadlessWindow>();
    desktop::setWindowFacility(window);
  }
  // Clears the facility instead of restoring the one before. Where scopes are nested in one test,
  // the window built last is the one in use, and the earlier ones can still be inspected through
  // their own pointers.
  ~WindowScope() { desktop::setWindowFacility(nullptr); }
  std::shared_ptr<HeadlessWindow> window;
};

// The exit road's process end, recorded.
struct ExitScope {
  ExitScope() {
    // The flag is static and outlives a test, so it is reset on both ends: a dialog left open by
    // one test would otherwise count as open in the next.
    ExitDialog::exitDialogOpen = false;
    // The recorded end returns to its caller, unlike a real process end, so code after it goes on
    // running and the count can pass one.
    exitProcessHook() = [this] { exits++; };
  }
  ~ExitScope() {
    exitProcessHook() = nullptr;
    exitSipActiveHook() = nullptr;
    ExitDialog::exitDialogOpen = false;
  }
  int exits = 0;
};

// The third setting has three states: std::nullopt stands for a setting that is absent, which is
// delivered differently from an explicit false.
GeneralSettings general(bool exitToTray = false, bool startHidden = false, std::optional<bool> onTop = false) {
  GeneralSettings g;
  g.exitToTray = exitToTray;
  g.startHidden = startHidden;
  g.appAlwaysOnTop = onTop;
  return g;
}

TEST(ExitNow, EndsWithStatusZeroWithoutStaticDestructorsUnderRunningThreads) {
  // The threadsafe style runs the test binary again for the child process, so the child starts its
  // own thread instead of being forked from a process that may already have some.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread is static and still joinable. If static destructors ran, std::terminate would abort
  // the child and it would end by a signal, not with status 0. The empty pattern puts no demand on
  // the error output.
  EXPECT_EXIT(
      {
        // Its destructor would end the process with std::terminate.
        static std::thread sleeper([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        exitNow();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ShowAndFocus, PushesToFrontFor100MsUnlessAlreadyOnTop) {
  UI_HARNESS(ui);
  WindowScope scope;
  LogCapture log;
  auto& w = *scope.window;
  w.show();
  w.minimize();
  // The first part runs before the call returns, so the checks right below see the window on top,
  // focused and restored while the returned task is still open.
  auto front = desktop::showAndFocusWindow();
  EXPECT_TRUE(w.isAlwaysOnTop()) << "on top while the 100 ms run";
  EXPECT_TRUE(w.isFocused());
  EXPECT_FALSE(w.isMinimized());
  ASSERT_TRUE(ui.waitFor([&] { return front.isDone(); }));
  EXPECT_FALSE(w.isAlwaysOnTop());
  // The history proves that the push was a single pair, on and then off, which the end state alone
  // could not show.
  EXPECT_EQ(w.aboveHistory, (std::vector<bool>{true, false}));
  EXPECT_EQ(log.count("DesktopWindow", "showAndFocusWindow: push app to front"), 1);

  // The user's own always-on-top stays.
  w.setAlwaysOnTop(true);
  // Hidden with always-on-top set: the window has to come back, but the end of a push must not
  // clear a flag that the push did not set.
  w.hide();
  auto again = desktop::popupFromHidden();
  ASSERT_TRUE(ui.waitFor([&] { return again.isDone(); }));
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isAlwaysOnTop());
  EXPECT_EQ(log.count("DesktopWindow", "showAndFocusWindow: isAlwaysOnTop"), 1);
  // popupFromHidden takes the same road, so the plain line appears once for each of the two calls.
  // The longer lines with a suffix are not counted here.
  EXPECT_EQ(log.count("DesktopWindow", "showAndFocusWindow"), 2);
}

// The end of the push comes 100 ms later; a real window gone by then (the
// application's end, a test's window) is left alone instead of being used.
TEST(ShowAndFocus, AWindowThatGoesDuringThePushIsLeftAlone) {
  UI_HARNESS(ui);
  // Allocated by hand so that the test can destroy it in the middle of the push, while the
  // facility lives on.
  auto* window = new Gtk::Window();
  auto facility = std::make_shared<desktop::DesktopWindow>(*window);
  desktop::setWindowFacility(facility);
  window->show();
  auto front = desktop::showAndFocusWindow();
  EXPECT_TRUE(facility->isAlwaysOnTop());
  // The task is still waiting for its 100 ms here. Its last step then runs against a facility
  // whose window is gone, and it must still finish.
  delete window;
  ASSERT_TRUE(ui.waitFor([&] { return front.isDone(); }));
  EXPECT_FALSE(facility->isVisible());
  facility->focus();  // nothing left to focus: does nothing
  desktop::setWindowFacility(nullptr);
}

// Walks one stored size through three work areas. The wide one leaves the default alone, the
// 740-pixel one cuts only the height, and the 600-pixel one lowers the minimum as well.
TEST(WindowSize, FirstStartThenStoredSizeAndTheWorkAreaClamp) {
  UI_HARNESS(ui);
  TempHome home;
  WindowScope scope;
  auto& w = *scope.window;
  w.setWorkArea(WindowSize{1920, 1050});
  // The argument says whether to start hidden: false shows and focuses the window, true leaves it
  // out of sight, as the check on the small window at the end confirms.
  auto restoring = restoreWindowSize(false);
  ASSERT_TRUE(restoring.isDone());
  // The default size; the minimum height, 680, leaves a 768-pixel screen
  // room for a title bar and a desktop panel.
  EXPECT_EQ(w.size(), (WindowSize{1280, 720}));
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.isFocused());
  EXPECT_EQ(w.minimumSize(), (WindowSize{400, 680}));

  w.setSize({900, 850});
  // The size saved here, 900x850, is what the two later restores start from, although each of them
  // runs on a new window.
  auto saving = saveWindowSize();
  ASSERT_TRUE(saving.isDone());
  EXPECT_EQ(Preferences::getDouble("windowWidth"), 900.0);
  EXPECT_EQ(Preferences::getDouble("windowHeight"), 850.0);

  // A 768-pixel screen: the window fits the work area, its minimum leaves
  // room for the title bar.
  WindowScope small;
  small.window->setWorkArea(WindowSize{1366, 740});
  auto restoringSmall = restoreWindowSize(true);
  EXPECT_EQ(small.window->minimumSize(), (WindowSize{400, 680}));
  // The stored width of 900 fits into 1366 and stays; the stored height of 850 is cut to 740. The
  // minimum of 680 is below 740 and needs no change.
  EXPECT_EQ(small.window->size(), (WindowSize{900, 740}));
  // A work area lower than the minimum: the minimum follows it.
  WindowScope tiny;
  tiny.window->setWorkArea(WindowSize{800, 600});
  auto restoringTiny = restoreWindowSize(true);
  // 600 is less than the usual minimum height of 680, so the minimum becomes 600. A minimum above
  // the work area would force the window off the screen.
  EXPECT_EQ(tiny.window->minimumSize(), (WindowSize{400, 600}));
  EXPECT_FALSE(small.window->isVisible()) << "start hidden";
}

TEST(WindowSize, SavesOnlyAChangedSize) {
  UI_HARNESS(ui);
  TempHome home;
  WindowScope scope;
  LogCapture log;
  scope.window->setSize({1000, 900});
  auto first = saveWindowSize();
  // The size has not changed since the first save, so this call writes no second log line.
  auto second = saveWindowSize();
  EXPECT_EQ(log.count("main", "saveWindowSize(): Size(1000.0, 900.0)"), 1);
  // Reads the preferences file itself, since the order of the keys cannot be seen through the
  // getters.
  auto text = [] {
    std::ifstream in(Preferences::path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(text.find("windowWidth=1000"), std::string::npos) << text;
  EXPECT_LT(text.find("windowWidth"), text.find("windowHeight"));
}

// Drives MyAppEvents with a headless window, a recorded exit and a temporary home. The order of
// the members matters: events comes last and is destroyed first, while the context and the
// installed window still exist, and the home is there before anything can store a preference.
class MyAppEventsTest : public ::testing::Test {
 protected:
  void deliver(const GeneralSettings& g) { events->onNewConfig(CfgCat::generalSettings, ConfigValue(g)); }
  // Kept apart from the fixture's construction so that a test can first store sizes, set up the
  // window or change whether the context is mounted.
  void make() { events = std::make_unique<MyAppEvents>(context); }

  TempHome home;
  WindowScope scope;
  ExitScope exit;
  RecordingContext context;
  std::unique_ptr<MyAppEvents> events;
};

// The window manager's frame takes its share of the work area: at 800x600
// a minimum of the whole height pushed the frame's bottom off the screen,
// and a call's second row of actions with it. The window, its minimum and a
// stored size all fit inside the frame; a frame that comes (or grows) later
// makes a window that no longer fits fit again.
TEST_F(MyAppEventsTest, TheWindowFitsTheWorkAreaWithItsFrame) {
  UI_HARNESS(ui);
  auto& w = *scope.window;
  w.setWorkArea(WindowSize{800, 600});
  w.setFrameSize(WindowSize{2, 25});
  // The frame takes 25 of the 600 pixels in height, which leaves 575, less than the usual 680. The
  // minimum width of 400 fits into 800 - 2 = 798 and stays.
  EXPECT_EQ(minimumWindowSize(), (WindowSize{400, 575}));
  EXPECT_EQ(restoredWindowSize(), (WindowSize{798, 575})) << "the default 1280x720 inside the frame";

  // Restored before the window manager framed it: the frame fits it then.
  w.setFrameSize(WindowSize{});
  make();
  deliver(general());
  ui.pump();
  // Without a frame the default 1280x720 is cut to the whole work area, 800x600.
  EXPECT_EQ(w.size(), (WindowSize{800, 600}));
  // The change of the frame alone triggers the new fit; no settings are delivered again. The size
  // goes from 800x600 to 798x575.
  w.setFrameSize(WindowSize{2, 25});
  EXPECT_EQ(w.minimumSize(), (WindowSize{400, 575}));
  EXPECT_EQ(w.size(), (WindowSize{798, 575}));
  // A frame that grows (a larger title font) shrinks a window that no
  // longer fits; one that fits stays as the user made it.
  w.setSize({600, 575});
  w.setFrameSize(WindowSize{2, 30});
  EXPECT_EQ(w.minimumSize(), (WindowSize{400, 570}));
  // 600 - 30 leaves 570 for the height. The width of 600 is below 798 and is not touched.
  EXPECT_EQ(w.size(), (WindowSize{600, 570}));
  w.setFrameSize(WindowSize{2, 25});
  // A smaller frame gives 5 pixels back, but the window is not enlarged to use them: fitting only
  // ever shrinks it here.
  EXPECT_EQ(w.size(), (WindowSize{600, 570}));
}

TEST_F(MyAppEventsTest, AlwaysOnTopAtEveryDeliveryRestoreOnce) {
  UI_HARNESS(ui);
  make();
  auto& w = *scope.window;
  // Closing is intercepted as soon as the object exists, before any settings arrive, so that an
  // early close also reaches the close decision.
  EXPECT_TRUE(w.preventClose());
  deliver(general(false, false, true));
  EXPECT_TRUE(w.isAlwaysOnTop());
  EXPECT_TRUE(w.isVisible());
  // Hidden on purpose between the deliveries: a second restore would show the window again, and
  // the last check would notice it.
  w.hide();
  deliver(general(false, false, std::nullopt));
  EXPECT_FALSE(w.isAlwaysOnTop()) << "absent counts as false";
  EXPECT_FALSE(w.isVisible()) << "the size is restored once";
}

TEST_F(MyAppEventsTest, VisibilityAndFocusFollowTheWindow) {
  UI_HARNESS(ui);
  LogCapture log;
  make();
  auto& w = *scope.window;
  deliver(general());
  ui.pump();
  EXPECT_TRUE(LiveConfig::instance().appIsVisible());
  EXPECT_TRUE(AppState::instance().hasFocus());
  // Minimising takes away both visibility and focus, although the window is not hidden.
  w.minimize();
  EXPECT_FALSE(LiveConfig::instance().appIsVisible());
  EXPECT_FALSE(AppState::instance().hasFocus());
  w.restore();
  EXPECT_TRUE(LiveConfig::instance().appIsVisible());
  w.hide();
  EXPECT_FALSE(LiveConfig::instance().appIsVisible());
  w.show();
  EXPECT_TRUE(LiveConfig::instance().appIsVisible());
  // At least one line for each name, because the window may report the same event more than once
  // on the way. The names come from the window's own changes, not from direct calls.
  for (const char* name : {"minimize", "restore", "hide", "show", "focus", "blur"}) {
    EXPECT_GE(log.count("main", std::string("[NotifDiag] onWindowEvent: ") + name), 1) << name;
  }
  // Handed over directly, to check the level of its line: the message is found first and its level
  // compared after.
  events->onWindowEvent("maximize");
  auto it = std::find_if(log.records.begin(), log.records.end(),
                         [](const auto& r) { return r.message == "[NotifDiag] onWindowEvent: maximize"; });
  ASSERT_NE(it, log.records.end());
  EXPECT_EQ(it->level, logging::Level::FINER);
}

// Whether the window can be seen follows the window, not the focus: a
// window manager may leave the focus on a window it minimised, and such a
// window is not in front (its calls are announced).
TEST_F(MyAppEventsTest, AWindowThatCannotBeSeenIsNeverInFront) {
  UI_HARNESS(ui);
  make();
  auto& w = *scope.window;
  std::vector<std::string> seenEvents;
  // Lets only the two names about being seen through, so that focus, resize and other events do
  // not disturb the order compared at the end.
  auto onEvent = [&seenEvents](const std::string& name) {
    if (name == "seen" || name == "unseen") seenEvents.push_back(name);
  };
  // The address of the vector serves as the listener's key, and the same address removes it below.
  w.addListener(&seenEvents, {onEvent, nullptr, nullptr});
  deliver(general());
  ui.pump();
  auto& app = AppState::instance();
  EXPECT_TRUE(w.isSeen());
  EXPECT_TRUE(app.windowSeen());
  EXPECT_TRUE(app.inFront());
  w.minimize();
  // Sent by hand after the minimise to produce the odd state: focused but not seen. inFront must
  // then be false although hasFocus is true.
  events->onWindowEvent("focus");  // the focus left on it
  EXPECT_TRUE(app.hasFocus());
  EXPECT_FALSE(w.isSeen());
  EXPECT_FALSE(app.windowSeen());
  EXPECT_FALSE(app.inFront());
  w.restore();
  EXPECT_TRUE(app.inFront());
  w.hide();
  EXPECT_FALSE(app.inFront());
  w.show();
  w.focus();
  EXPECT_TRUE(app.inFront());
  // One pair comes from minimise and restore, the other from hide and show. The delivery of the
  // settings adds no entry of its own.
  EXPECT_EQ(seenEvents, (std::vector<std::string>{"unseen", "seen", "unseen", "seen"}));
  // The window belongs to the fixture and outlives this vector, so the listener that refers to it
  // has to go first.
  w.removeListener(&seenEvents);
}

TEST_F(MyAppEventsTest, ResizeBeforeTheRestoreKeepsTheStoredSize) {
  UI_HARNESS(ui);
  Preferences::setDouble("windowWidth", 900);
  Preferences::setDouble("windowHeight", 850);
  // Not shown yet: the settings wait.
  context.isMounted = false;
  make();
  ui.pump();
  auto& w = *scope.window;
  // A size that the window takes before the restore is not the user's choice. Saving it would
  // overwrite 900x850 before it was ever applied.
  w.setSize({1280, 720});
  EXPECT_EQ(Preferences::getDouble("windowWidth"), 900.0);
  context.isMounted = true;
  // Now that the context is mounted, the delivery restores the stored size, and from here on a
  // resize is saved.
  deliver(general());
  EXPECT_EQ(w.size(), (WindowSize{900, 850}));
  w.setSize({1000, 870});
  // The save follows the resize with a delay, so the test waits for the stored value instead of
  // reading it at once.
  ASSERT_TRUE(ui.waitFor([] { return Preferences::getDouble("windowWidth") == 1000.0; }));
  EXPECT_EQ(Preferences::getDouble("windowHeight"), 870.0);
}

TEST_F(MyAppEventsTest, SizesBeforeTheWindowHasTheRestoredOneAreNotSaved) {
  UI_HARNESS(ui);
  Preferences::setDouble("windowWidth", 900);
  Preferences::setDouble("windowHeight", 850);
  auto& w = *scope.window;
  // Makes the window behave like one under a real window manager: a size that is asked for shows
  // only in requestedSize until configure delivers the answer.
  w.setAnswerLater(true);
  make();
  deliver(general());
  ui.pump();
  ASSERT_EQ(w.requestedSize(), (WindowSize{900, 850}));
  // A busy window manager: its answer to the new minimum comes first.
  w.configure({1280, 800});
  ui.pump();
  EXPECT_EQ(Preferences::getDouble("windowWidth"), 900.0);
  EXPECT_EQ(Preferences::getDouble("windowHeight"), 850.0);
  // The awaited answer. It ends the waiting, so the next size, 1000x870, counts as a change by the
  // user and is saved.
  w.configure({900, 850});
  w.configure({1000, 870});
  ASSERT_TRUE(ui.waitFor([] { return Preferences::getDouble("windowWidth") == 1000.0; }));
  EXPECT_EQ(Preferences::getDouble("windowHeight"), 870.0);
}

TEST_F(MyAppEventsTest, ARestoredSizeTheWindowHasAlreadyLetsTheNextBeSaved) {
  UI_HARNESS(ui);
  Preferences::setDouble("windowWidth", 1280);
  Preferences::setDouble("windowHeight", 800);
  auto& w = *scope.window;
  // The window has the stored size before the restore asks for it, so no separate answer of
  // 1280x800 follows. Code that went on waiting for one would swallow every later resize.
  w.configure({1280, 800});
  w.setAnswerLater(true);
  make();
  deliver(general());
  w.configure({1000, 870});
  ASSERT_TRUE(ui.waitFor([] { return Preferences::getDouble("windowWidth") == 1000.0; }));
  EXPECT_EQ(Preferences::getDouble("windowHeight"), 870.0);
}

TEST_F(MyAppEventsTest, CloseToTrayHides) {
  UI_HARNESS(ui);
  make();
  deliver(general(true));
  // With exitToTray set, a close request only hides the window: it is neither destroyed nor is
  // anything asked.
  scope.window->requestClose();
  EXPECT_FALSE(scope.window->isVisible());
  EXPECT_FALSE(scope.window->destroyed());
  EXPECT_TRUE(context.dialogs.empty());
}

TEST_F(MyAppEventsTest, CloseWithoutSipEndsWithoutAsking) {
  UI_HARNESS(ui);
  LogCapture log;
  // The hook stands in for the registration state and decides whether the close has to ask first.
  exitSipActiveHook() = [] { return false; };
  make();
  deliver(general());
  scope.window->requestClose();
  ASSERT_TRUE(ui.waitFor([&] { return exit.exits == 1; }));
  EXPECT_EQ(log.count("exit_dialog", "performExit() called."), 1);
  // The dialog recorded here has no buttons: it is the notice shown while the exit runs, not the
  // question.
  ASSERT_EQ(context.dialogs.size(), 1u);
  EXPECT_TRUE(context.dialogs[0].buttons.empty()) << "only the second stage";
}

TEST_F(MyAppEventsTest, CloseWhileRegisteredAsksNoKeepsTheWindowSecondCloseEnds) {
  UI_HARNESS(ui);
  S::load("en");
  exitSipActiveHook() = [] { return true; };
  // Holds the shutdown open for as long as the test needs, so that the stage between "Yes" and the
  // process end can be examined.
  rt::Completer<void> shutdown;
  exitShutdownHook() = [&] { return shutdown.task(); };
  make();
  deliver(general());
  // An entry is opened first only so that its removal by the dialog can be seen.
  OverlayHelper::instance().setOverlayEntry("topBar.test");
  scope.window->requestClose();
  EXPECT_FALSE(OverlayHelper::instance().overlayEntry().has_value()) << "the dialog closes the overlay";
  ASSERT_EQ(context.dialogs.size(), 1u);
  EXPECT_EQ(context.dialogs[0].title, "Do you want to close the app?");
  EXPECT_EQ(context.dialogs[0].buttons, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_FALSE(context.dialogs[0].dismissible);
  EXPECT_TRUE(ExitDialog::exitDialogOpen);
  // The answer is the index into the dialog's buttons: 1 is "No", and 0 further down is "Yes".
  // "No" also clears the static flag, without which the next close would count as one during an
  // open dialog.
  context.dialogs[0].onAnswer(1);
  EXPECT_FALSE(ExitDialog::exitDialogOpen);
  EXPECT_TRUE(scope.window->isVisible());

  // Asked again; "Yes" shows the second stage, and the process ends with
  // the shutdown.
  scope.window->requestClose();
  ASSERT_EQ(context.dialogs.size(), 2u);
  context.dialogs[1].onAnswer(0);
  ASSERT_TRUE(ui.waitFor([&] { return context.dialogs.size() == 3u; }));
  EXPECT_EQ(context.dialogs[2].title, "Closing Softphone...");
  EXPECT_EQ(context.dialogs[2].text, "Exit is performed");
  EXPECT_TRUE(context.dialogs[2].busy);
  EXPECT_FALSE(context.dialogs[2].dismissible);
  EXPECT_TRUE(ExitDialog::pendingExit().has_value());
  // The shutdown has not completed yet, and the process must not end before it.
  EXPECT_EQ(exit.exits, 0);
  // A close during the second stage destroys the window at once.
  scope.window->requestClose();
  EXPECT_TRUE(scope.window->destroyed());
  ui.pump();
  shutdown.complete();
  // At least one rather than exactly one, since the recorded end returns and may be reached again.
  ASSERT_TRUE(ui.waitFor([&] { return exit.exits >= 1; }));
}

TEST(Overlay, ClickBelowTheTopBarClosesOnTheBarDoesNot) {
  UI_HARNESS(ui);
  // The frame and the helper share this navigator: the helper sets the overlay entry on it, and
  // the frame shows what it finds there. Two different navigators would leave the overlay unseen.
  Navigator navigator;
  RootFrame frame(navigator);
  int barClicks = 0;
  int contentClicks = 0;
  frame.addRoute(Navigator::kHome, [&] {
    auto page = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    auto* bar = Gtk::manage(new Gtk::Button("bar"));
    bar->set_name("test.bar");
    // The bar is given exactly the height that the dismiss area leaves free, so the two meet
    // without a gap or an overlap.
    bar->set_size_request(-1, OverlayHelper::kTopBarHeight);
    bar->signal_clicked().connect([&] { barClicks++; });
    page->pack_start(*bar, Gtk::PACK_SHRINK);
    page->pack_start(*Gtk::manage(new Gtk::Label("page")), Gtk::PACK_EXPAND_WIDGET);
    return page;
  });
  frame.addOverlay("test.drop", [&] {
    auto content = std::make_unique<Gtk::Button>("dropped");
    content->set_name("test.dropContent");
    // Placed at the end of the row so that it does not cover the whole width: the dismiss area
    // stays reachable beside it.
    content->set_halign(Gtk::ALIGN_END);
    content->set_margin_top(OverlayHelper::kTopBarHeight + 4);
    content->signal_clicked().connect([&] { contentClicks++; });
    return content;
  });
  OverlayHelper helper(navigator);
  ui.show(frame, 600, 500);
  EXPECT_FALSE(helper.visibility().value());
  helper.setOverlayEntry("test.drop");
  EXPECT_TRUE(helper.visibility().value());
  // The content is built after the entry is set, so the widget may not exist at first; the lookup
  // is tested before its state is used.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("test.dropContent") && ui.find("test.dropContent")->get_mapped(); }));
  auto* area = ui.find("frame.overlayDismiss");
  ASSERT_NE(area, nullptr);
  // GTK places a widget at -1 until it gets its first allocation, so a y of 0 or more tells that
  // the layout has run.
  ASSERT_TRUE(ui.waitFor([&] { return area->get_mapped() && area->get_allocation().get_y() >= 0; }));
  int x = -1;
  int y = -1;
  // The allocation is relative to another window, so the corner is converted into the frame's
  // coordinates before it is compared with the height of the bar.
  ASSERT_TRUE(area->translate_coordinates(frame, 0, 0, x, y));
  EXPECT_EQ(y, OverlayHelper::kTopBarHeight);
  EXPECT_EQ(area->get_allocated_height(), 500 - OverlayHelper::kTopBarHeight);

  // Through the X server: the top bar and the content keep it open.
  ui.clickWithXdotool("test.bar");
  ASSERT_TRUE(ui.waitFor([&] { return barClicks == 1; }));
  ui.clickWithXdotool("test.dropContent");
  ASSERT_TRUE(ui.waitFor([&] { return contentClicks == 1; }));
  // Gives a wrongly triggered dismissal the time to take effect before the check that the overlay
  // is still open.
  ui.pump();
  EXPECT_TRUE(navigator.overlay().has_value());
  // Below the bar, beside the content: closed.
  ui.clickWithXdotool("frame.overlayDismiss");
  ASSERT_TRUE(ui.waitFor([&] { return !helper.visibility().value(); }));
  EXPECT_FALSE(helper.overlayEntry().has_value());
  EXPECT_FALSE(area->get_mapped());

  // removeOverlay without an overlay only sets the flag.
  helper.removeOverlay();
  EXPECT_FALSE(helper.visibility().value());
}

TEST(Pip, NeverActiveAndCloseIgnoresNotImplemented) {
  UI_HARNESS(ui);
  LogCapture log;
  auto active = desktop::PipHandler::isPipActive();
  ASSERT_TRUE(active.isDone());
  EXPECT_FALSE(active.result());
  MethodChannel channel("de.tovrandel");
  // The channel is a local object installed by address, so it has to be taken out again before the
  // test returns.
  setAppChannel(&channel);
  std::vector<std::string> asked;
  channel.setRunnerHandler([&](const std::string& method, const ChannelValue&, ReplyFn reply) {
    asked.push_back(method);
    reply(MethodReply::notImplemented());
  });
  auto closing = desktop::PipHandler::closePip();
  ASSERT_TRUE(ui.waitFor([&] { return closing.isDone(); }));
  closing.result();
  EXPECT_EQ(asked, std::vector<std::string>{"closePip"});
  // The second round replies with a real error. Its message, "broken", must end up in the log,
  // while the call still completes.
  channel.setRunnerHandler([](const std::string&, const ChannelValue&, ReplyFn reply) {
    reply(MethodReply::error("E", "broken"));
  });
  auto failing = desktop::PipHandler::closePip();
  ASSERT_TRUE(ui.waitFor([&] { return failing.isDone(); }));
  failing.result();
  setAppChannel(nullptr);
  EXPECT_EQ(log.count("PiPHandler: ", "failure close PiP: broken"), 1);
  int notImplementedLines = 0;
  // Counts every line of this logger whatever its text. The one error line is expected, so a total
  // of 1 proves that the unimplemented reply wrote nothing.
  for (const auto& r : log.records) notImplementedLines += r.loggerName == "PiPHandler: ";
  EXPECT_EQ(notImplementedLines, 1) << "not implemented is not logged";

  int changes = 0;
  desktop::PipHandler::pipActiveNotifier().registerVoid({&changes}, [&] { changes++; });
  desktop::PipHandler::handlePipModeChanged(true);
  // The same value a second time is no change, so the listener is told once for the two calls.
  desktop::PipHandler::handlePipModeChanged(true);
  ui.pump();
  EXPECT_TRUE(desktop::PipHandler::pipActiveNotifier().value());
  EXPECT_EQ(changes, 1);
  // The notifier is shared by the whole process, so its value is put back for the tests that
  // follow.
  desktop::PipHandler::handlePipModeChanged(false);
  // The callback refers to a local counter and must not stay registered after the test.
  desktop::PipHandler::pipActiveNotifier().deregister({&changes});
}

// The tray as the facility gets it.
class RecordingTray : public desktop::TrayFacility {
 public:
  void setIcon(const std::string& file) override {
    // Thrown before the assignment, so icon keeps the last file that was set successfully.
    if (failIcons) throw std::runtime_error("no icon");
    icon = file;
  }
  void setMenu(const std::vector<desktop::TrayMenuItem>& items, ClickHandler onClick) override {
    menu = items;
    click = std::move(onClick);
    // Counts the rebuilds, which lets a test notice a new menu even when its items are the same.
    menus++;
  }
  void setToolTip(const std::string& text) override {
    if (noTooltips) throw desktop::TooltipUnsupported();
    tooltip = text;
  }
  // Turns the menu into a list that can be compared in one step: the key where there is one, "-"
  // for a separator, and "#" with the label for a plain heading, as in "#Reachability".
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& i : menu) out.push_back(i.key.value_or(i.type == desktop::TrayMenuItem::Type::separator ? "-" : "#" + i.label));
    return out;
  }
  // The pointer leads into the stored menu and is valid only until the next setMenu; null means
  // that no item has the key.
  const desktop::TrayMenuItem* item(const std::string& key) const {
    for (const auto& i : menu)
      if (i.key == key) return &i;
    return nullptr;
  }
  // Calls the handler that came with the latest menu. A key that is not in that menu presses
  // nothing, so the menu has to be rebuilt after the window's state changes.
  void press(const std::string& key) {
    for (const auto& i : menu)
      if (i.key == key) click(i);
  }
  std::string icon;
  std::string tooltip;
  std::vector<desktop::TrayMenuItem> menu;
  ClickHandler click;
  int menus = 0;
  bool failIcons = false;
  bool noTooltips = false;
};

// The PBX features, scripted.
class ScriptedFeatures : public desktop::TrayFeatureSource {
 public:
  bool pbxApiReady() const override { return ready; }
  FeatureState dnd() const override { return dndState; }
  FeatureState callWaiting() const override { return cwState; }
  desktop::TrayForwarding forwarding(feature_handling::FwdType type) const override {
    // Throws if the type has no entry, so all types that the menu asks for must be in fwd.
    return fwd.at(type);
  }
  // The state changes at once and the watcher is told. watch must have been called before, since
  // calling an empty std::function throws.
  void toggleDnd() override {
    dndState = dndState == FeatureState::on ? FeatureState::off : FeatureState::on;
    changed();
  }
  void toggleCallWaiting() override { cwToggles++; }
  // Only records the request and leaves fwd as it is, so a test sets the next state itself.
  void requestForwarding(feature_handling::FwdType type, desktop::TrayForwarding wanted) override {
    requests.push_back({type, wanted.state});
    requestTargets.push_back(wanted.target);
  }
  void watch(std::function<void()> f) override { changed = std::move(f); }

  bool ready = false;
  FeatureState dndState = FeatureState::off;
  FeatureState cwState = FeatureState::turningOn;
  // The three entries cover different cases: switched on with a target, switched off without one,
  // and fixed on.
  std::map<feature_handling::FwdType, desktop::TrayForwarding> fwd{
      {feature_handling::FwdType::immediate, {std::string("0301234"), FeatureState::on}},
      {feature_handling::FwdType::busy, {std::nullopt, FeatureState::off}},
      {feature_handling::FwdType::timeout, {std::string("555"), FeatureState::fixedOn}},
  };
  std::function<void()> changed;
  int cwToggles = 0;
  std::vector<std::pair<feature_handling::FwdType, FeatureState>> requests;
  std::vector<std::optional<std::string>> requestTargets;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The labels are compared as English text, so the language is set before any menu is built.
    S::load("en");
    tray = std::make_shared<RecordingTray>();
    features = std::make_shared<ScriptedFeatures>();
    auto& icon = desktop::TrayIcon::instance();
    icon.setFacility(tray);
    icon.setFeatureSource(features);
  }
  // The tray icon is a single object for the whole process, so the test's tray and features are
  // taken out again. The colour mode is put back too, because one test switches it to dark.
  void TearDown() override {
    auto& icon = desktop::TrayIcon::instance();
    icon.setFacility(nullptr);
    icon.setFeatureSource(nullptr);
    Calors::setCurrentMode(Brightness::light);
  }
  void rebuild() {
    auto building = desktop::TrayIcon::instance().updateTrayIconMenu();
    ASSERT_TRUE(building.isDone());
  }

  WindowScope scope;
  ExitScope exit;
  std::shared_ptr<RecordingTray> tray;
  std::shared_ptr<ScriptedFeatures> features;
};

TEST_F(TrayTest, WindowItemsFollowTheWindowWithoutThePbxApi) {
  UI_HARNESS(ui);
  auto& w = *scope.window;
  w.show();
  rebuild();
  EXPECT_EQ(tray->keys(), (std::vector<std::string>{"hide_window", "minimize_window", "-", "exit_app"}));
  EXPECT_EQ(tray->item("hide_window")->label, "Hide");
  EXPECT_EQ(tray->item("exit_app")->label, "Terminate");
  w.minimize();
  rebuild();
  EXPECT_EQ(tray->keys(), (std::vector<std::string>{"restore_window", "-", "exit_app"}));
  // The window is still minimised when it is hidden. Hidden takes precedence: the menu offers to
  // show it, not to restore it.
  w.hide();
  rebuild();
  EXPECT_EQ(tray->keys(), (std::vector<std::string>{"show_window", "-", "exit_app"}));
  EXPECT_EQ(tray->item("show_window")->label, "Display");
  // The menu's actions on the window.
  tray->press("show_window");
  // Waits for the end of the push to the front as well, so its late step does not fall into the
  // steps below.
  ASSERT_TRUE(ui.waitFor([&] { return w.isVisible() && !w.isMinimized() && !w.isAlwaysOnTop(); }));
  rebuild();
  tray->press("minimize_window");
  EXPECT_TRUE(w.isMinimized());
  rebuild();
  tray->press("restore_window");
  ASSERT_TRUE(ui.waitFor([&] { return !w.isMinimized(); }));
  rebuild();
  tray->press("hide_window");
  EXPECT_FALSE(w.isVisible());
}

TEST_F(TrayTest, FeatureBlockWhileThePbxApiIsReady) {
  UI_HARNESS(ui);
  scope.window->show();
  features->ready = true;
  rebuild();
  EXPECT_EQ(tray->keys(), (std::vector<std::string>{"#Reachability", "dnd_toggle", "cw_toggle", "-",
                                                    "#Call forwarding", "fwd_immediate_toggle", "#On busy",
                                                    "fwd_timeout_toggle", "-", "hide_window", "minimize_window",
                                                    "-", "exit_app"}));
  using Type = desktop::TrayMenuItem::Type;
  EXPECT_EQ(tray->item("dnd_toggle")->type, Type::checkbox);
  EXPECT_FALSE(tray->item("dnd_toggle")->checked);
  EXPECT_TRUE(tray->item("cw_toggle")->checked) << "turning on counts as on";
  EXPECT_EQ(tray->item("fwd_immediate_toggle")->label, "Immediately: 0301234");
  EXPECT_TRUE(tray->item("fwd_immediate_toggle")->checked);
  EXPECT_EQ(tray->item("fwd_timeout_toggle")->label, "On no reply: 555");
  EXPECT_FALSE(tray->item("fwd_timeout_toggle")->checked) << "fixed on shows unchecked";
  // Taken by position because it has no key: counted from 0, it is the seventh item, after the
  // "fwd_immediate_toggle" entry. With no target stored there is nothing to switch on, so it is a
  // disabled line.
  const auto& busy = tray->menu[6];
  EXPECT_EQ(busy.label, "On busy");
  EXPECT_TRUE(busy.disabled);
  EXPECT_EQ(busy.type, Type::normal);

  // A toggle changes the state, and the change rebuilds the menu.
  int before = tray->menus;
  tray->press("dnd_toggle");
  // The press leads to the feature source, its watcher and then the new menu; the count shows when
  // that chain has finished.
  ASSERT_TRUE(ui.waitFor([&] { return tray->menus > before; }));
  EXPECT_TRUE(tray->item("dnd_toggle")->checked);
  tray->press("cw_toggle");
  ui.pump();
  EXPECT_EQ(features->cwToggles, 1);
  // Forwardings: on, fixed on and turning on switch off; the rest on.
  tray->press("fwd_immediate_toggle");
  tray->press("fwd_timeout_toggle");
  ui.pump();
  using feature_handling::FwdType;
  EXPECT_EQ(features->requests, (std::vector<std::pair<FwdType, FeatureState>>{
                                    {FwdType::immediate, FeatureState::off}, {FwdType::timeout, FeatureState::off}}));
  // The stored number goes along even when switching off, so the target is not lost.
  EXPECT_EQ(features->requestTargets[0], "0301234");
  // Set by hand, as requests do not change the scripted state. Turning off counts as off, so the
  // next press asks for on.
  features->fwd[FwdType::immediate].state = FeatureState::turningOff;
  tray->press("fwd_immediate_toggle");
  ui.pump();
  EXPECT_EQ(features->requests.back(), (std::pair<FwdType, FeatureState>{FwdType::immediate, FeatureState::on}));
}

TEST_F(TrayTest, IconByThemeOldIconKeptOnFailureAndTheTooltip) {
  UI_HARNESS(ui);
  LogCapture log;
  auto init = desktop::TrayIcon::instance().initSystemTray();
  ASSERT_TRUE(init.isDone());
  EXPECT_EQ(tray->tooltip, "Marivelt SoftPhone 2");
  // The light mode uses the dark picture and the dark mode the light one, so that the icon stands
  // out from its background.
  EXPECT_TRUE(tray->icon.ends_with("assets/images/tray_icons/tray_default_dark.png")) << tray->icon;
  EXPECT_GT(tray->menus, 0);
  auto online = desktop::TrayIcon::instance().updateTrayIcon("online");
  EXPECT_TRUE(tray->icon.ends_with("/tray_online_dark.png"));
  EXPECT_TRUE(std::filesystem::exists(tray->icon));
  Calors::setCurrentMode(Brightness::dark);
  // The refresh keeps the name "online" and changes only the variant that belongs to the new mode.
  auto refresh = desktop::TrayIcon::instance().refreshTrayIcon();
  EXPECT_TRUE(tray->icon.ends_with("/tray_online_light.png"));
  EXPECT_EQ(log.count("tray_icon", "Trying to load icon from " + tray->icon), 1);
  tray->failIcons = true;
  auto offline = desktop::TrayIcon::instance().updateTrayIcon("offline");
  EXPECT_TRUE(tray->icon.ends_with("/tray_online_light.png")) << "the old icon stays";
  EXPECT_EQ(log.count("tray_icon", "failed to set tray icon"), 1);
  // The name moves on to "offline" although the picture could not be set, so the name tells the
  // wanted state and not the visible one.
  EXPECT_EQ(desktop::TrayIcon::instance().iconName(), "offline");
  tray->noTooltips = true;
  auto again = desktop::TrayIcon::instance().initSystemTray();
  EXPECT_EQ(log.count("tray_icon", "can not show tooltip, it is not supported"), 1);
}

TEST_F(TrayTest, TerminateWithoutSipEndsAtOnce) {
  UI_HARNESS(ui);
  LogCapture log;
  RecordingContext context;
  exitSipActiveHook() = [] { return false; };
  // The menu gets its context through a function; it refers to a local object here and is cleared
  // at the end of the test.
  desktop::TrayIcon::instance().setMenuContext([&]() -> ViewContext* { return &context; });
  scope.window->show();
  rebuild();
  tray->press("exit_app");
  ASSERT_TRUE(ui.waitFor([&] { return exit.exits == 1; }));
  // Unlike a close of the window, this road shows no dialog at all and does not pass through
  // performExit.
  EXPECT_TRUE(context.dialogs.empty());
  EXPECT_EQ(log.count("exit_dialog", "performExit() called."), 0);
  EXPECT_EQ(log.count("tray_icon", "trayIconMenuExecute: exit_app"), 1);
  desktop::TrayIcon::instance().setMenuContext(nullptr);
}

TEST_F(TrayTest, TerminateTwiceWhileRegisteredEndsWithTheFirstShutdown) {
  UI_HARNESS(ui);
  LogCapture log;
  RecordingContext context;
  exitSipActiveHook() = [] { return true; };
  // Each shutdown gets its own completer, so the test decides in which order they finish.
  std::vector<rt::Completer<void>> shutdowns;
  exitShutdownHook() = [&] {
    shutdowns.emplace_back();
    return shutdowns.back().task();
  };
  desktop::TrayIcon::instance().setMenuContext([&]() -> ViewContext* { return &context; });
  // A pending exit is static and may be left from an earlier test; it would make the first
  // "exit_app" look like the second.
  ExitDialog::pendingExit().reset();
  scope.window->hide();
  rebuild();
  tray->press("exit_app");
  ASSERT_TRUE(ui.waitFor([&] { return context.dialogs.size() == 1; }));
  EXPECT_TRUE(scope.window->isVisible()) << "the window comes up first";
  context.dialogs[0].onAnswer(0);
  ASSERT_TRUE(ui.waitFor([&] { return shutdowns.size() == 1; }));
  rebuild();
  // An exit is already pending, so this press starts a second shutdown directly. The two dialogs
  // counted below are the question and the notice of the first round.
  tray->press("exit_app");
  ASSERT_TRUE(ui.waitFor([&] { return shutdowns.size() == 2; }));
  EXPECT_EQ(log.count("exit_dialog", "performExit() called."), 2);
  EXPECT_EQ(context.dialogs.size(), 2u) << "no second question";
  // The second shutdown finishes first on purpose: it must not end the process, which waits for
  // the first one.
  shutdowns[1].complete();
  ui.pump();
  EXPECT_EQ(exit.exits, 0) << "the second shutdown does not end the process";
  shutdowns[0].complete();
  ASSERT_TRUE(ui.waitFor([&] { return exit.exits >= 1; }));
  ExitDialog::pendingExit().reset();
  desktop::TrayIcon::instance().setMenuContext(nullptr);
}

TEST_F(TrayTest, CallControlReachesTheRealWindowAndTray) {
  UI_HARNESS(ui);
  desktop::installShellWindow();
  // Call control knows only this interface; the calls below go through it and are checked on the
  // tray and the window behind it.
  auto& shell = *call_control::DesktopShell::instance().window;
  shell.updateTrayIcon("online");
  EXPECT_EQ(desktop::TrayIcon::instance().iconName(), "online");
  EXPECT_TRUE(tray->icon.ends_with("/tray_online_dark.png"));
  shell.updateTrayIcon("offline");
  EXPECT_TRUE(tray->icon.ends_with("/tray_offline_dark.png"));
  EXPECT_FALSE(shell.exitPending());
  ExitDialog::exitDialogOpen = true;
  EXPECT_TRUE(shell.exitPending());
  ExitDialog::exitDialogOpen = false;
  shell.showAndFocus();
  EXPECT_TRUE(scope.window->isVisible());
  EXPECT_TRUE(scope.window->isFocused());
  // Lets the push end before the window is taken away with the fixture.
  ASSERT_TRUE(ui.waitFor([&] { return !scope.window->isAlwaysOnTop(); }));
  call_control::DesktopShell::instance().reset();
}

TEST(Autostart, EntryWithASpaceIsValidRemovedAndAnUnwritableFolderFails) {
  UI_HARNESS(ui);
  TempHome home;
  LogCapture log;
  // The name holds a space and a dollar sign, the characters that need quoting and escaping in an
  // Exec line.
  std::string program = (home.root() / "my programs" / "soft$phone").string();
  auto writing = desktop::configureAutoStartFor(true, program);
  ASSERT_TRUE(writing.isDone());
  EXPECT_TRUE(writing.result());
  std::string entry = desktop::autostartEntryPath();
  EXPECT_EQ(entry, (home.configHome() / "autostart" / "de.tovrandel.softphone.desktop").string());
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Name=Tovrandel Marivelt SoftPhone 2\n"), std::string::npos);
  // The file holds two backslashes before the dollar sign. Reading the string value turns them
  // into one, and splitting the command line then turns that backslash and the sign into a plain
  // "$".
  EXPECT_NE(text.find("Exec=\"" + (home.root() / "my programs" / "soft\\\\$phone").string() + "\"\n"),
            std::string::npos)
      << text;
  // The validator is an optional tool: without it this check is skipped and the others still run.
  if (std::system("command -v desktop-file-validate >/dev/null") == 0) {
    // The helper returns the text that was printed, so the exit status is printed along with it to
    // be found there.
    auto out = commandOutput("desktop-file-validate '" + entry + "' 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
  }
  // GLib reads back the program as one argument.
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  gint argc = 0;
  gchar** argv = nullptr;
  // Undoes the quotes and the last backslash. One argument equal to program proves that neither
  // the space nor the dollar sign was taken apart.
  ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr));
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(std::string(argv[0]), program);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);
  EXPECT_EQ(log.count("desktop_autostart", "Setting autostart entry"), 1);

  auto removing = desktop::configureAutoStart(false);
  EXPECT_TRUE(removing.result());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(log.count("desktop_autostart", "Removing autostart entry"), 1);

  // The running program's own path.
  auto own = desktop::configureAutoStart(true);
  EXPECT_TRUE(own.result());
  std::filesystem::remove(entry);

  // A file where the folder should be.
  std::filesystem::remove_all(home.configHome() / "autostart");
  // The temporary stream closes at the end of the statement and leaves a plain file, so the folder
  // of the same name cannot be created.
  std::ofstream(home.configHome() / "autostart") << "x";
  auto failing = desktop::configureAutoStartFor(true, program);
  // The failure arrives as false and a warning, not as an exception. Only the start of the message
  // is compared, as the rest depends on the cause.
  EXPECT_FALSE(failing.result());
  int warnings = 0;
  for (const auto& r : log.records)
    warnings += r.level == logging::Level::WARNING && r.message.starts_with("Failed to configure autostart: ");
  EXPECT_EQ(warnings, 1);
}

}  // namespace
