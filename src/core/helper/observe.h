#pragma once
// Change notification. A model derives from Notifier<Event> and calls
// notify() once per change; listeners receive the events of one turn of the
// worker's loop together, as one list in notify order, right after the work
// that notified them. Events notified while nobody listens are dropped.
//
// A callback is identified by its key: the owner object and, when one owner
// registers several callbacks, a tag. Registering the same key again
// replaces the old subscription (new filter, moved to the end of the order).
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/worker.h"

// The base of change events: `change` is one value of the event class's own
// change enumeration, whose position is the event's kind.
template <typename Change, typename Value = std::monostate>
struct ChangeEvent {
  Change change;
  Value value{};
  int uniqueType() const { return static_cast<int>(change); }
  bool operator==(const ChangeEvent&) const = default;
};

struct CallbackKey {
  const void* owner = nullptr;
  int tag = 0;
  auto operator<=>(const CallbackKey&) const = default;
};

template <typename T>
class Notifier {
 public:
  using Events = std::vector<T>;
  using ListCallback = std::function<void(const Events&)>;
  using VoidCallback = std::function<void()>;
  using Groups = std::vector<std::vector<int>>;

  explicit Notifier(Groups groups = {}) : groups_(std::move(groups)), source_(std::make_shared<Source>()) {}
  virtual ~Notifier() { deregisterAll(); }
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The groups [0], [1], ..., [count - 1].
  static Groups oneCbPerEvtType(int count) {
    Groups groups;
    for (int i = 0; i < count; i++) groups.push_back({i});
    return groups;
  }
  const Groups& groups() const { return groups_; }

  // Every batch, whole. (`register` is a keyword in C++.)
  void registerCallback(CallbackKey key, ListCallback cb) { add(listTable_, key, makeList(std::move(cb), {})); }
  // The events of each batch whose kind is in `kinds`; not called when none.
  void registerFor(CallbackKey key, ListCallback cb, std::set<int> kinds) {
    add(listTable_, key, makeList(std::move(cb), std::move(kinds)));
  }
  // Called once per batch.
  void registerVoid(CallbackKey key, VoidCallback cb) { add(voidTable_, key, makeVoid(std::move(cb), {})); }
  // Called once per batch holding an event whose kind is in `kinds`.
  void registerVoidFor(CallbackKey key, VoidCallback cb, std::set<int> kinds) {
    add(voidTable_, key, makeVoid(std::move(cb), std::move(kinds)));
  }

  void deregister(CallbackKey key) {
    cancelIn(listTable_, key);
    cancelIn(voidTable_, key);
  }
  void deregisterAll() {
    for (auto& [key, sub] : listTable_) cancel(sub);
    for (auto& [key, sub] : voidTable_) cancel(sub);
    listTable_.clear();
    voidTable_.clear();
  }

  bool hasListeners() const { return !source_->subscriptions.empty(); }
  bool isRegistered(CallbackKey key) const { return listTable_.count(key) > 0 || voidTable_.count(key) > 0; }

  void notify(T event) {
    auto& src = *source_;
    if (src.subscriptions.empty()) return;
    src.pending.push_back(std::move(event));
    if (src.scheduled) return;
    src.scheduled = true;
    rt::Worker* worker = rt::Worker::current();
    if (!worker) throw std::logic_error("Notifier used outside a worker");
    std::weak_ptr<Source> weak = source_;
    worker->queueMicrotask([weak] {
      if (auto s = weak.lock()) deliver(*s);
    });
  }

 private:
  struct Subscription {
    std::function<void(const Events&)> deliver;
    bool cancelled = false;
  };
  using SubPtr = std::shared_ptr<Subscription>;

  struct Source {
    std::vector<T> pending;
    bool scheduled = false;
    std::vector<SubPtr> subscriptions;  // in the order they were made
  };

  static bool anyOfKind(const Events& events, const std::set<int>& kinds) {
    return std::any_of(events.begin(), events.end(), [&](const T& e) { return kinds.count(e.uniqueType()) > 0; });
  }

  static SubPtr makeList(ListCallback cb, std::optional<std::set<int>> kinds) {
    auto sub = std::make_shared<Subscription>();
    sub->deliver = [cb = std::move(cb), kinds = std::move(kinds)](const Events& events) {
      if (!kinds) {
        cb(events);
        return;
      }
      Events picked;
      for (const auto& e : events) {
        if (kinds->count(e.uniqueType())) picked.push_back(e);
      }
      if (!picked.empty()) cb(picked);
    };
    return sub;
  }

  static SubPtr makeVoid(VoidCallback cb, std::optional<std::set<int>> kinds) {
    auto sub = std::make_shared<Subscription>();
    sub->deliver = [cb = std::move(cb), kinds = std::move(kinds)](const Events& events) {
      if (!kinds || anyOfKind(events, *kinds)) cb();
    };
    return sub;
  }

  static void deliver(Source& src) {
    if (!src.scheduled || src.subscriptions.empty()) return;
    const Events batch = std::move(src.pending);
    src.pending.clear();
    src.scheduled = false;
    // A snapshot: subscriptions made during the delivery wait for the next
    // batch; ones cancelled during it are skipped.
    auto subscriptions = src.subscriptions;
    for (auto& sub : subscriptions) {
      if (sub->cancelled) continue;
      try {
        sub->deliver(batch);
      } catch (...) {
        if (auto* worker = rt::Worker::current()) worker->reportUncaught(std::current_exception());
      }
    }
  }

  void add(std::map<CallbackKey, SubPtr>& table, CallbackKey key, SubPtr sub) {
    cancelIn(table, key);
    source_->subscriptions.push_back(sub);
    table[key] = std::move(sub);
  }

  void cancelIn(std::map<CallbackKey, SubPtr>& table, CallbackKey key) {
    auto it = table.find(key);
    if (it == table.end()) return;
    cancel(it->second);
    table.erase(it);
  }

  void cancel(const SubPtr& sub) {
    sub->cancelled = true;
    auto& subs = source_->subscriptions;
    subs.erase(std::remove(subs.begin(), subs.end(), sub), subs.end());
    if (subs.empty()) {
      // Back to the first state: nothing pending, nothing scheduled.
      source_->pending.clear();
      source_->scheduled = false;
    }
  }

  Groups groups_;
  std::shared_ptr<Source> source_;
  std::map<CallbackKey, SubPtr> listTable_;
  std::map<CallbackKey, SubPtr> voidTable_;
};
