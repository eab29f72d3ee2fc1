/*
 * Brings call control and the SIP worker up for each test and takes them down again, while the SIP
 * peers are shared by the suite. SetUp waits for the SIP worker's port before it stores alice's
 * identity there, then until call control has that identity. Tests reach call control by calling
 * cc() inside on(), and call bootAndRegister first when they need a registered account; callIs
 * then polls a call's state on the main worker.
 */
#pragma once
// Call control on a main worker with the SIP worker started by
// initPjIsolate on the real engine library, the store in a private folder
// (private keyring: with_keyring.sh), kamailio and sipp on 127.0.0.1. The
// user "7" + a port reaches a test's sipp on that port.
#include <gtest/gtest.h>

#include <cstdlib>

#include "call_control/call_control.h"
#include "call_control_workers.h"
#include "config/cfg_tools.h"
#include "engine_fixture.h"
#include "maker_domain_peers.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace call_control_engine_test {

using namespace std::chrono_literals;
using call_control::CallControl;

constexpr const char* kDomain = MakerDomainPeers::kDomain;

class CallControlEngineTest : public ::testing::Test {
 protected:
  template <typename F>
  auto on(F fn) -> std::invoke_result_t<F> {
    return runOn(*main, fn);
  }
  static void SetUpTestSuite() { peers_ = new MakerDomainPeers(); }
  static void TearDownTestSuite() { delete peers_; }

  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    ASSERT_TRUE(peers_->kamailio.ready());
    store_test::stopStorageWorker();
    pj = startCallControlAndSipWorker(*main, boxes.path().string());
    ASSERT_TRUE(waitUntil([] { return rt::lookupPortByName("pjsipPort").has_value(); }, 15s));
    int port = peers_->kamailio.port();
    ASSERT_TRUE(awaitOn(pj, [port] { return CfgTools::store(MakerDomainPeers::identityAt("alice", port)); }));
    ASSERT_TRUE(waitUntil([this] { return on([] { return cc().getIdentity().username; }) == "alice"; }))
        << on([] { return Settings::instance().getIdentity().username + "|" + (cc().configReady().isDone() ? "ready" : "not ready"); });
  }

  // Also runs after a skipped SetUp or a test that has reset `pj`, so `pj` may be null here.
  void TearDown() override { stopCallControlAndSipWorker(*main, pj); }

  static CallControl& cc() { return *CallControl::existing(); }

  // A failed ASSERT in here returns only from this helper; the test's own body goes on.
  void bootAndRegister() {
    on([] { cc().setBootCompleted(); });
    ASSERT_TRUE(waitUntil([this] { return on([] { return cc().mode() == pj::Mode::registered; }); }, 15s));
  }
  bool callIs(std::shared_ptr<pj::UiCall> call, pj::CallState state) {
    return waitUntil([&] { return on([call, state] { return call->state() == state; }); }, 10s);
  }

  static inline MakerDomainPeers* peers_ = nullptr;
  // Members are destroyed in reverse order, so the folders outlast the workers that use them.
  TempHome home;
  TempDir boxes;
  ScopedWorker main{"main"};
  std::shared_ptr<rt::Worker> pj;
};

}  // namespace call_control_engine_test
