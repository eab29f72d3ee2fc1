/*
 * Copies the two log switches of the general settings into LogConfig, first from start() and later
 * from onNewConfig(). Both paths complete the shared firstTakeOver_, which ready() waits for.
 */
#include "config/log_settings_listener.h"

#include "logging/log_config.h"

LogSettingsListener& LogSettingsListener::instance() {
  thread_local LogSettingsListener listener;
  return listener;
}

LogSettingsListener::LogSettingsListener() {
  ready_ = firstTakeOver_.task();
  ready_.ignoreError();
  rt::Task<void> starting = start();
  // An exception from start() is passed on to ready(). A start that returns early completes
  // nothing here, so ready() stays pending until onNewConfig() has brought the section.
  starting.onDone([starting, done = firstTakeOver_] {
    try {
      starting.result();
    } catch (...) {
      done.completeError(std::current_exception());
    }
  });
}

rt::Task<void> LogSettingsListener::start() {
  auto listening = startCfgListening({CfgCat::generalSettings});
  co_await listening;
  // Settings that could not be read are no settings of defaults: until the
  // store gives the section (onNewConfig), the logs keep the preferences
  // and their files.
  if (!get(CfgCat::generalSettings, {}).has_value()) co_return;
  auto taken = takeOver(getGeneralSettings());
  co_await taken;
  firstTakeOver_.complete();
}

void LogSettingsListener::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::generalSettings) return;
  // The pointer form of any_cast gives null for a value of another type instead of throwing;
  // nothing is taken over then.
  if (const auto* settings = std::any_cast<GeneralSettings>(&section)) {
    rt::Task<void> taken = takeOver(*settings);
    taken.ignoreError();
    taken.onDone([done = firstTakeOver_] { done.complete(); });
  }
}

rt::Task<void> LogSettingsListener::takeOver(const GeneralSettings& settings) {
  // Both switches are read before the await; the referenced settings may be gone after it.
  auto taken = LogConfig::instance().takeOverGeneralSettings(settings.logToFile, settings.logPjToFile);
  co_await taken;
}
