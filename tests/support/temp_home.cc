/*
 * Makes temporary folders that last as long as their objects; TempHome also points the process's
 * environment at its folder and puts the old values back. The environment is shared by the whole
 * process, so nested homes must end in reverse order.
 */
#include "temp_home.h"

#include <glib.h>
#include <stdlib.h>

#include <stdexcept>

namespace {
std::filesystem::path makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "softphone-test-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in pattern, which is then returned.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string getenvOr(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

void restore(const char* name, const std::string& value) {
  // getenvOr() gives "" for an unset variable, so empty means remove it.
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}
}  // namespace

TempDir::TempDir() : path_(makeTempDir()) {}
TempDir::~TempDir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing in the destructor.
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome()
    : root_(makeTempDir()),
      oldHome_(getenvOr("HOME")),
      oldData_(getenvOr("XDG_DATA_HOME")),
      oldCache_(getenvOr("XDG_CACHE_HOME")),
      oldConfig_(getenvOr("XDG_CONFIG_HOME")) {
  std::filesystem::create_directories(dataHome());
  std::filesystem::create_directories(cacheHome());
  std::filesystem::create_directories(configHome());
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
  setenv("XDG_CACHE_HOME", cacheHome().c_str(), 1);
  setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
  // GLib caches the user directories; make it read them again.
  g_reload_user_special_dirs_cache();
}

TempHome::~TempHome() {
  restore("HOME", oldHome_);
  restore("XDG_DATA_HOME", oldData_);
  restore("XDG_CACHE_HOME", oldCache_);
  restore("XDG_CONFIG_HOME", oldConfig_);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}
