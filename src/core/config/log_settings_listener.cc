#include "config/log_settings_listener.h"

#include "logging/log_config.h"

LogSettingsListener& LogSettingsListener::instance() {
  thread_local LogSettingsListener listener;
  return listener;
}

LogSettingsListener::LogSettingsListener() {
  ready_ = start();
  ready_.ignoreError();
}

rt::Task<void> LogSettingsListener::start() {
  auto listening = startCfgListening({CfgCat::generalSettings});
  co_await listening;
  auto taken = takeOver(getGeneralSettings());
  co_await taken;
}

void LogSettingsListener::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::generalSettings) return;
  if (const auto* settings = std::any_cast<GeneralSettings>(&section)) {
    rt::Task<void> taken = takeOver(*settings);
    taken.ignoreError();
  }
}

rt::Task<void> LogSettingsListener::takeOver(const GeneralSettings& settings) {
  auto taken = LogConfig::instance().takeOverGeneralSettings(settings.logToFile, settings.logPjToFile);
  co_await taken;
}
