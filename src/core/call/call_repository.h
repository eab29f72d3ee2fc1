#pragma once
// The current calls of one worker, by the engine's call id. The repository
// follows each call's events itself: a call replaced under a new id is
// re-filed, a disconnected call leaves the active calls at once (callObsoleted)
// but stays findable by its id for 10 s, so late messages about it still
// find it; one second after the disconnect its listeners are removed.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call/call.h"
#include "runtime/clock.h"

enum class RepoChange { callAdded, callObsoleted };

template <>
struct EnumInfo<RepoChange> {
  static constexpr std::string_view typeName = "RepoChange";
  static constexpr std::array<std::string_view, 2> names{"callAdded", "callObsoleted"};
};

template <typename T>
struct RepoEvent : ChangeEvent<RepoChange> {
  std::shared_ptr<T> call;
};

template <typename T>
class CallRepository : public Notifier<RepoEvent<T>> {
 public:
  using CallPtr = std::shared_ptr<T>;
  using Events = typename Notifier<RepoEvent<T>>::Events;

  static constexpr std::chrono::seconds kObsoleteFor{10};
  static constexpr std::chrono::seconds kListenersKeptFor{1};

  CallRepository() : alive_(std::make_shared<bool>(true)) {}
  ~CallRepository() override {
    for (auto& [id, call] : calls_) call->deregister(key());
  }

  // Files a new call and announces callAdded; a call id already active is ignored.
  void add(const CallPtr& call) {
    if (findActive(call->callId)) return;
    calls_.emplace_back(call->callId, call);
    std::weak_ptr<bool> alive = alive_;
    call->registerCallback(key(), [this, alive](const std::vector<CallEvent>& events) {
      if (alive.lock()) onCallChanged(events);
    });
    announce(RepoChange::callAdded, call);
  }

  // The active call with the id, else the obsolete one, else null.
  CallPtr getCall(std::int64_t id) const {
    if (auto call = findActive(id)) return call;
    auto it = obsoleteCalls_.find(id);
    return it == obsoleteCalls_.end() ? nullptr : it->second;
  }

  // The first active call with the uuid.
  CallPtr getByUuid(const std::string& uuid) const {
    for (const auto& [id, call] : calls_) {
      if (call->uuid == uuid) return call;
    }
    return nullptr;
  }

  // For each state in list order, the active calls in that state in the
  // order they came.
  std::vector<CallPtr> getByState(const std::vector<pj::CallState>& states = {pj::CallState::calling,
                                                                              pj::CallState::incoming,
                                                                              pj::CallState::connected,
                                                                              pj::CallState::held}) const {
    std::vector<CallPtr> result;
    for (auto state : states) {
      for (const auto& [id, call] : calls_) {
        if (call->state() == state) result.push_back(call);
      }
    }
    return result;
  }

  // The active calls in the order they came; hidden ones only on request.
  std::vector<CallPtr> getAll(bool filterHidden = true) const {
    std::vector<CallPtr> result;
    for (const auto& [id, call] : calls_) {
      if (!filterHidden || !call->hidden) result.push_back(call);
    }
    return result;
  }

  // Puts every connected call on hold.
  void holdActiveCalls() {
    for (const auto& call : getAll(false)) {
      if (call->state() == pj::CallState::connected) call->hold(true);
    }
  }

 private:
  CallbackKey key() const { return CallbackKey{this, 0}; }

  CallPtr findActive(std::int64_t id) const {
    for (const auto& [entryId, call] : calls_) {
      if (entryId == id) return call;
    }
    return nullptr;
  }

  CallPtr findByPointer(const Call* target) const {
    for (const auto& [id, call] : calls_) {
      if (static_cast<const Call*>(call.get()) == target) return call;
    }
    return nullptr;
  }

  void announce(RepoChange change, const CallPtr& call) {
    RepoEvent<T> event;
    event.change = change;
    event.call = call;
    this->notify(std::move(event));
  }

  void onCallChanged(const std::vector<CallEvent>& events) {
    for (const auto& event : events) {
      CallPtr call = findByPointer(event.call);
      if (!call) continue;
      if (event.change == CallChange::idChanged) {
        auto oldId = std::get<std::int64_t>(event.value);
        if (!findActive(call->callId)) calls_.emplace_back(call->callId, call);
        makeObsolete(call, oldId);
      } else if (call->invState == pj::PjInvState::disconnected) {
        call->deregister(key());
        std::weak_ptr<T> weak = call;
        rt::startTimer(kListenersKeptFor, [weak] {
          if (auto gone = weak.lock()) gone->deregisterAll();
        });
        makeObsolete(call, std::nullopt);
      }
    }
  }

  void makeObsolete(const CallPtr& call, std::optional<std::int64_t> oldId) {
    if (!findActive(call->callId)) return;
    std::int64_t id = oldId.value_or(call->callId);
    auto it = std::find_if(calls_.begin(), calls_.end(),
                           [&](const auto& entry) { return entry.first == id && entry.second == call; });
    if (it == calls_.end()) return;
    calls_.erase(it);
    obsoleteCalls_[id] = call;
    std::weak_ptr<bool> alive = alive_;
    rt::startTimer(kObsoleteFor, [this, alive, id, weak = std::weak_ptr<T>(call)] {
      if (!alive.lock()) return;
      auto entry = obsoleteCalls_.find(id);
      if (entry != obsoleteCalls_.end() && entry->second == weak.lock()) obsoleteCalls_.erase(entry);
    });
    if (!oldId) announce(RepoChange::callObsoleted, call);
  }

  std::vector<std::pair<std::int64_t, CallPtr>> calls_;  // active, in the order they came
  std::map<std::int64_t, CallPtr> obsoleteCalls_;
  std::shared_ptr<bool> alive_;
};

// The calls of `calls` whose id is not the id of any present call of `exclude`.
template <typename T>
std::vector<std::shared_ptr<T>> removeCalls(const std::vector<std::shared_ptr<T>>& exclude,
                                            const std::vector<std::shared_ptr<T>>& calls) {
  std::vector<std::shared_ptr<T>> result;
  for (const auto& call : calls) {
    bool excluded = std::any_of(exclude.begin(), exclude.end(),
                                [&](const auto& other) { return other && other->callId == call->callId; });
    if (!excluded) result.push_back(call);
  }
  return result;
}
