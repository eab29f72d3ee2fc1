#pragma once
// The root view's window duties: it listens to the window and to the
// general settings. It restores the size the user left (once, at the first
// delivery of the settings) and, once the window has it, saves every new
// size, keeps the window on
// top while the user asks for it, makes or removes the autostart entry to
// match the stored value, tells LiveConfig and AppState whether the
// window is visible or focused, rebuilds the tray menu when the window's
// state changes, and decides what a close request does: hide to the tray,
// end at once while an exit is pending, or ask with the exit dialog.
#include <optional>
#include <string>

#include "config/config_listening.h"
#include "desktop/window_facility.h"
#include "runtime/task.h"
#include "ui/view_context.h"

class MyAppEvents : public ConfigListeningMixin {
 public:
  // The window's stored size when none is stored.
  static constexpr desktop::WindowSize kDefaultSize{1280, 720};
  // Wanted minimum; clamped to the room the monitor's work area leaves the
  // window inside its frame. 680 high leaves a 768-pixel screen room for a
  // title bar and a desktop panel.
  static constexpr desktop::WindowSize kMinimumSize{400, 680};

  // `context`: where the exit dialog is shown (the navigator's).
  explicit MyAppEvents(ViewContext& context);
  ~MyAppEvents() override;
  MyAppEvents(const MyAppEvents&) = delete;
  MyAppEvents& operator=(const MyAppEvents&) = delete;

  // Completes once the general settings were loaded and delivered.
  rt::Task<void> ready() const { return ready_; }

  void onNewConfig(CfgCat cat, const ConfigValue& section) override;
  void onWindowEvent(const std::string& name);
  void onWindowResize();
  void onWindowClose();

 private:
  // A new frame: the minimum follows, and a window whose frame now leaves
  // the work area is made to fit it.
  void fitWindowIntoRoom();

  ViewContext& context_;
  rt::Task<void> ready_;
  bool startHidden_ = false;
  bool windowSizeRestored_ = false;
  // The size the restore asked for, until the window has it.
  std::optional<desktop::WindowSize> restoringTo_;
  bool exitToTray_ = false;
};

// What the monitor's work area leaves the window's own area once the
// window manager's frame is drawn around it; none when unknown.
std::optional<desktop::WindowSize> windowRoom();
// The minimum size, within that room.
desktop::WindowSize minimumWindowSize();
// The stored size (defaults 1280 x 720) within that room and at least the
// minimum.
desktop::WindowSize restoredWindowSize();
// Applies `size` (by default restoredWindowSize()), then hides the window or
// shows and focuses it.
rt::Task<void> restoreWindowSize(bool hidden, desktop::WindowSize size = restoredWindowSize());
// Stores the window's size (width, then height) when it differs from the
// stored one; sets the minimum size again in every case.
rt::Task<void> saveWindowSize();
