// The application settings page's model without GTK: the in-memory config
// box, the virtual clock and real autostart entries in a temporary
// XDG_CONFIG_HOME.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/my_app_events.h"
#include "desktop/desktop_autostart.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui/app_settings/app_settings_model.h"
#include "bounded_time.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

namespace fs = std::filesystem;

// Runs AppSettingsModel on a worker over an in-memory store and compares what the model shows with
// what was stored. make() builds the model and waits until it is ready, on() reads from it, and
// finish() runs a change and lets the stored section come back; general() and pui() read the store
// directly. Tests about the time before loading build the model themselves, and the last one uses
// MyAppEvents in its place.
class AppSettingsTest : public ::testing::Test {
 protected:
  // The store is installed before a model exists, and the language is fixed so that texts do not
  // depend on the machine.
  void SetUp() override {
    installMemoryConfig(*worker_, store_);
    runOn(*worker_, [] { S::load("en_US"); });
  }
  // Without this the model would be destroyed on the test thread, as a member, instead of on its
  // worker.
  void TearDown() override { runOn(*worker_, [this] { model_.reset(); }); }

  // A second call replaces the model. The default platform leaves the desktop alone; tests of the
  // real entry pass AppSettingsPlatform::desktop().
  void make(AppSettingsPlatform platform = fakeAutostart()) {
    runOn(*worker_, [this, platform] { model_ = std::make_unique<AppSettingsModel>(context_, platform); });
    awaitOn(*worker_, [this] { return model_->ready(); });
  }
  static AppSettingsPlatform fakeAutostart() {
    AppSettingsPlatform platform;
    // Reports success at once without writing an entry, so the autostart switch can be stored like
    // the others.
    platform.configureAutoStart = [](bool) { return rt::Task<bool>::fromValue(true); };
    return platform;
  }
  template <typename F>
  auto on(F fn) {
    return runOn(*worker_, [this, fn] { return fn(*model_); });
  }
  // Awaits the task that the change returns, then runs two empty tasks so that work queued by the
  // store's notification, and what that queues in turn, is done before the test looks.
  template <typename F>
  void finish(F start) {
    awaitOn(*worker_, [this, start] { return start(*model_); });
    runOn(*worker_, [] {});  // the stored section comes back through the listener
    runOn(*worker_, [] {});
  }
  // The section must have been stored before, by the test or by the model; any_cast throws if the
  // stored type differs.
  GeneralSettings general() { return std::any_cast<GeneralSettings>(*store_->get("generalSettings")); }
  PuiSettings pui() { return std::any_cast<PuiSettings>(*store_->get("userInterface")); }
  std::size_t puts() { return store_->putLog().size(); }

  // Declaration order matters: the virtual clock and the temporary home exist before the worker
  // starts and are destroyed after it has gone, and the model is declared after the context it is
  // given.
  VirtualClockScope time_;
  TempHome home_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker_{"main"};
  RecordingContext context_;
  std::unique_ptr<AppSettingsModel> model_;
};

TEST_F(AppSettingsTest, NothingStoredShowsTheDefaults) {
  make();
  for (AppSwitch which : kAppSwitches) {
    // These two switches are on when nothing is stored; the others start off.
    const bool expected =
        which == AppSwitch::showQuickAccessBar || which == AppSwitch::interactiveRegisterIndicator;
    EXPECT_EQ(on([which](AppSettingsModel& m) { return m.value(which); }), expected) << appSwitchName(which);
  }
  EXPECT_EQ(on([](AppSettingsModel& m) { return m.sortContactsBy(); }), "firstname");
  EXPECT_EQ(puts(), 0u) << "showing stores nothing";
}

TEST_F(AppSettingsTest, StatusBarShowsOffOnlyForAnExplicitFalseAndWhileLoading) {
  PuiSettings stored;
  stored.showQuickAccessBar = std::nullopt;
  store_->put("userInterface", stored);
  // Building and reading happen in one worker task, so the load cannot finish on that worker in
  // between. The result is false only if the model is not loaded and the switch also shows off.
  const bool beforeLoad = runOn(*worker_, [this] {
    model_ = std::make_unique<AppSettingsModel>(context_, fakeAutostart());
    return model_->loaded() || model_->value(AppSwitch::showQuickAccessBar);
  });
  EXPECT_FALSE(beforeLoad) << "off until the sections have loaded";
  awaitOn(*worker_, [this] { return model_->ready(); });
  EXPECT_TRUE(on([](AppSettingsModel& m) { return m.value(AppSwitch::showQuickAccessBar); })) << "no value: on";
  // Now an explicit false is stored while the model is alive; it must reach the switch without a
  // new model.
  stored.showQuickAccessBar = false;
  store_->put("userInterface", stored);
  runOn(*worker_, [] {});
  runOn(*worker_, [] {});
  EXPECT_FALSE(on([](AppSettingsModel& m) { return m.value(AppSwitch::showQuickAccessBar); }));
}

