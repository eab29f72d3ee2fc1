/*
 * Reads and writes single keys in one group of a GLib key file. No value is kept in memory: each
 * getter loads the file anew, and each setter hands a small edit to change, which loads the file,
 * applies the edit and replaces the file as a whole. One mutex is held throughout each of these
 * runs, so a getter in this process does not read between the load and the write of a setter.
 */
#include "helper/preferences.h"

#include <glib.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "helper/path_helper.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kGroup = "preferences";
// Not recursive: an edit passed to change runs under this lock and must not call a getter or
// setter.
std::mutex gFileMutex;

struct KeyFileDeleter {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileDeleter>;

KeyFilePtr load() {
  KeyFilePtr file(g_key_file_new());
  // The load error is ignored: a missing file leaves the key file empty, so getters find no key
  // and the first write creates the file. G_KEY_FILE_KEEP_COMMENTS carries comments in the file
  // through a rewrite.
  g_key_file_load_from_file(file.get(), Preferences::path().c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
  return file;
}
}  // namespace

std::string Preferences::configHome() {
  // Read from the environment each time, as the other folders are (GLib
  // caches its answer for the whole process).
  const char* config = g_getenv("XDG_CONFIG_HOME");
  if (config && g_path_is_absolute(config)) return config;
  const char* home = g_getenv("HOME");
  return (fs::path(home && g_path_is_absolute(home) ? home : g_get_home_dir()) / ".config").string();
}

std::string Preferences::path() { return (fs::path(configHome()) / "softphone" / "preferences.ini").string(); }

std::optional<bool> Preferences::getBool(const std::string& key) {
  std::lock_guard lock(gFileMutex);
  KeyFilePtr file = load();
  GError* error = nullptr;
  // FALSE is returned both for a stored false and for a failure; only the error tells them apart.
  gboolean value = g_key_file_get_boolean(file.get(), kGroup, key.c_str(), &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

std::optional<std::string> Preferences::getString(const std::string& key) {
  std::lock_guard lock(gFileMutex);
  KeyFilePtr file = load();
  gchar* value = g_key_file_get_string(file.get(), kGroup, key.c_str(), nullptr);
  if (!value) return std::nullopt;
  // GLib hands over ownership of the string, so it is copied and then released with g_free.
  std::string text(value);
  g_free(value);
  return text;
}

bool Preferences::setBool(const std::string& key, bool value) {
  return change([&](GKeyFile* file) { g_key_file_set_boolean(file, kGroup, key.c_str(), value ? TRUE : FALSE); });
}

bool Preferences::setString(const std::string& key, const std::string& value) {
  return change([&](GKeyFile* file) { g_key_file_set_string(file, kGroup, key.c_str(), value.c_str()); });
}

std::optional<double> Preferences::getDouble(const std::string& key) {
  std::lock_guard lock(gFileMutex);
  KeyFilePtr file = load();
  GError* error = nullptr;
  // As with booleans, a stored 0 and a failure both return 0, so the error decides.
  double value = g_key_file_get_double(file.get(), kGroup, key.c_str(), &error);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  return value;
}

bool Preferences::setDouble(const std::string& key, double value) {
  return change([&](GKeyFile* file) { g_key_file_set_double(file, kGroup, key.c_str(), value); });
}

bool Preferences::change(const std::function<void(GKeyFile*)>& edit) {
  std::lock_guard lock(gFileMutex);
  KeyFilePtr file = load();
  edit(file.get());
  gsize length = 0;
  gchar* data = g_key_file_to_data(file.get(), &length, nullptr);
  fs::path target = path();
  try {
    // The folder is the user's alone, as every folder the softphone makes.
    ensureDirsExists(target.parent_path().string());
  } catch (const fs::filesystem_error&) {
    // Writing the file below fails and says so.
  }
  // The consistent mode writes a temporary file and renames it over the target, so a crash or
  // another process reading meanwhile finds the old contents or the new, not a part of them.
  gboolean ok = g_file_set_contents_full(target.c_str(), data, static_cast<gssize>(length),
                                         G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr);
  g_free(data);
  return ok != FALSE;
}
