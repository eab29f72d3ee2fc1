/*
 * Keeps configuration values in a map behind a mutex, so that several workers can share one store
 * as they would share storage. Each worker reaches it through a source and a box of its own, whose
 * replies come in a later turn of that worker. Every put or remove then posts a notification to
 * the workers of the listeners on that key. Notifications carry no value: a listener reads the key
 * again.
 */
#include "memory_config_box.h"

#include <algorithm>

#include "runtime/async.h"
#include "worker_test_util.h"

// The lock ends before changed(), which takes the same mutex. Putting an equal value is still
// logged and announced.
void MemoryConfigStore::put(const std::string& key, ConfigValue value) {
  {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    putLog_.push_back(key);
  }
  changed(key);
}

// Announces the key even if it was absent, and leaves the put log alone.
void MemoryConfigStore::remove(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    values_.erase(key);
  }
  changed(key);
}

std::optional<ConfigValue> MemoryConfigStore::get(const std::string& key) {
  std::optional<ConfigValue> value;
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it != values_.end()) value = it->second;  // a copy
    if (auto h = afterGet_.find(key); h != afterGet_.end()) {
      // The hook is taken out under the lock, so it runs once, and is called after the unlock, so
      // it may itself call put(). The caller still gets the value copied before it ran.
      hook = std::move(h->second);
      afterGet_.erase(h);
    }
  }
  if (hook) hook();
  return value;
}

void MemoryConfigStore::afterNextGet(const std::string& key, std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  afterGet_[key] = std::move(hook);
}

std::vector<std::string> MemoryConfigStore::keys() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : values_) out.push_back(key);
  return out;
}

std::vector<std::string> MemoryConfigStore::putLog() {
  std::lock_guard lock(mutex_);
  return putLog_;
}

// Affects configBox() from the next call on; a box handed out earlier keeps working.
void MemoryConfigStore::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

bool MemoryConfigStore::available() {
  std::lock_guard lock(mutex_);
  return available_;
}

int MemoryConfigStore::watchCount() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(listeners_.size());
}

void MemoryConfigStore::addListener(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void MemoryConfigStore::removeListener(const std::shared_ptr<Listener>& listener) {
  std::lock_guard lock(mutex_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// Collects the targets under the lock and posts after it, so no foreign code runs while the mutex
// is held.
void MemoryConfigStore::changed(const std::string& key) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l->key == key) targets.push_back(l);
    }
  }
  for (const auto& l : targets) {
    l->worker->post([l] {
      // Checked on the listener's worker at delivery, so a change posted before cancel() but run
      // after it is dropped.
      if (!l->cancelled) l->onChange();
    });
  }
}

rt::Task<std::optional<ConfigValue>> MemoryConfigBox::get(std::string key) {
  // Answered in a later turn, like a reply from the storage worker.
  co_await rt::delay(std::chrono::milliseconds(0));
  co_return store_->get(key);
}

rt::Task<void> MemoryConfigBox::put(std::string key, ConfigValue value) {
  co_await rt::delay(std::chrono::milliseconds(0));
  store_->put(key, std::move(value));
}

namespace {
class MemoryWatch : public ConfigWatch {
 public:
  MemoryWatch(std::shared_ptr<MemoryConfigStore> store, std::shared_ptr<MemoryConfigStore::Listener> l)
      : store_(std::move(store)), listener_(std::move(l)) {}
  rt::Task<void> cancel() override {
    listener_->cancelled = true;
    store_->removeListener(listener_);
    return rt::Task<void>::done();
  }

 private:
  std::shared_ptr<MemoryConfigStore> store_;
  std::shared_ptr<MemoryConfigStore::Listener> listener_;
};
}  // namespace

rt::Task<std::shared_ptr<ConfigWatch>> MemoryConfigBox::listen(std::string key, std::function<void()> onChange) {
  auto listener = std::make_shared<MemoryConfigStore::Listener>();
  listener->key = key;
  listener->worker = rt::Worker::currentShared();
  listener->onChange = std::move(onChange);
  // Added before the wait below: a change made while the caller still awaits its watch is
  // announced too.
  store_->addListener(listener);
  co_await rt::delay(std::chrono::milliseconds(0));
  co_return std::make_shared<MemoryWatch>(store_, listener);
}

rt::Task<std::shared_ptr<ConfigBox>> MemoryConfigSource::configBox() {
  // A null box is how callers learn that the storage cannot be reached.
  return rt::Task<std::shared_ptr<ConfigBox>>::fromValue(store_->available() ? box_ : nullptr);
}

void installMemoryConfigHere(std::shared_ptr<MemoryConfigStore> store) {
  // The source is registered by raw pointer, so this variable owns it for as long as the worker's
  // thread runs. A second call replaces it and registers the new one.
  thread_local std::unique_ptr<MemoryConfigSource> source;
  source = std::make_unique<MemoryConfigSource>(store);
  setConfigBoxSource(source.get());
}

void installMemoryConfig(const std::shared_ptr<rt::Worker>& worker, std::shared_ptr<MemoryConfigStore> store) {
  // Has to run on the worker itself, because the source is kept per thread.
  runOn(worker, [store] { installMemoryConfigHere(store); });
}
