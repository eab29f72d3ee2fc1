#pragma once
// The application's small preferences file: a few values that must be known
// before the configuration store is reachable (for example whether the logs
// go to files). A GLib key file at $XDG_CONFIG_HOME/softphone/preferences.ini,
// readable by the owner only. Every worker may open it; a write reads the
// file again and changes one key, under a process-wide lock, so two workers
// never undo each other's keys.
#include <glib.h>

#include <functional>
#include <optional>
#include <string>

class Preferences {
 public:
  // The path of the file, from the environment at the time of the call.
  static std::string path();

  // A missing or unreadable file or key, or a value that is no boolean, gives none.
  static std::optional<bool> getBool(const std::string& key);
  // Writes the value into the file at once. False when the file cannot be written.
  static bool setBool(const std::string& key, bool value);
  // A missing file or key gives none.
  static std::optional<std::string> getString(const std::string& key);
  static bool setString(const std::string& key, const std::string& value);
  // The same for numbers (stored as decimal floating point).
  static std::optional<double> getDouble(const std::string& key);
  static bool setDouble(const std::string& key, double value);

 private:
  // Reads the file, applies `edit` and writes it back, under the lock.
  static bool change(const std::function<void(GKeyFile*)>& edit);
};
