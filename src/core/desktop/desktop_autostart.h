#pragma once
// The entry that starts the application when the user logs in: a desktop
// entry in $XDG_CONFIG_HOME/autostart/ that runs the resolved path of the
// running program, without arguments.
#include <string>

#include "runtime/task.h"

namespace desktop {

// Writes (enable) or removes the entry; false on any error, logged WARNING
// "Failed to configure autostart: ..." on "desktop_autostart".
rt::Task<bool> configureAutoStart(bool enable);
// The same for another program path.
rt::Task<bool> configureAutoStartFor(bool enable, std::string executable);

// The entry's path, from the environment at the time of the call.
std::string autostartEntryPath();
// The entry's text for a program path.
std::string autostartEntryText(const std::string& executable);
// A path as one argument of an Exec key (quoted by the Desktop Entry rules
// when needed, escaped as a key-file string).
std::string execArgument(const std::string& path);

}  // namespace desktop
