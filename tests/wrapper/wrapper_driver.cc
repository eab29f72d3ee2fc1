/*
 * Loads the wrapper library at run time and exchanges JSON text with it. Requests go straight out
 * through send, while replies and events queue in the library until drain moves them to events_.
 * waitFor drains and searches that list from cursor_ on. The library's callback only counts and
 * wakes a waiter; it fetches nothing itself. init and send call through the loaded pointers
 * unchecked, so loading must have succeeded first.
 */
#include "wrapper_driver.h"

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
// At file scope because the callback takes no argument that could lead to a driver; all drivers in
// the process share them.
std::mutex gMutex;
std::condition_variable gWake;
std::atomic<int> gWakeUps{0};

void onFetch() {
  {
    std::lock_guard lock(gMutex);
    ++gWakeUps;
  }
  gWake.notify_all();
}

char* copyText(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}
}  // namespace

WrapperDriver::WrapperDriver(const std::string& libraryPath) {
  handle_ = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) return;
  init_ = reinterpret_cast<decltype(init_)>(dlsym(handle_, "pj_wrapper_init"));
  send_ = reinterpret_cast<decltype(send_)>(dlsym(handle_, "pj_wrapper_send"));
  get_ = reinterpret_cast<decltype(get_)>(dlsym(handle_, "pj_wrapper_get_message"));
  has_ = reinterpret_cast<decltype(has_)>(dlsym(handle_, "pj_wrapper_has_more_messages"));
  // One missing symbol counts as a failed load: handle_ is null in both cases.
  if (!init_ || !send_ || !get_ || !has_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

// The library stays loaded, as in the application: its engine object lives
// until the process ends.
WrapperDriver::~WrapperDriver() = default;

int WrapperDriver::wakeUps() { return gWakeUps.load(); }

int WrapperDriver::init(const std::string& userAgent) {
  return init_(&onFetch, copyText(userAgent), copyText(""), 40, 1);
}

void WrapperDriver::send(const Json& request) { send_(copyText(request.dump())); }

void WrapperDriver::drain() {
  // The worker's fixed buffer; an event that does not fit tells its size and
  // is fetched again with a buffer that large.
  std::vector<char> buffer(8192);
  while (has_() != 0) {
    const int n = get_(buffer.data(), static_cast<int>(buffer.size()));
    if (n < 0) {
      // With n = -20000 the buffer grows to 20000 bytes and the loop asks again.
      buffer.resize(static_cast<std::size_t>(-n));
      ++largeEvents_;
      continue;
    }
    if (n > 0) events_.push_back(Json::parse(std::string(buffer.data(), static_cast<std::size_t>(n))));
    buffer.resize(8192);
  }
}

std::optional<Json> WrapperDriver::waitFor(const std::string& what,
                                           std::function<bool(const Json&)> pred,
                                           std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain();
    for (std::size_t i = cursor_; i < events_.size(); ++i) {
      const Json& e = events_[i];
      if (e.value("what", "") == what && (!pred || pred(e))) {
        // Events before the match are skipped for later waits too: a match at index 2 sets the
        // cursor to 3, so wait in order of arrival.
        cursor_ = i + 1;
        return e;
      }
    }
    std::unique_lock lock(gMutex);
    // Checked after the search, so even a zero timeout looks once at what has arrived.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    // A wake-up between drain and this wait is lost; the 50 ms cap bounds the delay.
    gWake.wait_for(lock, std::chrono::milliseconds(50));
  }
}
