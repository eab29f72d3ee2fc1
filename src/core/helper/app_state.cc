/*
 * Holds one thread's lifecycle, focus and window flags and reports each set through notify(). The
 * setters share one path: store the field, log it, then send an event whose kind tells which
 * variant member it carries.
 */
#include "helper/app_state.h"

#include "logging/logger.h"

namespace {
const logging::Logger kLog("AppState");
}

const char* appLifecycleStateName(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::detached: return "detached";
    case AppLifecycleState::resumed: return "resumed";
    case AppLifecycleState::inactive: return "inactive";
    case AppLifecycleState::hidden: return "hidden";
    case AppLifecycleState::paused: return "paused";
  }
  return "";
}

std::optional<AppLifecycleState> appLifecycleStateFromName(std::string_view name) {
  for (auto state : {AppLifecycleState::detached, AppLifecycleState::resumed, AppLifecycleState::inactive,
                     AppLifecycleState::hidden, AppLifecycleState::paused}) {
    // Going through the same name function keeps both directions in step; the match is exact, so
    // "Paused" gives nullopt.
    if (name == appLifecycleStateName(state)) return state;
  }
  return std::nullopt;
}

AppState& AppState::instance() {
  // One instance per thread: a set on one thread does not change another's copy.
  thread_local AppState state;
  return state;
}

void AppState::setCurrentState(AppLifecycleState state) {
  // Stored before notify(), so code reached from there reads the new value.
  lifecycleState_ = state;
  kLog.finer(std::string("changed: lifeCycleState=") + appLifecycleStateName(state));
  notify(AppStateEvent{AppStateChange::lifecycle, state});
}

void AppState::setHasFocus(bool focus) {
  hasFocus_ = focus;
  kLog.finer(std::string("changed: hasFocus=") + (focus ? "true" : "false"));
  notify(AppStateEvent{AppStateChange::focus, focus});
}

void AppState::setWindowSeen(bool seen) {
  windowSeen_ = seen;
  kLog.finer(std::string("changed: windowSeen=") + (seen ? "true" : "false"));
  notify(AppStateEvent{AppStateChange::windowSeen, seen});
}
