#include "logging/log_config.h"

#include "helper/preferences.h"

namespace {
constexpr const char* kLogToFile = "logToFile";
constexpr const char* kLogPjToFile = "logPjToFile";

std::optional<bool> boolField(const Json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}
}  // namespace

LogConfig& LogConfig::instance() {
  thread_local LogConfig config;
  return config;
}

LogConfig::LogConfig() {
  // Runs to its end at once while nobody holds the lock; it only fills
  // values that the general settings have not given yet.
  readPreferences().ignoreError();
}

rt::Task<void> LogConfig::readPreferences() {
  co_await lock_.lock();
  if (!logToFile_) logToFile_ = Preferences::getBool(kLogToFile);
  if (!logPjToFile_) logPjToFile_ = Preferences::getBool(kLogPjToFile);
  lock_.unlock();
}

rt::Task<void> LogConfig::takeOverGeneralSettings(std::optional<bool> logToFile, std::optional<bool> logPjToFile) {
  co_await lock_.lock();
  logToFile_ = logToFile;
  logPjToFile_ = logPjToFile;
  Preferences::setBool(kLogToFile, logToFile.value_or(false));
  Preferences::setBool(kLogPjToFile, logPjToFile.value_or(false));
  lock_.unlock();
  settingsKnown_.complete();
}

rt::Task<void> LogConfig::takeOverGeneralSettings(const Json& generalSettings) {
  rt::Task<void> taken =
      takeOverGeneralSettings(boolField(generalSettings, kLogToFile), boolField(generalSettings, kLogPjToFile));
  co_await taken;
}
