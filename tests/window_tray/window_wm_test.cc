// The window and the tray on a private X display managed by openbox, on a
// private session bus with a StatusNotifierWatcher stand-in
// (with_openbox.sh): a real GTK window under the window facility, the root
// view's window duties, the exit road with a recorded process end, and the
// tray read and clicked over D-Bus (dbusmenu.py). Window state is read with
// xprop and xwininfo, changed with xdotool and wmctrl.
#include <gtest/gtest.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include <future>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/exit_dialog.h"
#include "app/my_app_events.h"
#include "command_output.h"
#include "config/general_settings.h"
#include "config/live_config.h"
#include "desktop/desktop_window.h"
#include "desktop/tray_icon.h"
#include "helper/preferences.h"
#include "l10n/s.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui_harness.h"

// After gtkmm: Xlib's macros clash with its headers.
#include <gdk/gdkx.h>

namespace {

using Json = nlohmann::json;
// The X window title, which is also how the tests name the window to wmctrl when they ask the
// window manager to close it.
constexpr const char* kTitle = "Marivelt SoftPhone 2";

std::string scriptDir() { return std::string(SOFTPHONE_SOURCE_DIR) + "/tests/window_tray/"; }

// A command run beside the GTK loop, which keeps serving D-Bus and X.
std::string run(UiHarness& ui, const std::string& command) {
  // The command string is copied into the task, so the worker thread holds no reference to the
  // caller's argument. The added redirect keeps error text out of what the callers parse.
  auto output = std::async(std::launch::async, [command] { return commandOutput(command + " 2>/dev/null"); });
  ui.waitFor([&] { return output.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
             std::chrono::milliseconds(10000));
  // An empty string stands both for a command that printed nothing and for one not ready after 10
  // s. The helpers below turn it into an empty menu, a zero geometry or window 0, so a polling
  // caller simply tries again.
  return output.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready ? output.get() : "";
}

// The tray as a StatusNotifierItem host sees it.
struct TrayView {
  // Kept in menu order, submenu entries included, since tests compare the whole list at once.
  std::vector<std::string> labels;  // without separators
  Json items;
};

TrayView trayMenu(UiHarness& ui) {
  TrayView view;
  std::string out = run(ui, "/usr/bin/python3 " + scriptDir() + "dbusmenu.py layout");
  if (out.empty()) return view;
  // With exceptions switched off, broken JSON gives a discarded value. It is not an array, so the
  // check below returns a view without labels instead of throwing.
  view.items = Json::parse(out, nullptr, false);
  if (!view.items.is_array()) return view;
  for (const auto& i : view.items) {
    // An entry that has no type counts as a normal one; its label is then compared like the
    // others.
    if (i.value("type", "") != "separator") view.labels.push_back(i.value("label", ""));
  }
  return view;
}

// Polls until the labels match exactly, in number and order. Each poll runs the script again, and
// the GTK loop goes on during it, so the application can rebuild its menu meanwhile.
bool waitForMenu(UiHarness& ui, const std::vector<std::string>& labels, TrayView* seen = nullptr) {
  TrayView last;
  bool ok = ui.waitFor(
      [&] {
        last = trayMenu(ui);
        return last.labels == labels;
      },
      std::chrono::milliseconds(8000));
  // The last reading is handed out on failure too, so a caller's later checks work on what was
  // really there.
  if (seen) *seen = last;
  if (!ok) {
    std::string got;
    for (const auto& l : last.labels) got += "[" + l + "]";
    // A non-fatal failure, so a test may ignore the return value and is still marked as failed. A
    // menu of two entries is printed as [Display][Terminate].
    ADD_FAILURE() << "tray menu: " << got;
  }
  return ok;
}

// The quotes keep a label with spaces, such as Do not Disturb, one argument, so a label must not
// contain a single quote. Nothing is reported back: the caller has to wait for the effect of the
// click.
void clickTray(UiHarness& ui, const std::string& label) {
  run(ui, "/usr/bin/python3 " + scriptDir() + "dbusmenu.py click '" + label + "'");
}

Json trayItem(UiHarness& ui) {
  std::string out = run(ui, "/usr/bin/python3 " + scriptDir() + "dbusmenu.py item");
  // No output becomes an empty object, so that value() gives its default and a waiting test polls
  // again.
  return Json::parse(out.empty() ? "{}" : out, nullptr, false);
}

// The defaults are also the answer for a window that xwininfo cannot find: 0 x 0 and not viewable.
struct Geometry {
  int width = 0;
  int height = 0;
  bool viewable = false;
};

Geometry geometry(UiHarness& ui, unsigned long xid) {
  std::string out = run(ui, "xwininfo -id " + std::to_string(xid));
  Geometry g;
  std::smatch m;
  // The capital W matters: xwininfo also prints a "Border width" line, which this pattern does not
  // match.
  if (std::regex_search(out, m, std::regex("Width: (\\d+)"))) g.width = std::stoi(m[1]);
  if (std::regex_search(out, m, std::regex("Height: (\\d+)"))) g.height = std::stoi(m[1]);
  // A hidden window reports IsUnMapped instead, so its size can still be read while this is false.
  g.viewable = out.find("IsViewable") != std::string::npos;
  return g;
}

// Asks the window manager's own state property, not GTK, so it shows what openbox really applied.
// No output reads as false.
bool above(UiHarness& ui, unsigned long xid) {
  return run(ui, "xprop -id " + std::to_string(xid) + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") !=
         std::string::npos;
}

// xdotool prints the id in decimal, the form in which xid is held, so the two compare directly. 0
// means that no active window was reported.
unsigned long activeWindow(UiHarness& ui) {
  std::string out = run(ui, "xdotool getactivewindow");
  return out.empty() ? 0 : std::stoul(out);
}

// The tray made once per process: its D-Bus object path is fixed, and a
// second indicator cannot export it while the first one's disposal waits.
std::shared_ptr<desktop::TrayFacility> systemTray() {
  // Made at the first call and not before. A null result would stay for the whole process, and
  // each start() would then report it.
  static auto tray = desktop::makeSystemTray();
  return tray;
}

// The PBX features, scripted.
class ScriptedFeatures : public desktop::TrayFeatureSource {
 public:
  // False unless a test sets it before start(), which is why the other tests expect only the
  // window entries in the menu.
  bool pbxApiReady() const override { return ready; }
  FeatureState dnd() const override { return dndState; }
  FeatureState callWaiting() const override { return FeatureState::off; }
  desktop::TrayForwarding forwarding(feature_handling::FwdType type) const override {
    // A number with the state off: the menu shows it in the label, as in "Immediately: 0301234".
    // The other two types have no number, and their entries are expected to be disabled.
    if (type == feature_handling::FwdType::immediate) return {std::string("0301234"), FeatureState::off};
    return {std::nullopt, FeatureState::off};
  }
  // Flips the state first and notifies after, so a listener that reads dnd() from the callback
  // gets the new value.
  void toggleDnd() override {
    dndState = dndState == FeatureState::on ? FeatureState::off : FeatureState::on;
    if (changed) changed();
  }
  void toggleCallWaiting() override {}
  void requestForwarding(feature_handling::FwdType, desktop::TrayForwarding) override {}
  // Holds one listener; a later call replaces the earlier one.
  void watch(std::function<void()> f) override { changed = std::move(f); }
  bool ready = false;
  FeatureState dndState = FeatureState::off;
  std::function<void()> changed;
};

// SetUp prepares the process-wide hooks and the tray, but no window. A test sets its own hooks,
// opens the harness and calls start(), since the window needs the display.
class WindowWmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves SetUp here, yet gtest still runs TearDown, which therefore has to cope with
    // members that were never set.
    if (!std::getenv("SNI_ITEMS_FILE")) GTEST_SKIP() << "runs under with_openbox.sh";
    S::load("en");
    // Static state outlives a test, so a dialog or an exit left over from the one before would
    // change how the next close is handled.
    ExitDialog::exitDialogOpen = false;
    ExitDialog::pendingExit().reset();
    // Counts the process end instead of carrying it out, so the test can go on after it and check
    // how often it came.
    exitProcessHook() = [this] { exits++; };
    features = std::make_shared<ScriptedFeatures>();
    auto& tray = desktop::TrayIcon::instance();
    tray.setFeatureSource(features);
    tray.setMenuContext([this]() -> ViewContext* { return &context; });
  }
  void TearDown() override {
    events.reset();
    closeWindow();
    desktop::setWindowFacility(nullptr);
    auto& tray = desktop::TrayIcon::instance();
    // The tray singleton and the hooks outlive the fixture, while their callbacks capture this or
    // locals of a test body. Clearing them keeps a later test from calling into dead objects.
    tray.setMenuContext(nullptr);
    tray.setFeatureSource(nullptr);
    tray.setFacility(nullptr);
    exitProcessHook() = nullptr;
    exitSipActiveHook() = nullptr;
    exitShutdownHook() = nullptr;
    ExitDialog::exitDialogOpen = false;
    ExitDialog::pendingExit().reset();
  }

  // As the runner does: a window shown at 1280 x 720, then the facility
  // and the root view's duties.
  void start(UiHarness& ui, const GeneralSettings& settings) {
    GtkWidget* raw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window = Glib::wrap(GTK_WINDOW(raw));
    window->set_title(kTitle);
    window->set_default_size(1280, 720);
    window->add(*Gtk::manage(new Gtk::Label("softphone")));
    window->show_all();
    // The X id is read only after the window is mapped, as it belongs to the GDK window, which a
    // widget has once it is realized.
    ui.waitFor([&] { return window->get_mapped(); });
    xid = gdk_x11_window_get_xid(window->get_window()->gobj());
    // A new flag for each window, shared with the signal handler through its own heap copy. It can
    // be read after the widget is gone, and the closure's notify frees the copy.
    destroyed = std::make_shared<bool>(false);
    g_signal_connect_data(raw, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            **static_cast<std::shared_ptr<bool>*>(data) = true;
                          }),
                          new std::shared_ptr<bool>(destroyed),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<bool>*>(data); },
                          GConnectFlags(0));
    desktop::attachMainWindow(*window);
    // The test's settings are the first delivery: the store has none.
    context.isMounted = false;
    events = std::make_unique<MyAppEvents>(context);
    // Once GTK has the display (the harness opens it): made before, the
    // tray would be none.
    EXPECT_NE(systemTray(), nullptr) << "no tray on the private session bus";
    desktop::TrayIcon::instance().setFacility(systemTray());
    auto tray = desktop::TrayIcon::instance().initSystemTray();
    ui.waitFor([&] { return tray.isDone(); });
    // Both start-up tasks must be finished before the settings go in, so that hiding at the start
    // or closing to the tray meets a tray and window duties already set up.
    ui.waitFor([&] { return events->ready().isDone(); });
    context.isMounted = true;
    events->onNewConfig(CfgCat::generalSettings, ConfigValue(settings));
  }
  // The application may have destroyed the window itself, as in the test with a second close, so
  // the flag is asked before GTK is. Before start() both pointers are null and nothing happens.
  void closeWindow() {
    if (window && destroyed && !*destroyed) gtk_widget_destroy(GTK_WIDGET(window->gobj()));
    window = nullptr;
  }
  // Plays an application restart inside one process: window, facility and duties are new and xid
  // changes, while the stored preferences, the context and the tray stay.
  void restart(UiHarness& ui, const GeneralSettings& settings) {
    events.reset();
    closeWindow();
    desktop::setWindowFacility(nullptr);
    start(ui, settings);
  }

  TempHome home;
  RecordingContext context;
  std::shared_ptr<ScriptedFeatures> features;
  std::unique_ptr<MyAppEvents> events;
  Gtk::Window* window = nullptr;
  std::shared_ptr<bool> destroyed;
  unsigned long xid = 0;
  int exits = 0;
};

