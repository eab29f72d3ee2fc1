// Views on the test run's X display through the harness: the worked
// example, the root frame's layers, the screen registry, the root view's
// splash and theme switching, and the screenshot of a failing test.
#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/settings.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/init_helper.h"
#include "app/my_app.h"
#include "app/start_hooks.h"
#include "config/live_config.h"
#include "helper/boot_timing.h"
#include "logging/logger.h"
#include "recording_context.h"
#include "runtime/async.h"
#include "sample/press_counter_view.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "views/root_frame.h"
#include "views/screen_registry.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

// Runs widgets on a real display and checks what they show, log and report. UI_HARNESS opens each
// display test; widgets are then built as locals, shown through ui and found again by their names.
// Effects of a click, a route change or a theme switch may arrive later, so tests wait for them
// with ui.waitFor before checking exact values. Two LogLines and stepCount helpers read log lines
// and boot steps back. Hooks and settings that outlive a test are put back at its end, and the
// screenshot test runs this same binary again as a child process.
TEST(Harness, ClicksANamedButtonOfTheSampleView) {
  UI_HARNESS(ui);
  RecordingContext context;
  PressCounterModel model(context);
  PressCounterView view(model);
  ui.show(view);
  EXPECT_EQ(ui.textOf("sample.count"), "0");
  ui.click("sample.press");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("sample.count") == "1"; }));
  ui.click("sample.press");
  ui.click("sample.press");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("sample.count") == "3"; }));
  EXPECT_EQ(context.toasts, std::vector<std::string>{"third press"});
  // Through the X server (CTest keeps the other tests that show windows
  // from running meanwhile: RESOURCE_LOCK x_display_windows).
  ui.clickWithXdotool("sample.press");
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("sample.count") == "4"; })) << "through the X server";
}

// A press through the X server that reaches no widget (here a bare window
// of no widget lies over the button) is reported on stderr and the click
// made again.
TEST(Harness, APointerClickThatMissesTheWidgetIsReportedAndMadeAgain) {
  UI_HARNESS(ui);
  RecordingContext context;
  PressCounterModel model(context);
  PressCounterView view(model);
  ui.show(view);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("sample.press") && ui.find("sample.press")->get_mapped(); }));
  Gtk::Widget& press = *ui.find("sample.press");
  // A child GdkWindow is placed relative to its parent, here the toplevel's window, so the
  // button's corner is translated into the toplevel's coordinates first.
  int inTopX = 0, inTopY = 0;
  press.translate_coordinates(*press.get_toplevel(), 0, 0, inTopX, inTopY);
  GdkWindowAttr attributes{};
  attributes.x = inTopX;
  attributes.y = inTopY;
  attributes.width = press.get_allocated_width();
  attributes.height = press.get_allocated_height();
  attributes.window_type = GDK_WINDOW_CHILD;
  attributes.wclass = GDK_INPUT_OUTPUT;
  // With button events in its own mask the cover takes the press itself; without them the press
  // would pass on to the window below.
  attributes.event_mask = GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK;
  // The two flags tell GDK that x and y in the attributes are set; without them the position would
  // be ignored. No widget is attached to the window as user data, so GTK finds none for its
  // events.
  GdkWindow* cover = gdk_window_new(press.get_toplevel()->get_window()->gobj(), &attributes, GDK_WA_X | GDK_WA_Y);
  gdk_window_show(cover);
  // The condition never holds, so this waits out the full 100 ms and gives the X server time to
  // map the cover before the click.
  ui.waitFor([] { return false; }, std::chrono::milliseconds(100));

  // The capture must begin before the click, since the report is written during the call;
  // GetCapturedStderr ends it and hands the text over.
  testing::internal::CaptureStderr();
  ui.clickWithXdotool("sample.press");
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ui.textOf("sample.count"), "0");
  EXPECT_NE(reported.find("the click 1 on sample.press"), std::string::npos) << reported;
  // Attempts numbered 1 and 3 in one report show that a single call goes on through at least three
  // tries while the cover stays.
  EXPECT_NE(reported.find("the click 3 on sample.press"), std::string::npos) << reported;
  EXPECT_NE(reported.find("no widget"), std::string::npos) << reported;

  // With the cover gone the next click reaches the button. The count of exactly 1 below also shows
  // that no covered attempt is delivered late.
  gdk_window_destroy(cover);
  ui.clickWithXdotool("sample.press");
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("sample.count") == "1"; }));
}

