/*
 * Holds configuration values in memory and serves them through the same box interface as the real
 * storage. A box sends reads, writes and watches to the process-wide store until moveTo gives it a
 * real box, and to that one afterwards. The store is shared by the workers and guarded by its
 * mutex; a box's own fields have no lock and belong to one worker. A watch is a WatchState shared
 * by its handle and, weakly, by the box, which lets moveTo replace the source under a handle the
 * caller keeps.
 */
#include "helper/session_config_box.h"

#include <algorithm>

#include "logging/logger.h"
#include "runtime/async.h"

namespace {
const logging::Logger kLog("SessionConfig");
}

SessionConfigStore& SessionConfigStore::instance() {
  // Never deleted, so it can still be used while static objects are destroyed at exit.
  static SessionConfigStore* store = new SessionConfigStore();
  return *store;
}

void SessionConfigStore::put(const std::string& key, ConfigValue value) {
  // Listeners are collected under the lock but posted to after it is released, so no worker is
  // called with the mutex held.
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    // A key enters the order once: putting a, b and a again leaves a, b with the new value of a.
    if (!values_.count(key)) order_.push_back(key);
    values_[key] = std::move(value);
    for (const auto& listener : listeners_) {
      if (listener->key == key) targets.push_back(listener);
    }
  }
  for (const auto& listener : targets) {
    if (auto worker = listener->worker.lock()) {
      worker->post([listener] {
        // Checked again when the posted call runs, as the watch may have been cancelled since it
        // was posted.
        if (!listener->cancelled) listener->onChange();
      });
    }
  }
}

std::optional<ConfigValue> SessionConfigStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, ConfigValue>> SessionConfigStore::values() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, ConfigValue>> out;
  for (const auto& key : order_) out.emplace_back(key, values_.at(key));
  return out;
}

bool SessionConfigStore::claimTakeOver() {
  // Test and set happen under one lock, so of several workers moving at once just one gets true.
  std::lock_guard lock(mutex_);
  if (takenOver_) return false;
  takenOver_ = true;
  return true;
}

void SessionConfigStore::addListener(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void SessionConfigStore::removeListener(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

void SessionConfigStore::reset() {
  std::lock_guard lock(mutex_);
  values_.clear();
  order_.clear();
  listeners_.clear();
  takenOver_ = false;
}

namespace {

using WatchState = SessionConfigBox::WatchState;

// Cancelling and dropping the handle both end the watch; stop clears what it has released, so a
// second run finds nothing left to do.
class SessionWatch : public ConfigWatch {
 public:
  explicit SessionWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
  ~SessionWatch() override { stop(); }
  rt::Task<void> cancel() override {
    stop();
    co_return;
  }

 private:
  void stop() {
    state_->cancelled = true;
    if (state_->sessionListener) {
      state_->sessionListener->cancelled = true;
      SessionConfigStore::instance().removeListener(state_->sessionListener);
      state_->sessionListener.reset();
    }
    if (state_->realWatch) {
      auto cancelling = state_->realWatch->cancel();
      // The destructor comes through here too and cannot wait, so the task is left to itself and
      // its error dropped.
      cancelling.ignoreError();
      state_->realWatch.reset();
    }
  }
  std::shared_ptr<WatchState> state_;
};

}  // namespace

rt::Task<std::optional<ConfigValue>> SessionConfigBox::get(std::string key) {
  if (real_) {
    auto reading = real_->get(std::move(key));
    co_return co_await reading;
  }
  // Answered in a later turn, as a reply from the storage worker would be.
  co_await rt::delay(rt::Duration(0));
  co_return SessionConfigStore::instance().get(key);
}

rt::Task<void> SessionConfigBox::put(std::string key, ConfigValue value) {
  if (real_) {
    auto writing = real_->put(std::move(key), std::move(value));
    co_await writing;
    co_return;
  }
  co_await rt::delay(rt::Duration(0));
  SessionConfigStore::instance().put(key, std::move(value));
}

rt::Task<std::shared_ptr<ConfigWatch>> SessionConfigBox::listen(std::string key, std::function<void()> onChange) {
  auto state = std::make_shared<WatchState>();
  state->key = key;
  state->onChange = std::move(onChange);
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [](const auto& w) { return w.expired(); }),
                 watches_.end());
  // Registered before the first wait, so a move that starts meanwhile finds this watch.
  watches_.push_back(state);
  if (real_) {
    auto listening = real_->listen(key, state->onChange);
    state->realWatch = co_await listening;
  } else {
    auto listener = std::make_shared<SessionConfigStore::Listener>();
    listener->key = key;
    listener->worker = rt::Worker::currentShared();
    listener->onChange = state->onChange;
    state->sessionListener = listener;
    SessionConfigStore::instance().addListener(listener);
    co_await rt::delay(rt::Duration(0));
  }
  co_return std::make_shared<SessionWatch>(state);
}

rt::Task<void> SessionConfigBox::moveTo(std::shared_ptr<ConfigBox> real) {
  if (real_ || moving_ || !real) co_return;
  moving_ = true;
  // Keeps the box alive across the waits below, even if its owner lets go of it.
  auto self = shared_from_this();
  if (SessionConfigStore::instance().claimTakeOver()) {
    auto values = SessionConfigStore::instance().values();
    // Stored values win: a keyring that was only locked at start keeps
    // what it guards; the session fills what was never stored.
    int stored = 0;
    for (auto& [key, value] : values) {
      auto reading = real->get(key);
      // With three session values, one of them already in the real box, two are stored and the log
      // says 2 of 3.
      if (co_await reading) continue;
      auto storing = real->put(key, std::move(value));
      co_await storing;
      ++stored;
    }
    kLog.info("the secret service answered: " + std::to_string(stored) + " of " + std::to_string(values.size()) +
              " values set up in this session stored");
  }
  // Set after the copying, so this box's reads find the session's values while they are being
  // stored.
  real_ = real;
  moving_ = false;
  for (const auto& weak : watches_) {
    auto state = weak.lock();
    if (!state || state->cancelled) continue;
    if (state->sessionListener) {
      // Only the session listener is cancelled, not the state: calls already posted for it are
      // dropped while the watch itself lives on.
      state->sessionListener->cancelled = true;
      SessionConfigStore::instance().removeListener(state->sessionListener);
      state->sessionListener.reset();
    }
    auto listening = real_->listen(state->key, state->onChange);
    auto watch = co_await listening;
    // A cancel during the wait found no realWatch to end, so the new watch is cancelled here.
    if (state->cancelled) {
      auto cancelling = watch->cancel();
      co_await cancelling;
      continue;
    }
    state->realWatch = watch;
    state->onChange();
  }
}
