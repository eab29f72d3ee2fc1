#pragma once
// The application's lifecycle state and window focus, announced as changes.
#include <optional>
#include <string_view>
#include <variant>

#include "helper/observe.h"

enum class AppLifecycleState { detached, resumed, inactive, hidden, paused };
const char* appLifecycleStateName(AppLifecycleState state);
// None for a name outside the five.
std::optional<AppLifecycleState> appLifecycleStateFromName(std::string_view name);

// Kinds of change, in this fixed order.
enum class AppStateChange { focus, lifecycle };

using AppStateEvent = ChangeEvent<AppStateChange, std::variant<bool, AppLifecycleState>>;

class AppState : public Notifier<AppStateEvent> {
 public:
  // The calling worker's instance, made on first use.
  static AppState& instance();

  AppLifecycleState lifecycleState() const { return lifecycleState_; }
  bool hasFocus() const { return hasFocus_; }

  void setCurrentState(AppLifecycleState state);
  void setHasFocus(bool focus);

 private:
  AppState() : Notifier(oneCbPerEvtType(2)) {}
  AppLifecycleState lifecycleState_ = AppLifecycleState::detached;
  bool hasFocus_ = false;
};
