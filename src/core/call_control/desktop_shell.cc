/*
 * Starts and stops the ringtone without making the caller wait, and gives each thread its own set
 * of shell objects, which begin as recorders. A task that fails with a standard exception ends as
 * a warning in the log, so call handling goes on without sound.
 */
#include "call_control/desktop_shell.h"

#include "helper/ringtone_manager.h"
#include "logging/logger.h"

namespace call_control {

namespace {
const logging::Logger kLog("desktop_shell");
}

namespace {
// The ringtone's failures are logged; a call rings silently then.
void runLogged(rt::Task<void> task, const char* what) {
  // The callback holds its own copy of the task, because this function returns before the task is
  // done.
  task.onDone([task, what] {
    try {
      task.result();
    } catch (const std::exception& e) {
      kLog.warning(what, std::string(e.what()));
    }
  });
}
}  // namespace

void ManagedRingtone::play() { runLogged(RingtoneManager::instance().playRingtone(), "ringtone could not be played"); }

void ManagedRingtone::stop() { runLogged(RingtoneManager::instance().stop(), "ringtone could not be stopped"); }

void RecordingRingtone::play() {
  // Counts starts, not requests: play, play, stop, play leaves plays at 2.
  if (!playing) plays++;
  playing = true;
}

void RecordingRingtone::stop() { playing = false; }

void RecordingHeadset::setRinging(bool on) {
  if (ringing != on) kLog.fine(std::string("headset ringing ") + (on ? "on" : "off"));
  ringing = on;
}

void RecordingWindow::showAndFocus() {
  kLog.fine("show and focus the window");
  focused++;
}

void RecordingWindow::updateTrayIcon(const std::string& icon) {
  kLog.fine("tray icon " + icon);
  trayIcons.push_back(icon);
}

DesktopShell& DesktopShell::instance() {
  thread_local DesktopShell shell;
  return shell;
}

void DesktopShell::reset() {
  ringtone = std::make_shared<RecordingRingtone>();
  headset = std::make_shared<RecordingHeadset>();
  window = std::make_shared<RecordingWindow>();
}

}  // namespace call_control
