#include "config/config_box.h"

#include <cxxabi.h>

#include <cstdlib>

#include <algorithm>

#include "runtime/async.h"

namespace {
thread_local ConfigBoxSource* tSource = nullptr;
thread_local ConfigBoxRetry tRetry;
// The round of asking under way on this worker, if any.
thread_local std::optional<rt::Task<std::shared_ptr<ConfigBox>>> tWaiting;
// Ends the round's current pause early (askConfigBoxAgainNow).
thread_local std::optional<rt::Completer<void>> tWake;

// The pause, or less when the round is woken.
rt::Task<void> pauseOrWake(rt::Duration pause) {
  rt::Completer<void> wake;
  tWake = wake;
  rt::Timer timer = rt::startTimer(pause, [wake] { wake.complete(); });
  co_await wake.task();
  timer.cancel();
}

// Asks the worker's source until it gives a box, with the pauses set when
// the round started.
rt::Task<std::shared_ptr<ConfigBox>> askUntilAvailable(ConfigBoxRetry retry) {
  rt::Duration pause = retry.first;
  while (true) {
    auto pausing = pauseOrWake(pause);
    co_await pausing;
    // The user has not answered the keyring yet: its answer wakes the round
    // (askConfigBoxAgainNow), asking meanwhile would only wait again.
    if (configBoxAwaitsUser()) {
      pause = std::min(pause * 2, retry.max);
      continue;
    }
    std::shared_ptr<ConfigBox> box;
    try {
      auto asking = currentConfigBox();
      box = co_await asking;
    } catch (const std::exception&) {
      // A source that fails counts as none: ask again later.
    }
    if (box) co_return box;
    pause = std::min(pause * 2, retry.max);
  }
}
}  // namespace

ConfigBoxSource* configBoxSource() { return tSource; }

void setConfigBoxSource(ConfigBoxSource* source) { tSource = source; }

rt::Task<std::shared_ptr<ConfigBox>> currentConfigBox() {
  ConfigBoxSource* source = tSource;
  if (!source) return rt::Task<std::shared_ptr<ConfigBox>>::fromValue(nullptr);
  return source->configBox();
}

bool configBoxAwaitsUser() { return tSource && tSource->awaitsUser(); }

rt::Task<std::shared_ptr<ConfigBox>> configBoxWhenAvailable() {
  if (!tWaiting || tWaiting->isDone()) tWaiting = askUntilAvailable(tRetry);
  return *tWaiting;
}

void setConfigBoxRetry(ConfigBoxRetry retry) { tRetry = retry; }

void askConfigBoxAgainNow() {
  if (tWake) tWake->complete();
}

std::string storedTypeName(const std::any& value) {
  if (!value.has_value()) return "Null";
  if (value.type() == typeid(std::string)) return "String";
  int status = 0;
  char* demangled = abi::__cxa_demangle(value.type().name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : value.type().name();
  std::free(demangled);
  return name;
}
