#pragma once
// Whether the logs of a worker write their lines into files. The two values
// mirror the general settings "logToFile" and "logPjToFile"; because the
// configuration store is reachable only a while after a worker starts, they
// are also kept in the preferences file and read from there first.
//
// One instance per worker, made on first use. The configuration listener of
// the worker hands every taken-over general-settings section to
// takeOverGeneralSettings(); until that exists, the values come from the
// preferences file alone and the settings-known signal is not given.
#include <optional>

#include "helper/json.h"
#include "runtime/async.h"
#include "runtime/task.h"

class LogConfig {
 public:
  static LogConfig& instance();

  LogConfig(const LogConfig&) = delete;
  LogConfig& operator=(const LogConfig&) = delete;

  // Yes, no or not yet known (none).
  std::optional<bool> logToFile() const { return logToFile_; }
  std::optional<bool> logPjToFile() const { return logPjToFile_; }

  // Completes once the general settings have been taken over the first time.
  rt::Task<void> settingsKnown() const { return settingsKnown_.task(); }
  bool isSettingsKnown() const { return settingsKnown_.isCompleted(); }

  // Takes over the general settings: both values follow the section's fields
  // of the same names (a missing value makes the field not yet known) and
  // are stored back into the preferences file (a missing value as false).
  rt::Task<void> takeOverGeneralSettings(std::optional<bool> logToFile, std::optional<bool> logPjToFile);
  // The same with the section as a map; a field that is no boolean counts as missing.
  rt::Task<void> takeOverGeneralSettings(const Json& generalSettings);

 private:
  LogConfig();
  rt::Task<void> readPreferences();

  std::optional<bool> logToFile_;
  std::optional<bool> logPjToFile_;
  rt::AsyncMutex lock_;
  rt::Completer<void> settingsKnown_;
};
