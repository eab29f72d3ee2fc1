/*
 * Keeps one set of hooks per thread and runs them so that an empty entry is skipped instead of
 * throwing std::bad_function_call.
 */
#include "app/start_hooks.h"

#include "logging/logger.h"

namespace {
const logging::Logger kLog("AppHooks");
}

AppHooks& appHooks() {
  thread_local AppHooks hooks;
  return hooks;
}

void callHook(const std::function<void()>& hook, const char* name) {
  if (hook) {
    hook();
  } else {
    kLog.fine(std::string(name) + ": not built in, skipped");
  }
}

rt::Task<void> awaitHook(const std::function<rt::Task<void>()>& hook, const char* name) {
  if (!hook) {
    kLog.fine(std::string(name) + ": not built in, skipped");
    co_return;
  }
  auto running = hook();
  co_await running;
}

void reportCrash(const std::string& error, const std::string& stackTrace) {
  // Without a reporter the error is dropped here with no log line, unlike a skipped hook.
  if (appHooks().reportCrash) appHooks().reportCrash(error, stackTrace);
}