TEST_F(AppSettingsTest, EachSwitchStoresItsFieldAndKeepsTheOthers) {
  GeneralSettings stored;
  // These fields belong to no switch tested here and differ from their defaults, so a switch that
  // stored a fresh section instead of changing the loaded one would lose them.
  stored.logToFile = true;
  stored.sortContactsBy = "lastname";
  store_->put("generalSettings", stored);
  PuiSettings storedPui;
  storedPui.clickToDialKey = "F5";
  store_->put("userInterface", storedPui);
  make();
  for (AppSwitch which : kAppSwitches) {
    // The target is the opposite of what is shown, so each switch really changes: autoStart goes
    // from off to on, showQuickAccessBar from on to off.
    const bool target = !on([which](AppSettingsModel& m) { return m.value(which); });
    finish([which, target](AppSettingsModel& m) { return m.setSwitch(which, target); });
    EXPECT_EQ(on([which](AppSettingsModel& m) { return m.value(which); }), target) << appSwitchName(which);
    EXPECT_EQ(general().logToFile, true) << appSwitchName(which);
    EXPECT_EQ(general().sortContactsBy, "lastname") << appSwitchName(which);
    EXPECT_EQ(pui().clickToDialKey, "F5") << appSwitchName(which);
  }
  // Read after the loop, the sections also show that later switches kept the fields of earlier
  // ones: six ended on, and the two that began on ended off.
  const GeneralSettings g = general();
  const PuiSettings p = pui();
  EXPECT_TRUE(g.reportSentry);
  EXPECT_TRUE(g.autoStart);
  EXPECT_TRUE(g.startHidden);
  EXPECT_TRUE(g.exitToTray);
  EXPECT_EQ(g.focusWindowOnIncomingCall, true);
  EXPECT_EQ(g.appAlwaysOnTop, true);
  EXPECT_EQ(p.showQuickAccessBar, false);
  EXPECT_EQ(p.interactiveRegisterIndicator, false);
}

TEST_F(AppSettingsTest, AClickBeforeLoadingStoresNothing) {
  GeneralSettings stored;
  stored.logToFile = true;
  store_->put("generalSettings", stored);
  // Counted after the test's own put, so the comparison below sees just what the model adds.
  const std::size_t before = puts();
  runOn(*worker_, [this] {
    // The model is built and clicked within one task, before its sections are there. Storing at
    // this point would write defaults over logToFile.
    model_ = std::make_unique<AppSettingsModel>(context_, fakeAutostart());
    (void)model_->setSwitch(AppSwitch::exitToTray, true);
    (void)model_->setSortContactsBy("lastname");
  });
  // Waiting for the load and one more task gives a postponed write the chance to show.
  awaitOn(*worker_, [this] { return model_->ready(); });
  runOn(*worker_, [] {});
  EXPECT_EQ(puts(), before);
  EXPECT_EQ(general().logToFile, true);
  EXPECT_FALSE(general().exitToTray);
}

TEST_F(AppSettingsTest, TheSameSortOrderIsStoredAgain) {
  make();
  // "firstname" is already shown as the default, yet choosing it is stored. Each valid choice adds
  // one put, repeated or not: 1, 2, then 3 with "lastname"; "middlename" leaves the count at 3.
  finish([](AppSettingsModel& m) { return m.setSortContactsBy("firstname"); });
  EXPECT_EQ(puts(), 1u);
  EXPECT_EQ(general().sortContactsBy, "firstname");
  finish([](AppSettingsModel& m) { return m.setSortContactsBy("firstname"); });
  EXPECT_EQ(puts(), 2u);
  finish([](AppSettingsModel& m) { return m.setSortContactsBy("lastname"); });
  EXPECT_EQ(on([](AppSettingsModel& m) { return m.sortContactsBy(); }), "lastname");
  finish([](AppSettingsModel& m) { return m.setSortContactsBy("middlename"); });
  EXPECT_EQ(puts(), 3u) << "an unknown entry is not stored";
}

