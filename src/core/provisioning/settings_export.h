#pragma once
// How an export of the settings ended (exportSettings, settings_merge.h).
#include <string>

struct SettingsExport {
  enum class Failure {
    none,
    // The file could not be written (the system's reason).
    notWritten,
    // The import would refuse the file, or would not give the settings back
    // from it (its reason).
    notReadBack,
  };
  Failure failure = Failure::none;
  // Why, in English.
  std::string reason;
  // True when done.
  explicit operator bool() const { return failure == Failure::none; }
};
