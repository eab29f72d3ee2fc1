#pragma once
// The real program's windows as the X server sees them (xdotool), for tests
// that start the program on a display of their own.
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "command_output.h"
#include "worker_test_util.h"

// The program's largest shown window: its main window.
inline std::string programMainWindow(pid_t pid) {
  std::istringstream ids(commandOutput("timeout 10 xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                       " 2>/dev/null"));
  std::string id, best;
  long bestArea = 0;
  while (ids >> id) {
    const std::string geometry = commandOutput("timeout 5 xdotool getwindowgeometry " + id + " 2>/dev/null");
    const auto at = geometry.find("Geometry: ");
    if (at == std::string::npos) continue;
    const long width = std::atol(geometry.c_str() + at + 10);
    const auto x = geometry.find('x', at + 10);
    const long height = x == std::string::npos ? 0 : std::atol(geometry.c_str() + x + 1);
    if (width * height > bestArea) {
      bestArea = width * height;
      best = id;
    }
  }
  return best;
}

// The window that has the keyboard (xdotool names windows in decimal).
inline std::string keyboardFocusWindow() {
  const std::string id = commandOutput("timeout 5 xdotool getwindowfocus 2>/dev/null");
  return id.empty() ? id : id.substr(0, id.find('\n'));
}

// `window` raised and given the keyboard, as the window manager does for a
// click on it; whether it has the keyboard within 5 s.
inline bool activateWindow(const std::string& window) {
  commandOutput("timeout 10 xdotool windowactivate --sync " + window + " 2>/dev/null");
  return waitUntil([&] { return keyboardFocusWindow() == window; }, std::chrono::seconds(5),
                   std::chrono::milliseconds(50));
}