TEST(Harness, HiddenViewRedrawsOnlyWhenShownAgain) {
  UI_HARNESS(ui);
  RecordingContext context;
  PressCounterModel model(context);
  PressCounterView view(model);
  Gtk::Window& window = ui.show(view);
  // Showing the window may already have redrawn the view an unknown number of times, so later
  // checks are relative to this number.
  int before = view.redraws();
  window.hide();
  // Two presses while hidden must cost no redraw, and one single redraw after showing has to catch
  // up with both: the count goes from 0 to 2 while redraws() rises by 1.
  model.press();
  model.press();
  ui.pump();
  EXPECT_EQ(view.redraws(), before);
  window.show();
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("sample.count") == "2"; }));
  EXPECT_EQ(view.redraws(), before + 1);
}

TEST(Harness, TypesAndPressesKeysIntoAnEntry) {
  UI_HARNESS(ui);
  Gtk::Entry entry;
  entry.set_name("test.entry");
  ui.show(entry);
  ui.type("test.entry", "12*#");
  EXPECT_EQ(entry.get_text(), "12*#");
  // BackSpace removes the last character, so "12*#" becomes "12*"; this covers keys that have no
  // printable character.
  ui.pressKey("test.entry", GDK_KEY_BackSpace);
  EXPECT_EQ(entry.get_text(), "12*");
}

TEST(SampleModel, CountFallsBackAfterTenSecondsOnTheVirtualClock) {
  // Declared before the worker, so it is destroyed after it and the worker never outlives the
  // clock it runs on.
  VirtualClockScope time;
  ScopedWorker w("model");
  RecordingContext context;
  // The model is made, pressed, read and released in jobs on the worker, so the test's thread does
  // not touch its state directly.
  auto model = runOn(*w, [&] { return std::make_shared<PressCounterModel>(context); });
  runOn(*w, [&] { model->press(); });
  // 9999 ms is the last moment at which the count must still be 1; the next millisecond completes
  // the ten seconds.
  time.clock->advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(runOn(*w, [&] { return model->count(); }), 1);
  time.clock->advance(std::chrono::milliseconds(1));
  // Moving the clock makes the fallback due, but it still has to run on the worker, so the count
  // is polled instead of read once.
  EXPECT_TRUE(waitUntil([&] { return runOn(*w, [&] { return model->count(); }) == 0; }));
  runOn(*w, [&] { model.reset(); });
}

TEST(ScreenRegistry, UnregisteredScreensShowTheirPlaceholder) {
  UI_HARNESS(ui);
  // The registry is one instance shared by the process, which is why the screen added here is
  // removed again below.
  auto& registry = ScreenRegistry::instance();
  registry.add(Screen::log, [] {
    auto label = std::make_unique<Gtk::Label>("log");
    label->set_name("log.page");
    return label;
  });
  auto pbx = registry.create(Screen::pbx);
  auto log = registry.create(Screen::log);
  EXPECT_EQ(pbx->get_name(), "placeholder.pbx");
  EXPECT_EQ(log->get_name(), "log.page");
  EXPECT_EQ(registry.createHome(2)->get_name(), "placeholder.mainPage");
  // Removing brings the placeholder back, which shows that create looks the builder up at the time
  // of the call.
  registry.remove(Screen::log);
  EXPECT_EQ(registry.create(Screen::log)->get_name(), "placeholder.log");
}

TEST(ScreenRegistry, EmptySlotsShowTheirPlaceholder) {
  UI_HARNESS(ui);
  auto& registry = ScreenRegistry::instance();
  // A slot without a builder still gives a widget, named "placeholder." plus the slot's name, so a
  // caller has something to show.
  EXPECT_EQ(registry.createSlot(Slot::sidebar)->get_name(), "placeholder.sidebar");
  EXPECT_EQ(registry.createSlot(Slot::setupPage)->get_name(), "placeholder.setupPage");
  registry.addSlot(Slot::topBar, [] {
    auto label = std::make_unique<Gtk::Label>("bar");
    label->set_name("topBar.bar");
    return label;
  });
  EXPECT_EQ(registry.createSlot(Slot::topBar)->get_name(), "topBar.bar");
}

