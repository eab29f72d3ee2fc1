#pragma once
// The application settings page's model: the desktop behaviour switches and
// the contact sort order, each stored at once in its section. The shown
// values follow the stored sections; nothing is stored before both sections
// have loaded, so a click on a page still loading cannot write defaults
// over values it never saw. Logger "AppSettingsPage".
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "config/config_listening.h"
#include "helper/observe.h"
#include "runtime/task.h"
#include "ui/factory_reset/factory_reset.h"
#include "ui/view_context.h"

// The page's switches, top to bottom.
enum class AppSwitch {
  showQuickAccessBar,
  reportSentry,
  autoStart,
  startHidden,
  exitToTray,
  focusWindowOnIncomingCall,
  appAlwaysOnTop,
  interactiveRegisterIndicator,
};
inline constexpr std::array<AppSwitch, 8> kAppSwitches{
    AppSwitch::showQuickAccessBar, AppSwitch::reportSentry,   AppSwitch::autoStart,
    AppSwitch::startHidden,        AppSwitch::exitToTray,     AppSwitch::focusWindowOnIncomingCall,
    AppSwitch::appAlwaysOnTop,     AppSwitch::interactiveRegisterIndicator};

// "appsettings.<row>" without the prefix ("show_quick_access_bar" ...).
std::string appSwitchName(AppSwitch which);

// The sort order's entries, top to bottom.
inline constexpr std::array<const char*, 2> kSortEntries{"firstname", "lastname"};

struct AppSettingsPlatform {
  // Writes (true) or removes the desktop autostart entry; whether it worked.
  std::function<rt::Task<bool>(bool)> configureAutoStart;
  // Opens the first-run setup page (the main page's).
  std::function<void()> startSetup;
  FactoryResetSteps resetSteps;

  static AppSettingsPlatform desktop();
};

enum class AppSettingsChange { values };
using AppSettingsEvent = ChangeEvent<AppSettingsChange>;

class AppSettingsModel : public Notifier<AppSettingsEvent>, public ConfigListeningMixin {
 public:
  AppSettingsModel(ViewContext& context, AppSettingsPlatform platform);
  ~AppSettingsModel() override;

  rt::Task<void> ready() const { return ready_; }
  // Both sections loaded: the controls may be used.
  bool loaded() const { return loaded_; }

  bool value(AppSwitch which);
  // "firstname" or "lastname".
  std::string sortContactsBy();

  // Stores the switch's field in its section (autostart: the entry first).
  rt::Task<void> setSwitch(AppSwitch which, bool on);
  // Stores the chosen entry, also when it is the one shown.
  rt::Task<void> setSortContactsBy(std::string entry);
  // The factory reset's dialog, handed the start-setup callback.
  void openFactoryReset();

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  bool isMounted() const override { return context_.mounted(); }

 private:
  rt::Task<void> setAutoStart(bool on);
  rt::Task<void> storeGeneral(std::function<void(GeneralSettings&)> change);
  void changed() { notify({AppSettingsChange::values}); }

  ViewContext& context_;
  AppSettingsPlatform platform_;
  bool loaded_ = false;
  // After a failed activation the switch shows off until the next change.
  bool autoStartRefused_ = false;
  rt::Task<void> ready_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
