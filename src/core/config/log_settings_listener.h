#pragma once
// Hands the general settings to the worker's LogConfig: once when the
// section is loaded and again on every stored change, so the log files are
// written exactly while "logToFile" / "logPjToFile" say so. While the
// store cannot give the section (no key from the secret service), nothing
// is taken over: the logs go on with the stored preferences.
#include "config/config_listening.h"

class LogSettingsListener : public ConfigListeningMixin {
 public:
  // The worker's listener, started on first use.
  static LogSettingsListener& instance();
  // Completes once the section has been taken over the first time.
  rt::Task<void> ready() const { return ready_; }

  LogSettingsListener();

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  static rt::Task<void> takeOver(const GeneralSettings& settings);
  rt::Task<void> start();
  rt::Completer<void> firstTakeOver_;
  rt::Task<void> ready_;
};
