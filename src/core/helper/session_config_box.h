#pragma once
// The configuration of this session only, used while the "config" box
// cannot be opened because the secret service failed (none answers, its
// prompt was cancelled, the keyring stayed locked): what the user sets up
// meanwhile (a local provisioning file, the setup page) works until the
// program ends and never reaches the disk.
//
// SessionConfigStore holds the values once for the process; every worker
// reads and writes it through its own SessionConfigBox, and a change is
// posted to the workers that watch its key, as the store's events are.
//
// When the secret service gives the key later (the user tried again), each
// worker's box moves over to the real one (moveTo): the session's values
// of keys the real box does not hold are stored there, once for the
// process (stored values win), the watches are made again on it and each
// is called once, so listeners read the stored values.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_box.h"
#include "runtime/worker.h"

class SessionConfigStore {
 public:
  static SessionConfigStore& instance();

  void put(const std::string& key, ConfigValue value);
  std::optional<ConfigValue> get(const std::string& key);
  // Every value put, in the order of its key's first put (copies).
  std::vector<std::pair<std::string, ConfigValue>> values();
  // True for the first caller only: the one that stores the values in the
  // real box.
  bool claimTakeOver();

  struct Listener {
    std::string key;
    std::weak_ptr<rt::Worker> worker;
    std::function<void()> onChange;
    std::atomic<bool> cancelled{false};
  };
  void addListener(std::shared_ptr<Listener> listener);
  void removeListener(const std::shared_ptr<Listener>& listener);

  // Tests: empty again.
  void reset();

 private:
  std::mutex mutex_;
  std::map<std::string, ConfigValue> values_;
  std::vector<std::string> order_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  bool takenOver_ = false;
};

class SessionConfigBox : public ConfigBox, public std::enable_shared_from_this<SessionConfigBox> {
 public:
  rt::Task<std::optional<ConfigValue>> get(std::string key) override;
  rt::Task<void> put(std::string key, ConfigValue value) override;
  rt::Task<std::shared_ptr<ConfigWatch>> listen(std::string key, std::function<void()> onChange) override;

  // From here on this worker's reads, writes and watches go to `real`.
  rt::Task<void> moveTo(std::shared_ptr<ConfigBox> real);
  bool moved() const { return real_ != nullptr; }

  // One watch, on the session first and on the real box after the move.
  struct WatchState {
    std::string key;
    std::function<void()> onChange;
    std::shared_ptr<SessionConfigStore::Listener> sessionListener;
    std::shared_ptr<ConfigWatch> realWatch;
    bool cancelled = false;
  };

 private:
  std::shared_ptr<ConfigBox> real_;
  bool moving_ = false;
  std::vector<std::weak_ptr<WatchState>> watches_;
};
