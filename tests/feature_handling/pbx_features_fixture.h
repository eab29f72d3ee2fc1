#pragma once
// The PBX features on the main worker: the call-control stand-in installed,
// the PBX mock over HTTPS and the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pbx_test_fixture.h"
#include "test_call_control.h"

namespace pbxtest {

using namespace std::chrono_literals;

inline Json jsonAnswer(const std::string& body) {
  return {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body}};
}

inline Json dialogState(const std::string& state) { return {{"dialog-info", {{"dialog", {{"state", state}}}}}}; }

class PbxFeaturesTest : public PbxApiTest {
 protected:
  void SetUp() override {
    PbxApiTest::SetUp();
    run([this] {
      // Made before any manager, so it outlives them on the worker.
      thread_local TestCallControl cc;
      cc.identityValue.username = "123";
      cc.identityValue.domain = "pbx.example";
      installCallControl(&cc);
      cc_ = &cc;
    });
  }
  void TearDown() override {
    server_.reset();
    PbxApiTest::TearDown();
  }

  // The PBX mock and a ready web API; the virtual clock from here on.
  void servePbx(const Json& routes) {
    server_ = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work_.path());
    store_->put("identity", identity("localhost:" + std::to_string(server_->port())));
    startApi();
    clock_ = std::make_shared<rt::VirtualClock>();
    rt::Clock::setInstance(clock_);
  }
  // Moves the virtual clock on in steps until `done` holds (at most `limit`).
  template <typename P>
  bool advanceUntil(P done, std::chrono::milliseconds limit = 1000ms) {
    for (auto passed = 0ms; passed <= limit; passed += 50ms) {
      if (waitUntil([&] { return run(done); }, 40ms)) return true;
      clock_->advance(50ms);
    }
    // Requests in flight take real time.
    return waitUntil([&] { return run(done); }, 3000ms);
  }
  std::vector<Json> requests() { return server_->requests(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["path"].get<std::string>() + "?" + r["query"].get<std::string>());
    return out;
  }
  void setMode(std::optional<pj::Mode> mode) {
    run([this, mode] { cc_->setMode(mode); });
  }

  TestCallControl* cc_ = nullptr;
  std::shared_ptr<rt::VirtualClock> clock_;
  std::unique_ptr<nettest::HttpsTestServer> server_;
};

}  // namespace pbxtest
