/*
 * Turns start at login on or off by writing or deleting one desktop entry under the user's
 * configuration directory. configureAutoStart resolves the running program's path and hands it to
 * configureAutoStartFor, which calls writeEntry or removeEntry; both take the location from
 * autostartEntryPath, so they act on the same file while the environment is unchanged. The helpers
 * report failure by throwing, and the two coroutines turn this into a logged warning and false.
 */
#include "desktop/desktop_autostart.h"

#include <glib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "logging/logger.h"

namespace fs = std::filesystem;

namespace desktop {

namespace {
const logging::Logger kLog("desktop_autostart");
constexpr const char* kName = "Tovrandel Marivelt SoftPhone 2";
// Writing and removing both find the entry by this name: after a change here, an entry written
// under the old name would stay and keep starting the program.
constexpr const char* kFileName = "de.tovrandel.softphone.desktop";

std::string resolvedExecutable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot resolve the program's path: " + ec.message());
  return self.string();
}

void writeEntry(const std::string& executable) {
  fs::path path = autostartEntryPath();
  std::error_code ec;
  // The error is not looked at: without the directory the write below fails and reports it.
  fs::create_directories(path.parent_path(), ec);
  std::string text = autostartEntryText(executable);
  GError* error = nullptr;
  // A new file renamed over the old one: never half an entry.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    std::string message = error ? error->message : "cannot write " + path.string();
    if (error) g_error_free(error);
    throw std::runtime_error(message);
  }
}

void removeEntry() {
  std::error_code ec;
  // A missing file is no error for fs::remove, so turning off twice succeeds.
  fs::remove(autostartEntryPath(), ec);
  if (ec) throw std::runtime_error("cannot remove " + autostartEntryPath() + ": " + ec.message());
}
}  // namespace

std::string autostartEntryPath() {
  fs::path base;
  const char* config = g_getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored; with HOME=/home/u the base then becomes
  // /home/u/.config.
  if (config && g_path_is_absolute(config)) {
    base = config;
  } else {
    const char* home = g_getenv("HOME");
    base = fs::path(home && g_path_is_absolute(home) ? home : g_get_home_dir()) / ".config";
  }
  return (base / "autostart" / kFileName).string();
}

// Two layers of escaping, in this order: Exec quoting first, key-file escapes on its result. The
// path /opt/a b/5%$ becomes "/opt/a b/5%%\$" with the quotes, then its backslash is doubled; one
// backslash in a path ends as four.
std::string execArgument(const std::string& path) {
  // Reserved characters make the argument quoted; inside the quotes ", `,
  // $ and \ take a backslash.
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = path.find_first_of(reserved) != std::string::npos;
  std::string arg;
  if (quote) arg += '"';
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
    if (c == '%') arg += '%';  // a literal percent sign, not a field code
    arg += c;
  }
  if (quote) arg += '"';
  // The value is a key-file string as well: its escapes come on top.
  std::string value;
  for (char c : arg) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostartEntryText(const std::string& executable) {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Name=" + kName + "\n" +
         "Exec=" + execArgument(executable) + "\n" + "Terminal=false\n" + "X-GNOME-Autostart-enabled=true\n";
}

rt::Task<bool> configureAutoStartFor(bool enable, std::string executable) {
  try {
    if (enable) {
      kLog.finer("Setting autostart entry");
      writeEntry(executable);
    } else {
      kLog.finer("Removing autostart entry");
      removeEntry();
    }
  } catch (const std::exception& e) {
    kLog.warning(std::string("Failed to configure autostart: ") + e.what());
    co_return false;
  }
  co_return true;
}

rt::Task<bool> configureAutoStart(bool enable) {
  std::string executable;
  try {
    executable = resolvedExecutable();
  } catch (const std::exception& e) {
    kLog.warning(std::string("Failed to configure autostart: ") + e.what());
    co_return false;
  }
  auto configuring = configureAutoStartFor(enable, executable);
  co_return co_await configuring;
}

}  // namespace desktop
