#pragma once
// A main worker with the PBX web API on an in-memory configuration, trusting
// the test CA as the maker's root, with every log record it makes captured.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "config/identity.h"
#include "feature_handling/pbx_web_api.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "runtime/clock.h"
#include "worker_test_util.h"

class PbxApiTest : public nettest::MakerRootTest {
 protected:
  using Api = feature_handling::PbxWebApi;

  void SetUp() override {
    MakerRootTest::SetUp();
    runOn(*worker_, [this] {
      thread_local std::unique_ptr<MemoryConfigSource> source;
      source = std::make_unique<MemoryConfigSource>(store_);
      setConfigBoxSource(source.get());
      logging::setWorkerLevel(logging::Level::ALL);
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
      });
    });
  }
  void TearDown() override {
    if (HasFailure() || std::getenv("PBX_TEST_LOG")) {
      for (const auto& r : records()) std::fprintf(stderr, "  log %s %s %s\n", logging::levelName(r.level), r.loggerName.c_str(), r.message.c_str());
    }
    runOn(*worker_, [] { logging::setWorkerRecordSink({}); });
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
    MakerRootTest::TearDown();
  }

  template <typename F>
  auto run(F fn) {
    return runOn(*worker_, std::move(fn));
  }
  template <typename F>
  auto await(F fn) {
    return awaitOn(*worker_, std::move(fn));
  }

  static Identity identity(const std::string& domain, const std::string& user = "201",
                           const std::string& password = "sip-secret") {
    Identity id;
    id.domain = domain;
    id.username = user;
    id.password = password;
    return id;
  }
  // Stores the identity; with `wait`, until the web API has taken over its domain.
  void storeIdentity(const Identity& id, bool wait = true) {
    store_->put("identity", id);
    if (!wait) return;
    std::string expected = feature_handling::pbxApiAuthority(id.domain);
    ASSERT_TRUE(waitUntil([&] { return run([] { return Api::instance().domain(); }) == expected; }));
  }
  // Makes the web API and waits until it has read the identity.
  void startApi() {
    awaitOn(*worker_, [] { return Api::instance().started(); });
  }

  std::vector<logging::LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool logged(logging::Level level, const std::string& message, const std::string& logger = "PbxWebApi") {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message && r.loggerName == logger) return true;
    }
    return false;
  }
  // Every captured record as text, its error included.
  std::string allLogText() {
    std::string text;
    for (const auto& r : records()) text += r.loggerName + " " + r.message + " " + r.error.value_or("") + "\n";
    return text;
  }

  TempHome home_;
  TempDir work_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  std::mutex mutex_;
  std::vector<logging::LogRecord> records_;
  ScopedWorker worker_{"main"};
};
