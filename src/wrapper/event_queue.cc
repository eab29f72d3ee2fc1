/*
 * Passes events between threads under two locks: one guards the events and is released before the
 * wake-up runs under the other, so a callback on the pushing thread can fetch events at once.
 */
#include "event_queue.h"

#include <chrono>
#include <cstring>

namespace pjw {

void EventQueue::setWakeUp(WakeUp wakeUp) {
  std::lock_guard lock(wakeUpMutex_);
  if (!silenced_) wakeUp_ = wakeUp;
}

void EventQueue::silence() {
  // Set before the lock is tried, so that even when the wait times out, a push that checks later
  // skips the wake-up.
  silenced_ = true;
  if (wakeUpMutex_.try_lock_for(std::chrono::seconds(1))) {
    wakeUp_ = nullptr;
    wakeUpMutex_.unlock();
  }
}

void EventQueue::push(std::string event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // The wake-up runs under its own lock, so that silence() can wait for it.
  std::lock_guard lock(wakeUpMutex_);
  if (wakeUp_ && !silenced_) wakeUp_();
}

int EventQueue::pop(char* buffer, int size) {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return 0;
  const std::string& front = events_.front();
  if (buffer == nullptr || size < 0 || front.size() > static_cast<std::size_t>(size)) {
    return -static_cast<int>(front.size());
  }
  std::memcpy(buffer, front.data(), front.size());
  // Taken before pop_front, which destroys the string front refers to.
  const int n = static_cast<int>(front.size());
  events_.pop_front();
  return n;
}

bool EventQueue::hasMore() const {
  std::lock_guard lock(mutex_);
  return !events_.empty();
}

void EventQueue::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace pjw
