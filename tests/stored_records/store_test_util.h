#pragma once
// Shared set-up of the store helper tests: workers on a private box folder
// and a clean stop of the storage worker, so each test starts from nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helper/zelvat_helper.h"
#include "helper/zelvat_init.h"
#include "runtime/ports.h"
#include "temp_home.h"
#include "worker_test_util.h"
#include "zelvat_ce/isolate/channel_protocol.h"
#include "zelvat_ce/isolate/storage_worker_start.h"

namespace store_test {

inline void stopStorageWorker() {
  if (auto w = zelvat::runningStorageWorker()) {
    w->stop();
    w->join();
  }
  rt::removePortNameMapping(zelvat::kStorageWorkerName);
}

inline std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { stopStorageWorker(); }
  void TearDown() override { stopAll(); }

  // A worker whose helper connects as `id` to the test folder.
  std::shared_ptr<rt::Worker> worker(const char* name, IsolateId id = IsolateId::pj, bool withCallback = true) {
    workers_.push_back(rt::Worker::spawn(name));
    auto w = workers_.back();
    if (withCallback) {
      std::string path = dir.path().string();
      runOn(w, [id, path] {
        ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(id, path, std::chrono::seconds(5)));
      });
    }
    return w;
  }
  // Ends the workers and the storage worker, as at the end of the program.
  void stopAll() {
    for (auto& w : workers_) {
      w->stop();
      w->join();
    }
    workers_.clear();
    stopStorageWorker();
  }

  TempDir dir;
  std::vector<std::shared_ptr<rt::Worker>> workers_;
};

}  // namespace store_test
