#include "event_queue.h"

#include <cstring>

namespace pjw {

void EventQueue::setWakeUp(WakeUp wakeUp) {
  std::lock_guard lock(mutex_);
  wakeUp_ = wakeUp;
}

void EventQueue::push(std::string event) {
  WakeUp wakeUp;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    wakeUp = wakeUp_;
  }
  if (wakeUp) wakeUp();
}

int EventQueue::pop(char* buffer, int size) {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return 0;
  const std::string& front = events_.front();
  if (buffer == nullptr || size < 0 || front.size() > static_cast<std::size_t>(size)) {
    return -static_cast<int>(front.size());
  }
  std::memcpy(buffer, front.data(), front.size());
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
