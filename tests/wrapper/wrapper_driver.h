#pragma once
// Loads libpjsua-wrapper.so with dlopen, as the SIP worker does, and speaks
// JSON with it through its four C functions.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

class WrapperDriver {
 public:
  explicit WrapperDriver(const std::string& libraryPath);
  ~WrapperDriver();
  bool loaded() const { return handle_ != nullptr; }

  // The library's answer: 0 once the stack runs, non-zero when it could not start.
  int init(const std::string& userAgent = "Marivelt Softphone linux/1.6.2");
  void send(const Json& request);
  // Drains the queue; every event is kept in events() in arrival order.
  void drain();
  // Waits (bounded) for an event matching what and the predicate, searching
  // from the first event not yet returned by an earlier wait.
  std::optional<Json> waitFor(const std::string& what, std::function<bool(const Json&)> pred = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Later waits see only events that arrive from now on.
  void skipPending() {
    drain();
    cursor_ = events_.size();
  }
  const std::vector<Json>& events() const { return events_; }
  // Drops every event received so far: a long test keeps no history.
  void forgetEvents() {
    drain();
    events_.clear();
    cursor_ = 0;
  }

  int getMessage(char* buffer, int size) { return get_(buffer, size); }
  int hasMore() { return has_(); }
  static int wakeUps();
  // Events that needed more than the usual 8192 bytes.
  int largeEvents() const { return largeEvents_; }

 private:
  void* handle_ = nullptr;
  int (*init_)(void (*)(), char*, char*, int, int) = nullptr;
  void (*send_)(char*) = nullptr;
  int (*get_)(char*, int) = nullptr;
  int (*has_)() = nullptr;
  std::vector<Json> events_;
  std::size_t cursor_ = 0;
  int largeEvents_ = 0;
};
