#pragma once
// One change of a box entry as watchers receive it, and the broadcast source
// that delivers such changes.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/binary/value.h"

namespace zelvat {

struct BoxEvent {
  Key key;
  // The value written, or for a deletion the value removed (null when the
  // removed entry had no value in memory, as in a lazy box).
  Value value;
  bool deleted = false;

  // The deletion mark takes no part in equality.
  bool operator==(const BoxEvent& o) const { return key == o.key && value == o.value; }
};

// Events are queued while a box changes and handed to the listeners later,
// when the owner calls deliver() (or the scheduler it was given runs it),
// so a listener always sees the box in its new state.
class ChangeNotifier : public std::enable_shared_from_this<ChangeNotifier> {
 public:
  using Listener = std::function<void(const BoxEvent&)>;
  using DoneListener = std::function<void()>;
  // Runs a task in a later turn of the owning worker's loop. Must be made
  // through std::make_shared.
  using Scheduler = std::function<void(std::function<void()>)>;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<ChangeNotifier> n, uint64_t id) : notifier_(std::move(n)), id_(id) {}
    void cancel();

   private:
    std::weak_ptr<ChangeNotifier> notifier_;
    uint64_t id_ = 0;
  };

  explicit ChangeNotifier(Scheduler scheduler = nullptr) : scheduler_(std::move(scheduler)) {}

  void notify(BoxEvent event);
  // Listeners get every later event in announcement order and onDone when
  // the notifier closes.
  Subscription watch(Listener listener, DoneListener onDone = nullptr);
  void deliver();
  void close();
  bool closed() const { return closed_; }
  // Events made while nobody listens reach nobody: callers may skip making them.
  bool hasListeners() const { return !listeners_.empty(); }
  size_t pending() const { return queue_.size(); }

 private:
  struct Entry {
    Listener listener;
    DoneListener onDone;
  };
  Scheduler scheduler_;
  std::deque<BoxEvent> queue_;
  std::map<uint64_t, Entry> listeners_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
  bool delivering_ = false;
  bool scheduled_ = false;
  friend class Subscription;
};

}  // namespace zelvat