// Clicks through the X server, as a user's: the hidden dialog layer must not
// cover the page after the window's show_all; it shows with a dialog only.
TEST(RootFrame, DialogBarrierCoversThePageOnlyWhileADialogShows) {
  UI_HARNESS(ui);
  Navigator nav;
  RootFrame frame(nav);
  int clicks = 0;
  frame.addRoute("/", [&] {
    auto b = std::make_unique<Gtk::Button>("press");
    b->set_name("test.press");
    // In a corner: the dialog's card sits in the middle.
    b->set_halign(Gtk::ALIGN_START);
    b->set_valign(Gtk::ALIGN_START);
    b->signal_clicked().connect([&] { clicks++; });
    return b;
  });
  ui.show(frame);
  frame.show_all();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("test.press") && ui.find("test.press")->get_mapped(); }));
  // show_all shows the children of a container recursively, so this fails if the barrier does not
  // keep itself out of it.
  EXPECT_FALSE(ui.find("frame.dialogBarrier")->get_visible());
  ui.clickWithXdotool("test.press");
  EXPECT_TRUE(ui.waitFor([&] { return clicks == 1; }));

  // Stays empty until a button is chosen: a dismissal would pass an empty value, so has_value()
  // below also proves that a button answered.
  std::optional<int> answer;
  nav.showDialog(DialogRequest{"Exit", "Quit now?", {"No", "Yes"}, [&](std::optional<int> a) { answer = a; }});
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.card") && ui.find("dialog.card")->get_mapped(); }));
  EXPECT_TRUE(ui.find("frame.dialogBarrier")->get_mapped());
  // Buttons are numbered from 0 in the order of the labels, so button0 is "No" and the answer is
  // 0.
  ui.clickWithXdotool("dialog.button0");
  ASSERT_TRUE(ui.waitFor([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, 0);
  EXPECT_TRUE(ui.waitFor([&] { return !ui.find("frame.dialogBarrier")->get_visible(); }));
  // Still 1: the click on the dialog's button did not also reach the page under it.
  EXPECT_EQ(clicks, 1);
}

TEST(RootFrame, RoutesDialogsAndToastsAreDrawn) {
  UI_HARNESS(ui);
  Navigator nav;
  RootFrame frame(nav);
  frame.addRoute("/", [] {
    auto l = std::make_unique<Gtk::Label>("home");
    l->set_name("test.home");
    return l;
  });
  frame.addRoute("/detail", [] {
    auto l = std::make_unique<Gtk::Label>("detail");
    l->set_name("test.detail");
    return l;
  });
  ui.show(frame);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("test.home") && ui.find("test.home")->get_mapped(); }));
  nav.push("/detail");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("test.detail") && ui.find("test.detail")->get_mapped(); }));
  // The page below a pushed one is still found by name but is no longer mapped, so it keeps its
  // widgets while hidden.
  EXPECT_FALSE(ui.find("test.home")->get_mapped());
  nav.pop();
  // After the pop the upper page is gone from the tree, not just hidden, and the lower one is
  // mapped again.
  ASSERT_TRUE(ui.waitFor([&] { return !ui.find("test.detail") && ui.find("test.home")->get_mapped(); }));

  std::optional<int> answer;
  nav.showDialog(DialogRequest{"Exit", "Quit now?", {"No", "Yes"}, [&](std::optional<int> a) { answer = a; }});
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.button1") != nullptr; }));
  EXPECT_EQ(ui.textOf("dialog.title"), "Exit");
  ui.click("dialog.button1");
  ASSERT_TRUE(ui.waitFor([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, 1);
  // The card is removed once the dialog is answered, so looking for it tells whether a dialog is
  // open.
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dialog.card") == nullptr; }));

  nav.showToast("Saved");
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("frame.toast") == "Saved"; }));
}

