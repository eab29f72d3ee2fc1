#pragma once
// An in-memory "config" box for tests, shared by every worker of the test:
// values are copied in and out under a lock, and each change is posted to
// the workers that watch its key, like the storage worker's box events.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_box.h"
#include "runtime/worker.h"

class MemoryConfigStore : public std::enable_shared_from_this<MemoryConfigStore> {
 public:
  void put(const std::string& key, ConfigValue value);
  void remove(const std::string& key);
  std::optional<ConfigValue> get(const std::string& key);
  std::vector<std::string> keys();
  std::vector<std::string> putLog();  // keys in the order they were put
  void setAvailable(bool available);
  bool available();
  int watchCount();
  // Runs `hook` once, right after the next read of `key` (as another worker's
  // store that lands just after that read).
  void afterNextGet(const std::string& key, std::function<void()> hook);

  struct Listener {
    std::string key;
    std::shared_ptr<rt::Worker> worker;
    std::function<void()> onChange;
    std::atomic<bool> cancelled{false};
  };
  void addListener(std::shared_ptr<Listener> listener);
  void removeListener(const std::shared_ptr<Listener>& listener);

 private:
  void changed(const std::string& key);
  std::mutex mutex_;
  std::map<std::string, ConfigValue> values_;
  std::vector<std::string> putLog_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool available_ = true;
  std::map<std::string, std::function<void()>> afterGet_;
};

class MemoryConfigBox : public ConfigBox {
 public:
  explicit MemoryConfigBox(std::shared_ptr<MemoryConfigStore> store) : store_(std::move(store)) {}
  rt::Task<std::optional<ConfigValue>> get(std::string key) override;
  rt::Task<void> put(std::string key, ConfigValue value) override;
  rt::Task<std::shared_ptr<ConfigWatch>> listen(std::string key, std::function<void()> onChange) override;

 private:
  std::shared_ptr<MemoryConfigStore> store_;
};

// Installed per worker: gives the box while the store is available.
class MemoryConfigSource : public ConfigBoxSource {
 public:
  explicit MemoryConfigSource(std::shared_ptr<MemoryConfigStore> store)
      : store_(store), box_(std::make_shared<MemoryConfigBox>(store)) {}
  rt::Task<std::shared_ptr<ConfigBox>> configBox() override;

 private:
  std::shared_ptr<MemoryConfigStore> store_;
  std::shared_ptr<ConfigBox> box_;
};

// Installs a source of `store` on the worker; it stays until the worker ends.
void installMemoryConfig(const std::shared_ptr<rt::Worker>& worker, std::shared_ptr<MemoryConfigStore> store);
// The same on the calling worker (a test thread that is the main worker).
void installMemoryConfigHere(std::shared_ptr<MemoryConfigStore> store);
