// The endpoint with the real engine library on the loader's path, against
// kamailio and a sipp UAS: start, one registration, one call to confirmed,
// hang-up through a "callOp" request.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "pj/isolated/endpoint.h"
#include "pj/isolated/pj_call.h"
#include "pj/isolated/pjsua_helper.h"
#include "pj/messages/port_message.h"
#include "runtime/ports.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using wrapper_test::answer;
using wrapper_test::sdp;

// Keeps every routed event; the test waits on them.
class Events : public pj::EndpointEvents {
 public:
  std::optional<Json> waitFor(const std::string& handler, std::function<bool(const Json&)> pred = {}) {
    std::optional<Json> found;
    waitUntil([&] {
      std::lock_guard lock(mutex_);
      for (const auto& [name, e] : seen_) {
        if (name == handler && (!pred || pred(e))) {
          found = e;
          return true;
        }
      }
      return false;
    }, 15s);
    return found;
  }
  void onAccountAdded(const Json& e) override { add("accountAdded", e); }
  void onRegStarted(const Json& e) override { add("onRegStarted", e); }
  void onRegState(const Json& e) override { add("onRegState", e); }
  void onDisconnected(const Json& e) override { add("onDisconnected", e); }
  void accountDeleted(const Json& e) override { add("accountDeleted", e); }
  void onIpChangeProgress(const Json& e) override { add("onIpChangeProgress", e); }
  void onCallAdded(const Json& e) override { add("callAdded", e); }
  void onIncomingCall(const Json& e) override { add("onIncomingCall", e); }
  void onMessage(const Json& e) override { add("onMessage", e); }
  void onMessageStatus(const Json& e) override { add("onMessageStatus", e); }
  void onUnsolicitedNotify(const Json& e) override { add("onUnsolicitedNotify", e); }
  void onUnsolicitedNotifyResponse(const Json& e) override { add("onUnsolicitedNotifyResponse", e); }
  void onOptionsResponse(const Json& e) override { add("onOptionsResponse", e); }
  void onNotify(const Json& e) override { add("onNotify", e); }
  void onSubscriptionStateChanged(const Json& e) override { add("onStateChanged", e); }
  void onSubscriptionRefreshNeeded(const Json& e) override { add("onRefreshNeeded", e); }
  void onCallState(const Json& e) override { add("onCallState", e); }
  bool handleSubscriptionResult(const std::string&, const std::string&, std::int64_t) override { return false; }

 private:
  void add(const char* name, const Json& e) {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(name, e);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> seen_;
};

}  // namespace

TEST(EndpointWithEngine, RegistersCallsAndHangsUp) {
  TempHome home;
  TempDir peers;
  Kamailio kamailio(peers.path());
  ASSERT_TRUE(kamailio.ready());
  ScopedWorker pjWorker("pj");
  Events events;
  std::unique_ptr<pj::Endpoint> endpoint;
  std::unique_ptr<CallRepository<pj::PjCall>> calls;
  std::unique_ptr<pj::MessageIntake> intake;
  std::unique_ptr<rt::ReceivePort> port;
  runOn(*pjWorker, [&] {
    calls = std::make_unique<CallRepository<pj::PjCall>>();
    endpoint = std::make_unique<pj::Endpoint>(events, [](const Json&) {});
    intake = std::make_unique<pj::MessageIntake>(
        pj::MessageFlow::toSipWorker, "pj", [&](pj::What what, const std::optional<pj::PortMessage>& m) {
          if (what == pj::What::fetch) endpoint->fetchMessages();
          if (what == pj::What::callOp && m) (void)pj::handleCallOp(*calls, m->map);
        });
    port = std::make_unique<rt::ReceivePort>([&](Json m) { intake->receive(m); });
    ASSERT_TRUE(rt::registerPortWithName(port->sendPort(), "pjsipPort"));
  });
  awaitOn(*pjWorker, [&] { return endpoint->init(40, JitterBufferDiscardAlgorithm::static_); });

  Identity identity;
  identity.username = "endpoint1";
  identity.domain = "127.0.0.1";
  identity.port = kamailio.port();
  identity.secure = false;
  runOn(*pjWorker, [&] {
    pj::send({{"what", "register"}, {"regUri", pj::buildRegUri(identity)}, {"secure", false},
              {"id", "sip:endpoint1@127.0.0.1"}, {"username", "endpoint1"}, {"password", Kamailio::kPassword},
              {"certificatePath", ""}, {"useIce", false}, {"ipv6", "noPreference"}, {"hasKeepAlive", true},
              {"additionalDnsServer", ""}, {"useSystemDns", true}, {"useStun", false}, {"useTurn", false},
              {"codecs", {{"PCMU", 150}, {"PCMA", 150}}}});
  });
  auto added = events.waitFor("accountAdded");
  ASSERT_TRUE(added);
  const int accId = (*added)["accId"];
  ASSERT_TRUE(events.waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));

  RtpSink rtp;
  const int sippPort = freePort();
  const std::string scenario = "<?xml version=\"1.0\"?><scenario name=\"uas\">\n<recv request=\"INVITE\"/>\n" +
                               answer("180 Ringing") + answer("200 OK", sdp(rtp.port(), "sendrecv")) +
                               "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n" + answer("200 OK") +
                               "</scenario>\n";
  auto sipp = startSipp(peers.path(), "uas", scenario, sippPort);
  std::this_thread::sleep_for(300ms);
  runOn(*pjWorker, [&] {
    pj::send({{"what", "newCall"}, {"target", "sip:uas@127.0.0.1:" + std::to_string(sippPort)}, {"hidden", false},
              {"accId", accId}, {"headers", Json::object()}});
  });
  auto callAdded = events.waitFor("callAdded");
  ASSERT_TRUE(callAdded);
  ASSERT_EQ((*callAdded)["status"], 0);
  const int callId = (*callAdded)["callId"];
  ASSERT_TRUE(events.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 5; }));

  runOn(*pjWorker, [&] {
    calls->add(std::make_shared<pj::PjCall>(callId, CallData("sip:uas@127.0.0.1", Direction::outgoing), identity,
                                            pj::PjInvState::confirmed, false, std::nullopt, "", "u-1"));
  });
  rt::sendToPortName("pjsipPort",
                     Json(pj::encodeMessageText(pj::MessageFlow::toSipWorker, pj::What::callOp,
                                                {{"op", "hangup"}, {"callId", callId}, {"code", 0}, {"reason", nullptr}})));
  ASSERT_TRUE(events.waitFor("onCallState", [callId](const Json& e) { return e["callId"] == callId && e["state"] == 6; }));
  EXPECT_EQ(sipp->wait(10s), 0) << "sipp saw the call and its BYE";

  runOn(*pjWorker, [&] { endpoint->destroy(); });
  rt::removePortNameMapping("pjsipPort");
  runOn(*pjWorker, [&] {
    port.reset();
    intake.reset();
    calls.reset();
    endpoint.reset();
  });
}