// Collects the messages logged on the current worker while it lives. The sink holds a pointer to
// this object, so it must not be copied or moved, and the destructor takes the sink away before
// the vector goes. Tests declare it after the harness and before the app, so lines logged while
// the app is torn down still find it.
struct LogLines {
  std::vector<std::string> lines;
  LogLines() {
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { lines.push_back(r.message); });
  }
  ~LogLines() { logging::setWorkerRecordSink(nullptr); }
  // Gives the number of lines that contain the part; a line holding it twice counts once.
  int count(const std::string& part) const {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

// Counts recorded steps with exactly this name. The list belongs to a process-wide instance, so a
// test interested in new steps compares with a count taken earlier.
int stepCount(const std::string& name) {
  int n = 0;
  for (const auto& t : BootTiming::instance().steps()) n += t.name == name;
  return n;
}

TEST(MyApp, SplashUntilThePhaseEndsThenTheMainPage_DarkSwitchRestylesAndLogsOnce) {
  UI_HARNESS(ui);
  LogLines log;
  auto settings = Gtk::Settings::get_default();
  // Begins from a known light setting, so that the switch below is a real change from false to
  // true whatever the desktop prefers.
  settings->property_gtk_application_prefer_dark_theme() = false;
  Gtk::Box root;
  ui.show(root);
  // Keeps the start phase open until the test completes it, so the splash can be examined for as
  // long as needed. It is declared before the app because the app's callback refers to it.
  rt::Completer<std::optional<int>> phase;
  int phases = 0;
  MyApp app(root, [&](const ViewContext&) {
    phases++;
    return phase.task();
  });
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("splash.icon") != nullptr; }));
  ui.pump();
  EXPECT_EQ(phases, 1);
  // Kept to compare at the end: switching to dark and back must give the same sheet again,
  // character for character.
  std::string lightCss = app.css();
  EXPECT_NE(lightCss.find(Calors::forBrightness(Brightness::light).cvCardOld().css()), std::string::npos);
  EXPECT_EQ(LiveConfig::instance().useDarkMode(), std::optional<bool>(false));

  // The two counts taken here are baselines: building the splash has already recorded steps and
  // may have logged a sync, and just the effect of the switch is wanted.
  int waitingBuilds = stepCount("screenFunction, ConnectionState.waiting");
  int before = log.count("[ThemeDiag] syncing LiveConfig().useDarkMode ");
  settings->property_gtk_application_prefer_dark_theme() = true;
  // Waits for the whole dark sheet, so a half-applied mix of both themes would not pass.
  ASSERT_TRUE(ui.waitFor([&] { return app.css() == Calors::forBrightness(Brightness::dark).css(); }));
  ui.pump();
  EXPECT_EQ(log.count("[ThemeDiag] syncing LiveConfig().useDarkMode false -> true"), 1);
  // The difference of 1 covers sync lines with any values, so a second line such as a repeated
  // "true -> true" would fail here too.
  EXPECT_EQ(log.count("[ThemeDiag] syncing LiveConfig().useDarkMode ") - before, 1);
  EXPECT_EQ(Calors::currentMode(), Brightness::dark);
  EXPECT_GT(stepCount("screenFunction, ConnectionState.waiting"), waitingBuilds) << "the splash listens to the theme";
  EXPECT_EQ(phases, 1) << "a rebuild does not start the phase again";

  // Ending the phase without a value leads to the main page, which has no registered builder here
  // and so appears as its placeholder.
  phase.complete(std::nullopt);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("placeholder.mainPage") != nullptr; }));
  EXPECT_EQ(ui.find("splash.icon"), nullptr);
  EXPECT_EQ(stepCount("lateInit done"), 1);
  // The settings object is shared by the process, so this both tests the way back and leaves the
  // light setting behind.
  settings->property_gtk_application_prefer_dark_theme() = false;
  ASSERT_TRUE(ui.waitFor([&] { return app.css() == lightCss; }));
  EXPECT_EQ(phases, 1);
}

// A sheet GTK refuses (as a decimal comma in an rgba() once made the whole
// theme) is reported, and the window keeps the theme it has.
TEST(MyApp, ARefusedStyleSheetIsReportedAndTheThemeInUseStays) {
  UI_HARNESS(ui);
  LogLines log;
  std::vector<std::string> reported;
  // Collects the errors handed to the crash reporter. The lambda refers to a local vector, so the
  // hooks are replaced at the end of the test before that vector is gone.
  appHooks().reportCrash = [&](const std::string& error, const std::string&) { reported.push_back(error); };
  Gtk::Box root;
  ui.show(root);
  rt::Completer<std::optional<int>> phase;
  MyApp app(root, [&](const ViewContext&) { return phase.task(); });
  const std::string theme = app.css();
  ASSERT_FALSE(theme.empty());
  // An alpha of 0.502 written with a decimal comma turns four components into five, "0,0,0,0,502",
  // which GTK's CSS parser rejects.
  EXPECT_FALSE(app.loadCss("window { background-color: rgba(0,0,0,0,502); }"));
  EXPECT_EQ(app.css(), theme);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(log.count("The theme's style sheet was refused"), 1);
  // A valid sheet loads after the refused one, so a refusal does not block later changes of the
  // theme.
  EXPECT_TRUE(app.loadCss(theme + "\nlabel { color: rgba(1,2,3,0.500); }"));
  // Completes the phase the app is waiting for and pumps, so that what follows runs while the app
  // and its root box still exist.
  phase.complete(std::nullopt);
  ui.pump();
  appHooks() = AppHooks{};
}

