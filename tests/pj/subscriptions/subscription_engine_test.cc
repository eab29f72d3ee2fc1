// Subscriptions with the real engine library against kamailio and sipp on
// 127.0.0.1. The account's timers run on a virtual clock, so a retry of 30 s
// is checked without waiting for it; the engine keeps real time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine_fixture.h"
#include "maker_domain_peers.h"
#include "pj/isolated/account.h"
#include "pj/isolated/endpoint.h"
#include "pj/messages/port_message.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "sipp_scenarios.h"
#include "test_front.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

constexpr const char* kDomain = MakerDomainPeers::kDomain;

// A front whose messages for call control go to the real "callControlPort".
class PortFront : public TestFront {
 public:
  void sendToCC(const Json& message) override {
    TestFront::sendToCC(message);
    pj::sendToCallControl(message);
  }
};

class SubscriptionEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new MakerDomainPeers(); }
  static void TearDownTestSuite() { delete peers_; }

  void SetUp() override {
    ASSERT_TRUE(peers_->kamailio.ready());
    rt::Clock::setInstance(clock);
    worker = std::make_unique<ScopedWorker>("pj");
    front.alive = true;
    front.enabled = true;
    front.lastAppState = AppLifecycleState::resumed;
    runOn(*main, [this] {
      ccPort = std::make_unique<rt::ReceivePort>([this](Json m) {
        auto decoded = pj::decodeMessage(pj::MessageFlow::toCallControl, Json::parse(m.get<std::string>()));
        std::lock_guard lock(mutex);
        atCallControl.push_back(decoded.map);
      });
      rt::registerPortWithName(ccPort->sendPort(), "callControlPort");
    });
    runOn(**worker, [this] {
      account = std::make_unique<pj::Account>(front);
      endpoint = std::make_unique<pj::Endpoint>(*account, pj::sendToCallControl);
      intake = std::make_unique<pj::MessageIntake>(
          pj::MessageFlow::toSipWorker, "pj", [this](pj::What what, const std::optional<pj::PortMessage>&) {
            if (what == pj::What::fetch) endpoint->fetchMessages();
          });
      port = std::make_unique<rt::ReceivePort>([this](Json m) { intake->receive(m); });
      rt::registerPortWithName(port->sendPort(), "pjsipPort");
    });
    awaitOn(**worker, [this] { return endpoint->init(40, JitterBufferDiscardAlgorithm::static_); });
  }

  void TearDown() override {
    runOn(**worker, [this] { endpoint->destroy(); });
    std::this_thread::sleep_for(200ms);
    rt::removePortNameMapping("pjsipPort");
    rt::removePortNameMapping("callControlPort");
    runOn(**worker, [this] {
      port.reset();
      intake.reset();
      endpoint.reset();
      account.reset();
    });
    runOn(*main, [this] { ccPort.reset(); });
    worker.reset();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  bool registerAs(const std::string& user) {
    front.identity.username = user;
    front.identity.password = Kamailio::kPassword;
    front.identity.domain = kDomain;
    front.identity.port = peers_->kamailio.port();
    front.identity.secure = false;
    front.identity.useSystemDns = true;
    bool started = awaitOn(**worker, [this] { return account->onNewIdSettings(true, front.identity); });
    bool done = started && waitUntil([this] { return runOn(**worker, [this] { return account->mode(); }) == pj::Mode::registered; }, 15s);
    advance(1s);  // the follow-up after the registration, out of the way
    return done;
  }
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    runOn(**worker, [] {});
    runOn(**worker, [] {});
  }
  void add(const std::string& uri, const std::string& type = "dialog") {
    runOn(**worker, [this, uri, type] {
      account->subscriptions().addSubscription(
          std::make_shared<pj::Subscription>("peer", *pj::NamedUri::parse1(uri), type));
    });
  }
  std::vector<Json> atCC(const std::string& what) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& m : atCallControl) {
      if (m["what"] == what) out.push_back(m);
    }
    return out;
  }

  static inline MakerDomainPeers* peers_ = nullptr;
  TempHome home;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  ScopedWorker main{"main"};
  std::unique_ptr<ScopedWorker> worker;
  PortFront front;
  std::unique_ptr<pj::Account> account;
  std::unique_ptr<pj::Endpoint> endpoint;
  std::unique_ptr<pj::MessageIntake> intake;
  std::unique_ptr<rt::ReceivePort> port;
  std::unique_ptr<rt::ReceivePort> ccPort;
  std::mutex mutex;
  std::vector<Json> atCallControl;
};

}  // namespace

TEST_F(SubscriptionEngineTest, DialogSubscriptionBecomesActiveAndItsNotifyReachesCallControl) {
  ASSERT_TRUE(registerAs("alice41"));
  const std::string body = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
                           "version=\"1\" state=\"full\" entity=\"sip:peer@127.0.0.1\"/>";
  const int sippPort = freePort();
  const std::string scenario =
      kHead + recvOpening("SUBSCRIBE", check("event", "Event: dialog")) + okWithTag("Expires: 600\n") +
      inDialog("NOTIFY", 1, "Event: dialog\nSubscription-State: active;expires=600\n", "application/dialog-info+xml",
               body) +
      "<recv response=\"200\"/>\n<Reference variables=\"event\"/></scenario>\n";
  auto sipp = startSipp(peers_->dir.path(), "notifier", scenario, sippPort);
  std::this_thread::sleep_for(300ms);

  add("sip:peer@127.0.0.1:" + std::to_string(sippPort) + ";transport=UDP");
  const std::string id = "peer@127.0.0.1#dialog";
  ASSERT_TRUE(waitUntil([this] { return !atCC("notify").empty(); }, 15s));
  auto notify = atCC("notify")[0];
  EXPECT_EQ(notify["identifier"], id);
  EXPECT_EQ(notify["version"], 1);
  EXPECT_EQ(notify["lastVersion"], 1);
  EXPECT_EQ(notify["originalBody"], body);
  EXPECT_EQ(notify["body"]["subtype"], "dialog-info+xml");
  EXPECT_TRUE(notify["body"]["xml"].is_object());
  EXPECT_TRUE(waitUntil([this, id] {
    return runOn(**worker, [this, id] {
      auto s = account->subscriptions().getSubscription(id);
      return s && s->subscribed();
    });
  }, 10s)) << "ACTIVE with its ten minutes";
  EXPECT_EQ(sipp->wait(10s), 0);
}

TEST_F(SubscriptionEngineTest, UnavailableIsRetriedAfterItsRetryAfter) {
  ASSERT_TRUE(registerAs("alice42"));
  add(std::string("sip:unavailable@") + kDomain + ":" + std::to_string(peers_->kamailio.port()));
  const std::string id = std::string("unavailable@") + kDomain + "#dialog";
  auto ends = [this] { return atCC("subscriptionState").size(); };
  ASSERT_TRUE(waitUntil([&] { return ends() == 1; }, 15s));
  auto first = atCC("subscriptionState")[0];
  EXPECT_EQ(first["identifier"], id);
  EXPECT_EQ(first["stateName"], "TERMINATED");
  EXPECT_EQ(first["message"]["code"], 503);
  EXPECT_TRUE(runOn(**worker, [this] { return account->subscriptions().waiting() != nullptr; }))
      << "the queue waits for it";
  advance(29s);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ends(), 1u) << "no retry before 30 s";
  advance(1s);
  EXPECT_TRUE(waitUntil([&] { return ends() == 2; }, 15s)) << "retried at 30 s";
}
