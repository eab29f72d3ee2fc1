// Who may reach the engine: a call or a message outside a dialog is taken
// only from the registrar (kamailio, over the connection the engine opened);
// the same request sent straight to the engine's UDP port, with any From, is
// refused. A check-sync NOTIFY relayed by a registrar configured by name
// counts as the registrar's.
#include <cstdlib>
#include <fstream>

#include "engine_fixture.h"
#include "raw_sip.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

struct Incoming {
  const char* name;
  const char* method;
  const char* event;  // what the engine reports when it takes the request
  const char* contentType;
  const char* registrarTransport;  // how the account reaches the registrar
};

bool isCall(const Incoming& c) { return std::string(c.method) == "INVITE"; }

std::string bodyOf(const Incoming& c, int rtpPort, const std::string& callId) {
  return isCall(c) ? sdp(rtpPort, "sendrecv") : "hello, " + callId;
}

class RequestSourceTest : public WrapperEngineTest, public ::testing::WithParamInterface<Incoming> {};

TEST_P(RequestSourceTest, IsRefusedStraightFromAHostAndTakenFromTheRegistrar) {
  const Incoming& c = GetParam();
  const std::string user = std::string("alice-") + c.name;
  Json request = registerRequest(user, Kamailio::kPassword);
  request["regUri"] = "sip:" + user + "@127.0.0.1:" + std::to_string(kamailio_->port()) + ";transport=" +
                      c.registrarTransport;
  driver_->send(request);
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  RawSipSocket socket(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(socket.connected());
  RtpSink rtp;
  const std::vector<std::string> type = {std::string("Content-Type: ") + c.contentType};
  // Call-IDs and branches of their own: the registrar would take a request
  // of an earlier case for a retransmission.
  const std::string straight = std::string(c.name) + "-straight";
  const std::string relayed = std::string(c.name) + "-relayed";

  ASSERT_TRUE(socket.send(requestFromSocket(socket, c.method, user, enginePort, straight, type,
                                            bodyOf(c, rtp.port(), straight))));
  auto refusal = socket.receiveStarting("SIP/2.0 403", 5s);
  ASSERT_TRUE(refusal) << "a request straight from a host was not refused";
  EXPECT_EQ(sipHeader(*refusal, "Call-ID"), straight + "@127.0.0.1");
  EXPECT_TRUE(driver_->waitFor("onLog", [&](const Json& e) {
    return e["level"] == 2 && e["data"] == std::string("refused ") + c.method + " from udp 127.0.0.1:" +
                                               std::to_string(socket.localPort()) +
                                               ": it does not come from the registrar";
  })) << "the refusal was not logged";

  // The same request relayed by the registrar is taken. The engine handles
  // requests in turn, so a report of the refused one would come first.
  ASSERT_TRUE(socket.sendTo(kamailio_->port(), requestFromSocket(socket, c.method, user, kamailio_->port(), relayed,
                                                                 type, bodyOf(c, rtp.port(), relayed))));
  auto taken = driver_->waitFor(c.event);
  ASSERT_TRUE(taken) << "the registrar's request was not taken";
  if (isCall(c)) {
    EXPECT_EQ(headerValue((*taken)["message"], "Call-ID"), relayed + "@127.0.0.1") << taken->dump();
  } else {
    EXPECT_EQ((*taken)["body"], "hello, " + relayed) << taken->dump();
  }
  driver_->drain();
  int reports = 0;
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) reports += driver_->events()[i]["what"] == c.event;
  EXPECT_EQ(reports, 1) << "the refused request reached the application";
  if (taken->contains("callId")) hangup((*taken)["callId"]);
}

// Over TCP the registrar's requests come on the connection the engine
// opened; over UDP from the address and port it answered REGISTER from.
INSTANTIATE_TEST_SUITE_P(
    OutOfDialog, RequestSourceTest,
    ::testing::Values(Incoming{"invite_tcp", "INVITE", "onIncomingCall", "application/sdp", "TCP"},
                      Incoming{"message_tcp", "MESSAGE", "onMessage", "text/plain", "TCP"},
                      Incoming{"invite_udp", "INVITE", "onIncomingCall", "application/sdp", "UDP"},
                      Incoming{"message_udp", "MESSAGE", "onMessage", "text/plain", "UDP"}),
    [](const auto& info) { return std::string(info.param.name); });

// The registrar is named in the account; the engine resolves the name
// through a hosts file of its own (SOFTPHONE_SIP_HOSTS_FILE).
class NamedRegistrarTest : public WrapperEngineTest {
 protected:
  static constexpr const char* kName = "registrar.softphone.test";

  void SetUp() override {
    const auto hosts = peersDir_->path() / "hosts";
    std::ofstream(hosts) << "127.0.0.1 " << kName << "\n";
    setenv("SOFTPHONE_SIP_HOSTS_FILE", hosts.c_str(), 1);
    WrapperEngineTest::SetUp();
  }
  void TearDown() override {
    WrapperEngineTest::TearDown();
    unsetenv("SOFTPHONE_SIP_HOSTS_FILE");
  }
};

TEST_F(NamedRegistrarTest, ACheckSyncItRelaysIsMarkedAsTheRegistrars) {
  Json request = registerRequest("alice43", Kamailio::kPassword);
  request["regUri"] = std::string("sip:alice43@") + kName + ":" + std::to_string(kamailio_->port()) + ";transport=TCP";
  driver_->send(request);
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
  RawSipSocket socket(RawSipSocket::Transport::Udp, kamailio_->port());
  ASSERT_TRUE(socket.connected());
  ASSERT_TRUE(socket.send(requestFromSocket(socket, "NOTIFY", "alice43", kamailio_->port(), "named",
                                            {"Event: check-sync", "Subscription-State: terminated",
                                             "Content-Type: text/plain"},
                                            "reboot=false")));
  auto notify = driver_->waitFor("onUnsolicitedNotify");
  ASSERT_TRUE(notify);
  EXPECT_EQ((*notify)["fromRegistrar"], true) << notify->dump();
  EXPECT_EQ((*notify)["sourceAddress"], "127.0.0.1:" + std::to_string(kamailio_->port()));
  EXPECT_TRUE(socket.receiveStarting("SIP/2.0 200", 5s)) << "the NOTIFY was not answered";
}

}  // namespace
