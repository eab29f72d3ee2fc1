#pragma once
// Where the start-up reaches services that live in other areas: the tray,
// the headsets and the crash reporter. Each area sets its entry once (one
// line in its own start-up registration); until then the entry is a no-op
// that says so in the log, so the shell starts without them. Tests set
// entries to watch the order of the start-up's steps.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/localized_messages.h"
#include "runtime/ports.h"
#include "runtime/task.h"

struct AppHooks {
  // Main worker, near the end of initAll: the tray, awaited.
  std::function<rt::Task<void>()> initSystemTray;
  // lateInit, in this order.
  std::function<void()> createHeadsetHook;
  std::function<void()> createHidHeadsetController;
  // Set by tests only; the desktop notifications otherwise.
  std::function<rt::Task<void>(LocalizedMessages)> initNotifications;
  std::function<void()> createCrashReporterSwitch;
  // Hands an error to the crash reporter, which sends only with consent.
  std::function<void(const std::string& error, const std::string& stackTrace)> reportCrash;
};

// The calling worker's hooks (workers share nothing).
AppHooks& appHooks();

// Calls a hook, or logs FINE that `name` is not there yet.
void callHook(const std::function<void()>& hook, const char* name);
rt::Task<void> awaitHook(const std::function<rt::Task<void>()>& hook, const char* name);
void reportCrash(const std::string& error, const std::string& stackTrace);