// The switches go by position: settings(false, true) starts hidden, settings(true) closes to the
// tray.
GeneralSettings settings(bool exitToTray = false, bool startHidden = false, bool onTop = false) {
  GeneralSettings g;
  g.exitToTray = exitToTray;
  g.startHidden = startHidden;
  g.appAlwaysOnTop = onTop;
  return g;
}

TEST_F(WindowWmTest, SizeAcrossARestartAndAlwaysOnTop) {
  UI_HARNESS(ui);
  start(ui, settings());
  Geometry g;
  ASSERT_TRUE(ui.waitFor([&] {
    g = geometry(ui, xid);
    return g.width == 1280 && g.height == 720;
  })) << g.width << "x" << g.height;

  // The window manager has answered the restore (the default size): the
  // user's resize comes after it and is saved.
  run(ui, "xdotool windowsize " + std::to_string(xid) + " 900 850");
  // The stored values are optional, and an empty one never equals 900.0, so this also waits for
  // the first save.
  ASSERT_TRUE(ui.waitFor([] {
    return Preferences::getDouble("windowWidth") == 900.0 && Preferences::getDouble("windowHeight") == 850.0;
  })) << Preferences::getDouble("windowWidth").value_or(0) << "x" << Preferences::getDouble("windowHeight").value_or(0);
  // Right after the next start the window manager's late answers to the
  // first map and to the minimum come before the stored size: the stored
  // size stays and the window gets it.
  restart(ui, settings());
  // start() always asks for 1280 x 720, so 900 x 850 can only come from the stored size.
  ASSERT_TRUE(ui.waitFor([&] {
    g = geometry(ui, xid);
    return g.width == 900 && g.height == 850;
  })) << g.width << "x" << g.height;
  // The facility's own idea of the size is checked apart from the X server's, since it may follow
  // later.
  ASSERT_TRUE(ui.waitFor([] { return desktop::windowFacility().size() == desktop::WindowSize{900, 850}; }));
  EXPECT_EQ(Preferences::getDouble("windowWidth"), 900.0);
  EXPECT_EQ(Preferences::getDouble("windowHeight"), 850.0);

  events->onNewConfig(CfgCat::generalSettings, ConfigValue(settings(false, false, true)));
  EXPECT_TRUE(ui.waitFor([&] { return above(ui, xid); }));
  events->onNewConfig(CfgCat::generalSettings, ConfigValue(settings(false, false, false)));
  EXPECT_TRUE(ui.waitFor([&] { return !above(ui, xid); }));
}

