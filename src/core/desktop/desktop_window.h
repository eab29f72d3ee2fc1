#pragma once
// The window facility over a GTK window (the runner's, or a test's).
#include <gtkmm/window.h>

#include <memory>
#include <optional>
#include <utility>

#include "desktop/window_facility.h"

namespace desktop {

class DesktopWindow : public WindowFacility {
 public:
  // When the window goes first (the application's end, a test's window),
  // this object forgets it and later calls do nothing.
  explicit DesktopWindow(Gtk::Window& window);
  ~DesktopWindow() override;

  void show() override;
  void hide() override;
  void minimize() override;
  void restore() override;
  void focus() override;
  void setAlwaysOnTop(bool on) override;
  void setSize(WindowSize size) override;
  void setMinimumSize(WindowSize size) override;
  void setPreventClose(bool on) override { preventClose_ = on; }
  void destroy() override;

  bool isVisible() const override;
  bool isMinimized() const override { return minimized_; }
  bool isSeen() const override;
  bool isFocused() const override;
  bool isAlwaysOnTop() const override { return alwaysOnTop_; }
  bool preventClose() const override { return preventClose_; }
  WindowSize size() const override;
  std::optional<WindowSize> workArea() const override;
  WindowSize frameSize() const override;

 private:
  void connectSignals();
  // Stops watching the window and drops it.
  void forgetWindow();
  static void onWindowGone(gpointer self, GObject* window);

  Gtk::Window* window_;
  std::vector<sigc::connection> connections_;
  bool minimized_ = false;
  bool maximized_ = false;
  bool alwaysOnTop_ = false;
  bool preventClose_ = false;
  // The size asked for, until the window has it.
  std::optional<std::pair<int, int>> requested_;
  int lastWidth_ = -1;
  int lastHeight_ = -1;
  int lastX_ = 0;
  int lastY_ = 0;
  WindowSize lastFrame_;
};

// Attaches the runner's window as the main worker's window facility.
void attachMainWindow(Gtk::Window& window);

}  // namespace desktop
