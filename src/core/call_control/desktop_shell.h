#pragma once
// What call control uses of the desktop shell: the ringtone, the headset's
// ringing, the main window, the tray icon and the exit-pending flag. Each is
// a small interface; until the shell sets its own objects, stand-ins record
// what they were asked (and log it) but play, show or switch nothing. The
// program's start sets the ManagedRingtone.
#include <memory>
#include <string>
#include <vector>

namespace call_control {

class Ringtone {
 public:
  virtual ~Ringtone() = default;
  virtual void play() = 0;
  virtual void stop() = 0;
};

class HeadsetRinging {
 public:
  virtual ~HeadsetRinging() = default;
  virtual void setRinging(bool on) = 0;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual void showAndFocus() = 0;
  // "online" or "offline".
  virtual void updateTrayIcon(const std::string& icon) = 0;
  // True while the exit dialog is open.
  virtual bool exitPending() const = 0;
  // A call rings: the exit question closes as if answered "No".
  virtual void giveWayToCall() = 0;
};

// The ringtone manager's looping ringtone; what the program uses.
class ManagedRingtone : public Ringtone {
 public:
  void play() override;
  void stop() override;
};

class RecordingRingtone : public Ringtone {
 public:
  void play() override;
  void stop() override;
  bool playing = false;
  int plays = 0;
};

class RecordingHeadset : public HeadsetRinging {
 public:
  void setRinging(bool on) override;
  bool ringing = false;
};

class RecordingWindow : public MainWindow {
 public:
  void showAndFocus() override;
  void updateTrayIcon(const std::string& icon) override;
  bool exitPending() const override { return exitIsPending; }
  void giveWayToCall() override { exitIsPending = false; }
  int focused = 0;
  std::vector<std::string> trayIcons;
  bool exitIsPending = false;
};

struct DesktopShell {
  // The calling worker's shell services, stand-ins until replaced.
  static DesktopShell& instance();
  void reset();

  std::shared_ptr<Ringtone> ringtone;
  std::shared_ptr<HeadsetRinging> headset;
  std::shared_ptr<MainWindow> window;

 private:
  DesktopShell() { reset(); }
};

}  // namespace call_control
