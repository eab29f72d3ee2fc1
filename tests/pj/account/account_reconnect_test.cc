// The account with the real engine when its registrar goes away and comes
// back: kamailio is stopped by its PID and started again. The account's
// policy waits a minute after a failure; a lost connection is retried
// within seconds, so the user is reachable again right after the return.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

#include <mutex>
#include <vector>

#include "engine_account_test.h"
#include "engine_fixture.h"
#include "redirects/got_patch.h"
#include "kamailio_restart.h"
#include "maker_domain_peers.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;

// The connection attempts the engine's SIP stack makes to one port: its
// calls to bctbx_connect are redirected here (got_patch.h).
class ConnectionAttempts {
 public:
  explicit ConnectionAttempts(int port) {
    watched_ = port;
    void* toolbox = dlopen("libbctoolbox.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (toolbox != nullptr) real_ = reinterpret_cast<Connect>(dlsym(toolbox, "bctbx_connect"));
    installed_ = real_ != nullptr &&
                 pjw::redirectEach("libbellesip.so", {{"bctbx_connect", reinterpret_cast<void*>(&counted)}}).empty();
  }
  bool installed() const { return installed_; }
  // When each attempt was made, oldest first.
  static std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static int counted(int socket, const sockaddr* address, socklen_t length) {
    int port = 0;
    if (address->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    if (port == watched_) {
      std::lock_guard lock(mutex_);
      times_.push_back(std::chrono::steady_clock::now());
    }
    return real_(socket, address, length);
  }

  bool installed_ = false;
  static inline Connect real_ = nullptr;
  static inline int watched_ = 0;
  static inline std::mutex mutex_;
  static inline std::vector<std::chrono::steady_clock::time_point> times_;
};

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

// A registrar away for minutes, longer than any fast pace after a loss
// used to last: while it is away the engine tries to connect at most a
// dozen times a minute, and once it is back the user is registered within
// 15 s. (Two minutes after the loss the account waited its policy's three
// minutes: a registrar back later was noticed 30-60 s late.)
TEST_F(AccountReconnectTest, ARegistrarAwayForMinutesIsLookedForCalmlyAndFoundWithinSecondsOfItsReturn) {
  const std::string user = "alice98";
  front.identity = identityAt(user, peers.kamailio.port(), 180);
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([this] { return registered(); }, 15s)) << "not registered";
  ConnectionAttempts attempts(peers.kamailio.port());
  ASSERT_TRUE(attempts.installed()) << "the stack's connection attempts cannot be counted";

  KamailioRestart restart(peers.dir.path(), peers.kamailio.port());
  ASSERT_TRUE(restart.stop()) << "kamailio did not stop";
  const auto away = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([this] { return !registered(); }, 10s)) << "the lost registrar went unnoticed";
  std::this_thread::sleep_until(away + 150s);
  ASSERT_TRUE(restart.start()) << "kamailio did not start again";
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([this] { return registered(); }, 60s)) << "not registered again";
  const auto took = std::chrono::steady_clock::now() - back;

  std::vector<std::chrono::steady_clock::time_point> whileAway;
  for (const auto& at : ConnectionAttempts::times()) {
    if (at < back) whileAway.push_back(at);
  }
  std::size_t most = 0;
  for (std::size_t i = 0; i < whileAway.size(); ++i) {
    std::size_t inAMinute = 0;
    for (std::size_t k = i; k < whileAway.size() && whileAway[k] - whileAway[i] < 60s; ++k) ++inAMinute;
    most = std::max(most, inAMinute);
  }
  std::fprintf(stderr, "away 150 s: %zu connection attempts, at most %zu in a minute; registered again %.1f s after "
               "the return\n", whileAway.size(), most, std::chrono::duration<double>(took).count());
  EXPECT_LE(most, 12u) << "connection attempts in a minute while the registrar was away";
  EXPECT_GE(whileAway.size(), 10u) << "the registrar was hardly looked for";
  EXPECT_LE(took, 15s) << "registered again too late after the registrar's return";
}

}  // namespace
