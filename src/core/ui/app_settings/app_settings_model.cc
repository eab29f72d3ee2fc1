/*
 * Presents the desktop behaviour switches and the contact sort order from two configuration
 * sections and writes changes back. The constructor subscribes to both sections, and the setters
 * do nothing until loaded_ is set when that subscription completes. A setter copies the current
 * section, changes one field and stores the copy, while an arriving section makes onNewConfig
 * notify the observers, who read the values again. Autostart also involves the desktop: its entry
 * is changed before the field is stored, and a refused activation is remembered in
 * autoStartRefused_ instead.
 */
#include "ui/app_settings/app_settings_model.h"

#include "desktop/desktop_autostart.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "ui/factory_reset/factory_reset_dialog.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/elements/toast.h"

namespace {

const logging::Logger kLog("AppSettingsPage");

}  // namespace

// There is no default label, so a compiler that checks enum switches can report a missing
// enumerator. The final return serves values outside the enumerators.
std::string appSwitchName(AppSwitch which) {
  switch (which) {
    case AppSwitch::showQuickAccessBar: return "show_quick_access_bar";
    case AppSwitch::reportSentry: return "report_sentry";
    case AppSwitch::autoStart: return "auto_start";
    case AppSwitch::startHidden: return "start_hidden";
    case AppSwitch::exitToTray: return "exit_to_tray";
    case AppSwitch::focusWindowOnIncomingCall: return "focus_window_on_incoming_call";
    case AppSwitch::appAlwaysOnTop: return "always_on_top";
    case AppSwitch::interactiveRegisterIndicator: return "interactive_register_indicator";
  }
  return "switch";
}

AppSettingsPlatform AppSettingsPlatform::desktop() {
  AppSettingsPlatform platform;
  platform.configureAutoStart = [](bool on) { return desktop::configureAutoStart(on); };
  // The main page is looked up when the callback runs, not when the platform is built, so a page
  // created later is still found. Without a page the call does nothing.
  platform.startSetup = [] {
    if (MyHomePageState* page = MyHomePageState::current()) page->startSetupPage();
  };
  platform.resetSteps = FactoryResetSteps::app();
  return platform;
}

AppSettingsModel::AppSettingsModel(ViewContext& context, AppSettingsPlatform platform)
    : context_(context), platform_(std::move(platform)) {
  auto listening = startCfgListening({CfgCat::generalSettings, CfgCat::userInterface});
  rt::Completer<void> ready;
  ready_ = ready.task();
  std::weak_ptr<bool> alive = alive_;
  // This may run after the model is gone, so the weak pointer is tested before a member is
  // touched. The completer is captured by value and completes in both cases, so a waiter on
  // ready() is not left hanging.
  listening.onDone([this, alive, ready] {
    if (alive.lock()) {
      loaded_ = true;
      changed();
    }
    ready.complete();
  });
}

AppSettingsModel::~AppSettingsModel() {
  *alive_ = false;
  (void)stopCfgListening();
}

void AppSettingsModel::onNewConfig(CfgCat cat, const ConfigValue&) {
  if (cat != CfgCat::generalSettings && cat != CfgCat::userInterface) return;
  // An arriving general section ends the refusal whichever of its fields changed; the switch then
  // shows the stored value again.
  if (cat == CfgCat::generalSettings) autoStartRefused_ = false;
  changed();
}

bool AppSettingsModel::value(AppSwitch which) {
  const GeneralSettings& general = getGeneralSettings();
  const PuiSettings& pui = getPui();
  switch (which) {
    // Only an explicit false hides the bar; while loading the switch shows off.
    case AppSwitch::showQuickAccessBar: return loaded_ && pui.showQuickAccessBar != false;
    case AppSwitch::reportSentry: return general.reportSentry;
    case AppSwitch::autoStart: return general.autoStart && !autoStartRefused_;
    case AppSwitch::startHidden: return general.startHidden;
    case AppSwitch::exitToTray: return general.exitToTray;
    case AppSwitch::focusWindowOnIncomingCall: return general.focusWindowOnIncomingCall.value_or(false);
    case AppSwitch::appAlwaysOnTop: return general.appAlwaysOnTop.value_or(false);
    case AppSwitch::interactiveRegisterIndicator: return pui.interactiveRegisterIndicator.value_or(true);
  }
  return false;
}

