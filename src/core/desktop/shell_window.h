#pragma once
// What call control uses of the window and the tray, on the real ones.
#include <memory>

#include "call_control/desktop_shell.h"

namespace desktop {

class ShellWindow : public call_control::MainWindow {
 public:
  void showAndFocus() override;
  void updateTrayIcon(const std::string& icon) override;
  bool exitPending() const override;
  void giveWayToCall() override;
};

// Puts ShellWindow into call control's desktop shell (main worker).
void installShellWindow();

}  // namespace desktop
