#pragma once
// Shared set-up of the tests that run the storage worker: client workers on
// a private box folder, and a clean stop of the storage worker afterwards so
// the next test starts from nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/ports.h"
#include "temp_home.h"
#include "worker_test_util.h"
#include "zelvat_ce/isolate/channel_protocol.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"
#include "zelvat_ce/isolate/storage_worker_start.h"

namespace zelvat_test {

// Stops the storage worker of this process and drops its name.
inline void stopStorageWorker() {
  if (auto w = zelvat::runningStorageWorker()) {
    w->stop();
    w->join();
  }
  rt::removePortNameMapping(zelvat::kStorageWorkerName);
}

// Events seen by a watch, collected across threads.
struct Seen {
  std::mutex mutex;
  std::vector<zelvat::BoxEvent> events;
  void add(const zelvat::BoxEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::vector<zelvat::BoxEvent> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class StorageWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { stopStorageWorker(); }
  void TearDown() override {
    for (auto& w : workers_) {
      w->stop();
      w->join();
    }
    workers_.clear();
    stopStorageWorker();
  }
  std::shared_ptr<rt::Worker> worker(const char* name) {
    workers_.push_back(rt::Worker::spawn(name));
    return workers_.back();
  }
  void stopWorkers() { TearDown(); }
  // init() of the worker's front on the test folder.
  void init(const std::shared_ptr<rt::Worker>& w) {
    awaitOn(w, [this] { return zelvat::IsolatedZelvat().init(dir.path().string()); });
  }

  TempDir dir;
  std::vector<std::shared_ptr<rt::Worker>> workers_;
};

}  // namespace zelvat_test
