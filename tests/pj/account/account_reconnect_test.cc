// The account with the real engine when its registrar goes away and comes
// back: kamailio is stopped by its PID and started again. The account's
// policy waits a minute after a failure; a lost connection is retried
// within seconds, so the user is reachable again right after the return.
#include <gtest/gtest.h>

#include "engine_account_test.h"
#include "engine_fixture.h"
#include "kamailio_restart.h"
#include "maker_domain_peers.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;

class AccountReconnectTest : public EngineAccountTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peers.kamailio.ready());
    startAccount();
  }
  void TearDown() override { stopAccount(); }

  MakerDomainPeers peers;
};

TEST_F(AccountReconnectTest, ARestartedRegistrarHasTheUserBackWithinSeconds) {
  const std::string user = "alice95";
  // After an ordinary failure the account waits a minute.
  front.identity = identityAt(user, peers.kamailio.port(), 60);
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([this] { return registered(); }, 15s)) << "not registered";

  KamailioRestart restart(peers.dir.path(), peers.kamailio.port());
  ASSERT_TRUE(restart.stop()) << "kamailio did not stop";
  ASSERT_TRUE(waitUntil([this] { return !registered(); }, 10s)) << "the lost registrar went unnoticed";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(restart.start()) << "kamailio did not start again";
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([this] { return registered(); }, 20s)) << "not registered again";
  EXPECT_LE(std::chrono::steady_clock::now() - back, 5s) << "registered again too late after the registrar's return";

  // A caller reaches the user right away.
  const int rtpPort = freePort();
  auto caller = startSipp(peers.dir.path(), "caller_after_restart",
                          wrapper_test::cancellingCaller(user, peers.kamailio.port(), rtpPort, "Bob", "bob", 300),
                          freePort(), "127.0.0.1:" + std::to_string(peers.kamailio.port()));
  EXPECT_TRUE(waitUntil([this] {
    return runOn(*worker, [this] {
      return std::any_of(front.newCalls.begin(), front.newCalls.end(),
                         [](const pj::NewCall& c) { return c.direction == Direction::incoming; });
    });
  }, 10s)) << "the call did not reach the user";
  EXPECT_EQ(caller->wait(15s), 0) << "the caller's call did not ring";
}

// A registrar that stays away for 30 s, twice: every failure while it is
// away is retried soon again, so the user is back within seconds of each
// return, the second time as fast as the first.
TEST_F(AccountReconnectTest, ARegistrarAwayForHalfAMinuteHasTheUserBackWithinSecondsEachTime) {
  const std::string user = "alice96";
  front.identity = identityAt(user, peers.kamailio.port(), 60);
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([this] { return registered(); }, 15s)) << "not registered";

  KamailioRestart restart(peers.dir.path(), peers.kamailio.port());
  for (int outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    ASSERT_TRUE(restart.stop()) << "kamailio did not stop";
    ASSERT_TRUE(waitUntil([this] { return !registered(); }, 10s)) << "the lost registrar went unnoticed";
    std::this_thread::sleep_for(30s);
    ASSERT_TRUE(restart.start()) << "kamailio did not start again";
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([this] { return registered(); }, 60s)) << "not registered again";
    const auto took = std::chrono::steady_clock::now() - back;
    std::fprintf(stderr, "outage %d: registered again %.1f s after the return\n", outage,
                 std::chrono::duration<double>(took).count());
    EXPECT_LE(took, 8s) << "registered again too late after the registrar's return";
  }
}

}  // namespace
