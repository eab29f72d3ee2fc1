#pragma once
// Events waiting for the SIP worker, in the order the engine produced them.
// Any thread may push; the SIP worker pops. After a push the wake-up callback
// is called (outside the lock), so the worker drains the queue on its loop.
#include <atomic>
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
  // Ignored once silenced.
  void setWakeUp(WakeUp wakeUp);
  // No wake-up is called any more; returns once a wake-up under way on
  // another thread has returned (at most a second: that thread may wait
  // for the caller). For the host's exit: its callback may be gone.
  void silence();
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
  // Held while the wake-up is called (recursive: the callback may queue
  // or fetch events itself).
  std::recursive_timed_mutex wakeUpMutex_;
  WakeUp wakeUp_ = nullptr;  // guarded by wakeUpMutex_
  std::atomic<bool> silenced_{false};
};

}  // namespace pjw