TEST_F(AppSettingsTest, AutostartOnWritesTheEntryAndOffRemovesIt) {
  make(AppSettingsPlatform::desktop());
  const std::string entry = runOn(*worker_, [] { return desktop::autostartEntryPath(); });
  // rfind() from position 0 tests for a prefix. The assertion ends the test before an entry could
  // be written outside the temporary home.
  ASSERT_EQ(entry.rfind(home_.configHome().string(), 0), 0u) << entry;
  finish([](AppSettingsModel& m) { return m.setSwitch(AppSwitch::autoStart, true); });
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(general().autoStart);
  finish([](AppSettingsModel& m) { return m.setSwitch(AppSwitch::autoStart, false); });
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(general().autoStart);
  EXPECT_TRUE(context_.toasts.empty());
}

TEST_F(AppSettingsTest, AutostartThatCannotBeWrittenToastsAndStoresNothing) {
  // A file where the autostart folder belongs: no entry can be made, also as root.
  fs::create_directories(home_.configHome());
  std::ofstream(home_.configHome() / "autostart") << "in the way";
  make(AppSettingsPlatform::desktop());
  finish([](AppSettingsModel& m) { return m.setSwitch(AppSwitch::autoStart, true); });
  // Switching on needs the entry: when writing fails, the setting is not stored, the user gets a
  // toast and the switch stays off.
  EXPECT_EQ(puts(), 0u) << "nothing stored";
  ASSERT_EQ(context_.toasts.size(), 1u);
  EXPECT_EQ(context_.toasts[0], runOn(*worker_, [] { return S::current().SetAutostartError(); }));
  EXPECT_FALSE(on([](AppSettingsModel& m) { return m.value(AppSwitch::autoStart); }));

  // A failed removal is stored as off all the same.
  GeneralSettings stored;
  stored.autoStart = true;
  store_->put("generalSettings", stored);
  // Lets the model that is still open take in the section just stored by the test.
  runOn(*worker_, [] {});
  runOn(*worker_, [] {});
  EXPECT_TRUE(on([](AppSettingsModel& m) { return m.value(AppSwitch::autoStart); }));
  AppSettingsPlatform failing;
  // This platform reports failure for both directions; the new model built with it starts from the
  // stored autoStart = true.
  failing.configureAutoStart = [](bool) { return rt::Task<bool>::fromValue(false); };
  runOn(*worker_, [this, failing] { model_ = std::make_unique<AppSettingsModel>(context_, failing); });
  awaitOn(*worker_, [this] { return model_->ready(); });
  finish([](AppSettingsModel& m) { return m.setSwitch(AppSwitch::autoStart, false); });
  EXPECT_FALSE(general().autoStart);
}

TEST_F(AppSettingsTest, AnImportedAutostartValueMakesAndRemovesTheEntry) {
  // The root view's listener of the general settings, as in the application.
  std::unique_ptr<MyAppEvents> events;
  // events is captured by reference, which works because runOn() returns only after the task has
  // run. No settings model exists in this test, so the entry can only come from this listener.
  runOn(*worker_, [this, &events] { events = std::make_unique<MyAppEvents>(context_); });
  awaitOn(*worker_, [&events] { return events->ready(); });
  const std::string entry = runOn(*worker_, [] { return desktop::autostartEntryPath(); });
  ASSERT_EQ(entry.rfind(home_.configHome().string(), 0), 0u) << entry;
  EXPECT_FALSE(fs::exists(entry));

  // An import stores the section; nobody touched the switch.
  GeneralSettings imported;
  imported.autoStart = true;
  imported.logToFile = true;
  store_->put("generalSettings", imported);
  // The listener's work gives the test no task to await, so the file itself is polled, on the
  // worker.
  EXPECT_TRUE(waitUntil([&] { return runOn(*worker_, [&] { return fs::exists(entry); }); }));

  imported.autoStart = false;
  store_->put("generalSettings", imported);
  EXPECT_TRUE(waitUntil([&] { return runOn(*worker_, [&] { return !fs::exists(entry); }); }));
  // Following the import must leave the section's other fields as they were stored.
  EXPECT_EQ(general().logToFile, true);
  // Destroyed on the worker like the model, and before the context it was given.
  runOn(*worker_, [&events] { events.reset(); });
}

}  // namespace
