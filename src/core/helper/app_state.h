#pragma once
// The application's lifecycle state and window focus, announced as changes,
// and whether its window can be seen.
#include <optional>
#include <string_view>
#include <variant>

#include "helper/observe.h"

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };
const char* appLifecycleStateName(AppLifecycleState state);
// None for a name outside the five.
std::optional<AppLifecycleState> appLifecycleStateFromName(std::string_view name);

// Kinds of change, in this fixed order.
enum class AppStateChange { focus, lifecycle, windowSeen };

using AppStateEvent = ChangeEvent<AppStateChange, std::variant<bool, AppLifecycleState>>;

class AppState : public Notifier<AppStateEvent> {
 public:
  // The calling worker's instance, made on first use.
  static AppState& instance();

  AppLifecycleState lifecycleState() const { return lifecycleState_; }
  bool hasFocus() const { return hasFocus_; }
  // The window is on the screen (desktop::WindowFacility::isSeen); true
  // until the window says otherwise.
  bool windowSeen() const { return windowSeen_; }
  // The user has the application in front: its window can be seen and is
  // resumed or focused. Calls, messages and voicemails that come meanwhile
  // are not announced. A minimised or hidden window is never in front,
  // whatever the focus flag says (a window manager may leave the focus on a
  // window it minimised).
  bool inFront() const {
    return windowSeen_ && (lifecycleState_ == AppLifecycleState::resumed || hasFocus_);
  }

  void setCurrentState(AppLifecycleState state);
  void setHasFocus(bool focus);
  void setWindowSeen(bool seen);

 private:
  AppState() : Notifier(oneCbPerEvtType(3)) {}
  AppLifecycleState lifecycleState_ = AppLifecycleState::detached;
  bool hasFocus_ = false;
  bool windowSeen_ = true;
};
