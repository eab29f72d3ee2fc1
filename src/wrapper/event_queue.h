#pragma once
// Events waiting for the SIP worker, in the order the engine produced them.
// Any thread may push; the SIP worker pops. After a push the wake-up callback
// is called (outside the lock), so the worker drains the queue on its loop.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace pjw {

using WakeUp = void (*)();

// Largest event the worker's fixed 8192-byte buffer takes.
inline constexpr std::size_t kMaxEventBytes = 8192;

class EventQueue {
 public:
  void setWakeUp(WakeUp wakeUp);
  void push(std::string event);
  // Copies the oldest event into buffer and removes it; returns its length,
  // 0 when empty. When the oldest event does not fit, nothing is copied, the
  // event stays first in the queue and the negated size it needs is returned.
  int pop(char* buffer, int size);
  bool hasMore() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> events_;
  WakeUp wakeUp_ = nullptr;
};

}  // namespace pjw