TEST_F(WindowWmTest, StartHiddenShowsOnlyTheTray) {
  UI_HARNESS(ui);
  start(ui, settings(false, true));
  EXPECT_TRUE(ui.waitFor([&] { return !geometry(ui, xid).viewable; }));
  EXPECT_FALSE(LiveConfig::instance().appIsVisible());
  waitForMenu(ui, {"Display", "Terminate"});
  Json item = trayItem(ui);
  EXPECT_EQ(item.value("Title", ""), "Marivelt SoftPhone 2");
  EXPECT_EQ(item.value("IconName", ""), "tray_default_dark");
}

TEST_F(WindowWmTest, ExitToTrayAndTheWindowItems) {
  UI_HARNESS(ui);
  start(ui, settings(true));
  ASSERT_TRUE(ui.waitFor([&] { return geometry(ui, xid).viewable; }));
  waitForMenu(ui, {"Hide", "Minimise", "Terminate"});
  // wmctrl asks the window manager for a polite close, which reaches the application as a delete
  // request, the same as a click on the title bar's button.
  run(ui, std::string("wmctrl -c '") + kTitle + "'");
  ASSERT_TRUE(ui.waitFor([&] { return !geometry(ui, xid).viewable; }));
  EXPECT_FALSE(LiveConfig::instance().appIsVisible());
  // Hidden, not destroyed: the steps below go on with the same xid.
  EXPECT_FALSE(*destroyed);
  waitForMenu(ui, {"Display", "Terminate"});
  clickTray(ui, "Display");
  ASSERT_TRUE(ui.waitFor([&] { return geometry(ui, xid).viewable; }));
  EXPECT_TRUE(ui.waitFor([] { return LiveConfig::instance().appIsVisible(); }));
  waitForMenu(ui, {"Hide", "Minimise", "Terminate"});
  clickTray(ui, "Minimise");
  ASSERT_TRUE(ui.waitFor([] { return !LiveConfig::instance().appIsVisible(); }));
  // A minimised window offers Restore where a hidden one offers Display, so the menu tells the two
  // states apart although appIsVisible() is false in both.
  waitForMenu(ui, {"Restore", "Terminate"});
  clickTray(ui, "Restore");
  ASSERT_TRUE(ui.waitFor([] { return LiveConfig::instance().appIsVisible(); }));
  clickTray(ui, "Hide");
  ASSERT_TRUE(ui.waitFor([&] { return !geometry(ui, xid).viewable; }));
  waitForMenu(ui, {"Display", "Terminate"});
}