TEST(ErrorHooks, ViewHandlerAndWorkerJobErrorsAreLoggedReportedAndSurvived) {
  UI_HARNESS(ui);
  LogLines log;
  std::vector<std::string> reported;
  appHooks().reportCrash = [&](const std::string& error, const std::string&) { reported.push_back(error); };
  installErrorHooks(IsolateId::main);
  Gtk::Button button("boom");
  button.set_name("test.boom");
  // An exception must not unwind through GTK's C code; glibmm catches it and passes it to
  // installed handlers, and with no handler it ends the program.
  button.signal_clicked().connect([] { throw std::runtime_error("handler broke"); });
  ui.show(button);
  ui.click("test.boom");
  (void)rt::Worker::current()->post([] { throw std::runtime_error("job broke"); });
  // The click comes before the posted job, so the reports arrive in that order: index 0 is the
  // handler's error, index 1 the job's.
  ASSERT_TRUE(ui.waitFor([&] { return reported.size() == 2; }));
  EXPECT_NE(reported[0].find("handler broke"), std::string::npos);
  EXPECT_NE(reported[1].find("job broke"), std::string::npos);
  EXPECT_EQ(log.count("Uncaught error in a view handler: "), 1);
  EXPECT_EQ(log.count("Uncaught error in a worker job: "), 1);
  appHooks() = AppHooks{};
}

// Run only as the child of the next test: it fails on purpose.
TEST(Harness, DeliberateFailureForTheScreenshot) {
  // In a normal run the variable is not set and the test is skipped, so its failure does not count
  // against the suite.
  if (!std::getenv("SOFTPHONE_UI_DELIBERATE_FAILURE")) GTEST_SKIP() << "only as a child of ScreenshotOfAFailingTest";
  UI_HARNESS(ui);
  Gtk::Label label("failing");
  ui.show(label);
  // Records a failure without leaving the body, and makes the process end with a nonzero code,
  // which the parent test checks.
  ADD_FAILURE() << "deliberate";
}

// Forks and runs this binary again with the failing test alone, then inspects the directory it was
// given. A separate process is needed because a failure recorded here would fail this test as
// well.
TEST(Harness, AFailingTestLeavesAScreenshot) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  TempDir shots;
  pid_t child = fork();
  if (child == 0) {
    // Both variables are set after the fork, so they reach the child's program but leave the
    // parent's environment as it was.
    setenv("SOFTPHONE_UI_DELIBERATE_FAILURE", "1", 1);
    setenv("SOFTPHONE_UI_SHOTS", shots.path().c_str(), 1);
    int devnull = open("/dev/null", O_WRONLY);
    // Hides the child's standard output, whose FAILED lines would otherwise appear in the middle
    // of this run's results; stderr stays visible.
    dup2(devnull, 1);
    // /proc/self/exe names the running binary wherever it was built. The exec also gives the child
    // a fresh start with its own X connection, instead of the one copied by the fork.
    execl("/proc/self/exe", "views_test", "--gtest_filter=Harness.DeliberateFailureForTheScreenshot", nullptr);
    // Reached just when exec fails; _exit skips the exit handlers inherited from the parent. 127
    // would satisfy the nonzero check below, but the missing picture would then fail the test.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A child killed by a signal is not accepted: it must have run to its end and returned a code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0) << "the child fails";
  std::vector<std::filesystem::path> pngs;
  for (const auto& e : std::filesystem::directory_iterator(shots.path())) pngs.push_back(e.path());
  ASSERT_EQ(pngs.size(), 1u);
  // The name is made of suite, test and a number starting at 0, so the picture can be matched to
  // its test.
  EXPECT_EQ(pngs[0].filename().string(), "Harness.DeliberateFailureForTheScreenshot-0.png");
  std::ifstream in(pngs[0], std::ios::binary);
  char magic[8] = {};
  in.read(magic, 8);
  // A PNG file starts with one non-text byte followed by the letters PNG, so the comparison begins
  // at the second byte.
  EXPECT_EQ(std::string(magic + 1, 3), "PNG");
}

}  // namespace