std::string AppSettingsModel::sortContactsBy() {
  return getGeneralSettings().contactSortOrder() == ContactSortOrder::lastname ? "lastname" : "firstname";
}

rt::Task<void> AppSettingsModel::storeGeneral(std::function<void(GeneralSettings&)> change) {
  GeneralSettings general = getGeneralSettings();
  change(general);
  auto storing = storeObject(general);
  co_await storing;
}

rt::Task<void> AppSettingsModel::setSwitch(AppSwitch which, bool on) {
  if (!loaded_) {
    kLog.fine("not stored before the settings loaded: " + appSwitchName(which));
    return rt::Task<void>::done();
  }
  switch (which) {
    case AppSwitch::showQuickAccessBar:
    case AppSwitch::interactiveRegisterIndicator: {
      PuiSettings pui = getPui();
      if (which == AppSwitch::showQuickAccessBar) {
        pui.showQuickAccessBar = on;
      } else {
        pui.interactiveRegisterIndicator = on;
      }
      // The lambda captures nothing and takes its values as parameters because a coroutine keeps
      // its parameters in its own frame. Captures would live in the lambda object, which is gone
      // when this return statement ends, while the task may still be waiting.
      return [](AppSettingsModel* self, PuiSettings pui) -> rt::Task<void> {
        auto storing = self->storeObject(pui);
        co_await storing;
      }(this, std::move(pui));
    }
    case AppSwitch::autoStart: return setAutoStart(on);
    case AppSwitch::reportSentry: return storeGeneral([on](GeneralSettings& g) { g.reportSentry = on; });
    case AppSwitch::startHidden: return storeGeneral([on](GeneralSettings& g) { g.startHidden = on; });
    case AppSwitch::exitToTray: return storeGeneral([on](GeneralSettings& g) { g.exitToTray = on; });
    case AppSwitch::focusWindowOnIncomingCall:
      return storeGeneral([on](GeneralSettings& g) { g.focusWindowOnIncomingCall = on; });
    case AppSwitch::appAlwaysOnTop: return storeGeneral([on](GeneralSettings& g) { g.appAlwaysOnTop = on; });
  }
  return rt::Task<void>::done();
}

// Changes the desktop entry first, so a refused activation can return before anything is stored.
// With autoStart stored as false, on = true and a result of false, the user gets a toast and the
// section keeps false.
rt::Task<void> AppSettingsModel::setAutoStart(bool on) {
  std::weak_ptr<bool> alive = alive_;
  auto configuring = platform_.configureAutoStart(on);
  const bool ok = co_await configuring;
  if (!alive.lock()) co_return;
  if (on && !ok) {
    if (context_.mounted()) {
      elements::makeToast(&context_, context_.texts().SetAutostartError());
      autoStartRefused_ = true;
      changed();
    }
    co_return;
  }
  // A failed removal is stored as off all the same.
  auto storing = storeGeneral([on](GeneralSettings& g) { g.autoStart = on; });
  co_await storing;
}

rt::Task<void> AppSettingsModel::setSortContactsBy(std::string entry) {
  // The match is exact: "Lastname" equals neither entry and is dropped, so it never reaches the
  // section.
  if (!loaded_ || (entry != kSortEntries[0] && entry != kSortEntries[1])) return rt::Task<void>::done();
  return storeGeneral([entry](GeneralSettings& g) { g.sortContactsBy = entry; });
}

void AppSettingsModel::openFactoryReset() {
  openFactoryResetDialog(context_, alive_, platform_.startSetup, platform_.resetSteps);
}
