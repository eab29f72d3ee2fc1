#pragma once
// Hands the general settings to the worker's LogConfig: once when the
// section is loaded and again on every stored change, so the log files are
// written exactly while "logToFile" / "logPjToFile" say so.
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
  rt::Task<void> ready_;
};
