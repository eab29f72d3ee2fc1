#pragma once
// A main worker on a private box folder with a real storage worker (and,
// under with_keyring.sh, the encrypted "config" box), plus helpers that
// write and read the "calllog" box as call control does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/call_data.h"
#include "config/stored_adapters.h"
#include "helper/worker_config_init.h"
#include "helper/zelvat_helper.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace call_log_test {

// A record as call control files it; `start` tells records apart.
inline CallData record(std::int64_t start, Direction direction, CallRecordState state, bool isNew = false,
                       const std::string& uri = "\"Bob\" <sip:200@pbx.example>") {
  CallData r(uri, direction);
  r.start = start;
  r.state = state;
  r.isNew = isNew;
  return r;
}

inline rt::Task<std::vector<std::int64_t>> addRecords(std::vector<CallData> records) {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  std::vector<std::int64_t> keys;
  for (const auto& r : records) {
    auto adding = box->add(toStoredValue(r));
    keys.push_back(co_await adding);
  }
  co_return keys;
}

inline rt::Task<std::vector<std::pair<std::int64_t, CallData>>> storedRecords() {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  auto reading = box->toMap();
  auto entries = co_await reading;
  std::vector<std::pair<std::int64_t, CallData>> out;
  for (const auto& [key, value] : entries) out.emplace_back(key.asInt(), *fromStoredValue<CallData>(value));
  co_return out;
}

class CallLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_test::stopStorageWorker();
    startWorker();
  }
  void TearDown() override { stopWorker(); }

  static bool withKeyring() {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    return keyring && *keyring;
  }

  // The worker as start-up makes it: it starts the storage worker.
  void startWorker() {
    worker = std::make_unique<ScopedWorker>("main");
    std::string path = dir.path().string();
    on([path] { initWorkerConfig(IsolateId::pj, path, std::chrono::seconds(5)); });
  }
  // Ends the worker and the storage worker, as at the end of the program.
  void stopWorker() {
    if (worker) {
      on([this] { cleanUpOnWorker(); });
      worker.reset();
    }
    store_test::stopStorageWorker();
  }
  // What a test made on the worker goes away there.
  virtual void cleanUpOnWorker() {}

  template <typename F>
  auto on(F fn) -> std::invoke_result_t<F> {
    return runOn(**worker, fn);
  }
  std::vector<std::int64_t> add(std::vector<CallData> records) {
    return awaitOn(**worker, [records] { return addRecords(records); });
  }
  std::vector<std::pair<std::int64_t, CallData>> stored() {
    return awaitOn(**worker, [] { return storedRecords(); });
  }
  std::vector<std::int64_t> storedStarts() {
    std::vector<std::int64_t> out;
    for (const auto& [key, r] : stored()) out.push_back(r.start);
    return out;
  }

  TempDir dir;
  std::unique_ptr<ScopedWorker> worker;
};

}  // namespace call_log_test
