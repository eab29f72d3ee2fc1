// waitForNetworkReady in a network namespace with loopback only (run by
// CTest through "unshare -n"): five seconds of polling, then the warning.
#include <gtest/gtest.h>

#include <mutex>

#include "connectivity/connectivity_manager.h"
#include "logging/logger.h"
#include "worker_test_util.h"

// Times ConnectivityManager::waitForNetworkReady on a worker against the steady clock, once
// without a ready interface and once with one. The two tests have opposite skip conditions on
// readyInterfaces(), so the host decides which of them does its work. The first also collects the
// worker's warnings through a record sink and expects exactly one.
TEST(NetworkReady, LoopbackOnlyWaitsFiveSecondsThenWarns) {
  if (!ConnectivityManager::readyInterfaces().empty()) GTEST_SKIP() << "needs a namespace without network";
  ScopedWorker worker("main");
  std::mutex mutex;
  std::vector<std::string> warnings;
  runOn(*worker, [&] {
    logging::setWorkerRecordSink([&](const logging::LogRecord& r) {
      // The sink fills the vector during logging while the test thread reads it at the end, hence
      // the lock on both sides.
      std::lock_guard lock(mutex);
      if (r.level == logging::Level::WARNING) warnings.push_back(r.message);
    });
  });
  auto start = std::chrono::steady_clock::now();
  awaitOn(*worker, [] { return ConnectivityManager::waitForNetworkReady(); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6500));
  std::lock_guard lock(mutex);
  EXPECT_EQ(warnings, std::vector<std::string>{"Network not ready"});
}

TEST(NetworkReady, AHostWithNetworkAnswersAtOnce) {
  if (ConnectivityManager::readyInterfaces().empty()) GTEST_SKIP() << "no network here";
  ScopedWorker worker("main");
  auto start = std::chrono::steady_clock::now();
  awaitOn(*worker, [] { return ConnectivityManager::waitForNetworkReady(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}
