#include "zelvat_ce/box/box_event.h"

#include <vector>

namespace zelvat {

void ChangeNotifier::Subscription::cancel() {
  if (auto n = notifier_.lock()) n->listeners_.erase(id_);
  notifier_.reset();
}

void ChangeNotifier::notify(BoxEvent event) {
  if (closed_ || listeners_.empty()) return;
  queue_.push_back(std::move(event));
  if (scheduler_ && !scheduled_) {
    scheduled_ = true;
    scheduler_([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->scheduled_ = false;
        self->deliver();
      }
    });
  }
}

ChangeNotifier::Subscription ChangeNotifier::watch(Listener listener, DoneListener onDone) {
  uint64_t id = nextId_++;
  listeners_[id] = Entry{std::move(listener), std::move(onDone)};
  return Subscription(weak_from_this(), id);
}

void ChangeNotifier::deliver() {
  if (delivering_) return;  // a listener that changes the box: its events follow in this loop
  delivering_ = true;
  while (!queue_.empty()) {
    BoxEvent event = std::move(queue_.front());
    queue_.pop_front();
    // Copy the ids so a listener may cancel itself or others.
    std::vector<uint64_t> ids;
    for (const auto& [id, _] : listeners_) ids.push_back(id);
    for (uint64_t id : ids) {
      auto it = listeners_.find(id);
      if (it != listeners_.end() && it->second.listener) {
        Listener l = it->second.listener;
        l(event);
      }
    }
  }
  delivering_ = false;
}

void ChangeNotifier::close() {
  if (closed_) return;
  // Events announced before the close still reach their listeners.
  deliver();
  closed_ = true;
  auto listeners = std::move(listeners_);
  listeners_.clear();
  for (auto& [_, entry] : listeners)
    if (entry.onDone) entry.onDone();
}

}  // namespace zelvat
