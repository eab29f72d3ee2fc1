/*
 * Forwards call control's window and tray requests to the window functions, TrayIcon and
 * ExitDialog once installShellWindow has put it in place.
 */
#include "desktop/shell_window.h"

#include "app/exit_dialog.h"
#include "desktop/tray_icon.h"
#include "desktop/window_facility.h"

namespace desktop {

void ShellWindow::showAndFocus() {
  // The task is dropped, not awaited: the caller gets no result.
  auto front = showAndFocusWindow();
  (void)front;
}

void ShellWindow::updateTrayIcon(const std::string& icon) {
  auto updating = TrayIcon::instance().updateTrayIcon(icon);
  (void)updating;
}

bool ShellWindow::exitPending() const { return ExitDialog::exitDialogOpen; }

void ShellWindow::giveWayToCall() { ExitDialog::giveWayToCall(); }

void installShellWindow() { call_control::DesktopShell::instance().window = std::make_shared<ShellWindow>(); }

}  // namespace desktop