TEST_F(WindowWmTest, FrontFromTheTrayWhileAnotherClientHasTheFocus) {
  UI_HARNESS(ui);
  start(ui, settings());
  ASSERT_TRUE(ui.waitFor([&] { return activeWindow(ui) == xid; }));
  // The shell puts xmessage in the background and prints its PID. The client's output is
  // redirected because it would otherwise hold the pipe open, and run() would wait for xmessage to
  // end.
  std::string pid = run(ui, "sh -c 'xmessage -name other -geometry 600x400+0+0 other >/dev/null 2>&1 & echo $!'");
  ASSERT_FALSE(pid.empty());
  ASSERT_TRUE(ui.waitFor([&] {
    unsigned long active = activeWindow(ui);
    // 0 differs from xid too, so it is excluded: no active window does not mean that the other
    // client has the focus.
    return active != 0 && active != xid;
  })) << "the other client takes the focus";
  clickTray(ui, "Minimise");
  ASSERT_TRUE(ui.waitFor([] { return !LiveConfig::instance().appIsVisible(); }));
  waitForMenu(ui, {"Restore", "Terminate"});
  clickTray(ui, "Restore");
  EXPECT_TRUE(ui.waitFor([&] { return activeWindow(ui) == xid; }));
  // On top only for the moment it takes.
  EXPECT_TRUE(ui.waitFor([&] { return !above(ui, xid); }));
  // A condition that is never true lets the GTK loop run for 300 ms, so a late return of the
  // on-top state would be seen by the check below.
  ui.waitFor([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_FALSE(above(ui, xid));
  std::system(("kill " + pid).c_str());
}

TEST_F(WindowWmTest, NotRegisteredCloseAndTerminateEndWithoutAsking) {
  UI_HARNESS(ui);
  exitSipActiveHook() = [] { return false; };
  start(ui, settings());
  ASSERT_TRUE(ui.waitFor([&] { return geometry(ui, xid).viewable; }));
  run(ui, std::string("wmctrl -c '") + kTitle + "'");
  ASSERT_TRUE(ui.waitFor([&] { return exits == 1; }));
  ASSERT_EQ(context.dialogs.size(), 1u);
  // A dialog without buttons only informs; no answer is needed for the exit to go on.
  EXPECT_TRUE(context.dialogs[0].buttons.empty());
  // The process end was only recorded, so the test clears the flag by hand and Terminate starts
  // with no dialog open.
  ExitDialog::exitDialogOpen = false;
  waitForMenu(ui, {"Hide", "Minimise", "Terminate"});
  clickTray(ui, "Terminate");
  ASSERT_TRUE(ui.waitFor([&] { return exits == 2; }));
  EXPECT_EQ(context.dialogs.size(), 1u) << "Terminate asks nothing";
}

TEST_F(WindowWmTest, RegisteredCloseAsksNoKeepsASecondCloseDuringTheExitDestroys) {
  UI_HARNESS(ui);
  exitSipActiveHook() = [] { return true; };
  // Keeps the shutdown pending until the test completes it, which holds the exit at the point
  // where a second close can arrive.
  rt::Completer<void> shutdown;
  exitShutdownHook() = [&] { return shutdown.task(); };
  start(ui, settings());
  ASSERT_TRUE(ui.waitFor([&] { return geometry(ui, xid).viewable; }));
  run(ui, std::string("wmctrl -c '") + kTitle + "'");
  ASSERT_TRUE(ui.waitFor([&] { return context.dialogs.size() == 1; }));
  // Answers are button indexes: 1 is No, and 0, used further down, confirms the exit.
  context.dialogs[0].onAnswer(1);
  EXPECT_FALSE(ExitDialog::exitDialogOpen);
  // A No must leave nothing behind that blocks the next close, so this one has to ask again.
  run(ui, std::string("wmctrl -c '") + kTitle + "'");
  ASSERT_TRUE(ui.waitFor([&] { return context.dialogs.size() == 2; }));
  EXPECT_TRUE(geometry(ui, xid).viewable) << "No keeps the window";
  context.dialogs[1].onAnswer(0);
  ASSERT_TRUE(ui.waitFor([&] { return context.dialogs.size() == 3; }));
  EXPECT_EQ(context.dialogs[2].title, "Closing Softphone...");
  run(ui, std::string("wmctrl -c '") + kTitle + "'");
  ASSERT_TRUE(ui.waitFor([&] { return *destroyed; }));
  // The window is gone, but the process end still waits for the shutdown task.
  EXPECT_EQ(exits, 0);
  shutdown.complete();
  ASSERT_TRUE(ui.waitFor([&] { return exits >= 1; }));
}

TEST_F(WindowWmTest, TrayFeaturesAndIcons) {
  UI_HARNESS(ui);
  features->ready = true;
  start(ui, settings());
  TrayView view;
  waitForMenu(ui,
              {"Reachability", "Do not Disturb", "Call waiting", "Call forwarding", "Immediately: 0301234", "On busy",
               "On no reply", "Hide", "Minimise", "Terminate"},
              &view);
  for (const auto& i : view.items) {
    std::string label = i.value("label", "");
    if (label == "On busy" || label == "On no reply" || label == "Reachability") {
      // The defaults passed to value() are the opposite of what is expected, so a missing key
      // fails the check instead of passing it.
      EXPECT_FALSE(i.value("enabled", true)) << label;
      EXPECT_EQ(i.value("toggle", ""), "") << label;
    }
    if (label == "Do not Disturb") {
      EXPECT_EQ(i.value("toggle", ""), "checkmark");
      EXPECT_FALSE(i.value("checked", true));
    }
  }
  clickTray(ui, "Do not Disturb");
  EXPECT_TRUE(ui.waitFor([&] {
    for (const auto& i : trayMenu(ui).items)
      if (i.value("label", "") == "Do not Disturb") return i.value("checked", false);
    return false;
  }));
  EXPECT_EQ(features->dndState, FeatureState::on);

  auto online = desktop::TrayIcon::instance().updateTrayIcon("online");
  EXPECT_TRUE(ui.waitFor([&] { return trayItem(ui).value("IconName", "") == "tray_online_dark"; }));
  Calors::setCurrentMode(Brightness::dark);
  // No status is passed: the refresh keeps "online" and picks the icon again for the new mode. The
  // suffix is the icon's shade, so dark mode gives tray_online_light.
  auto refresh = desktop::TrayIcon::instance().refreshTrayIcon();
  EXPECT_TRUE(ui.waitFor([&] { return trayItem(ui).value("IconName", "") == "tray_online_light"; }));
  // The mode is static, so it is set back for later tests; it also makes the offline icon the dark
  // one.
  Calors::setCurrentMode(Brightness::light);
  auto offline = desktop::TrayIcon::instance().updateTrayIcon("offline");
  Json item;
  EXPECT_TRUE(ui.waitFor([&] {
    item = trayItem(ui);
    return item.value("IconName", "") == "tray_offline_dark";
  }));
  // Only the end is compared, because the folder in front depends on where the program lies.
  EXPECT_TRUE(item.value("IconThemePath", "").ends_with("assets/images/tray_icons"));
}

}  // namespace
