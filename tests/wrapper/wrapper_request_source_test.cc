// Who may reach the engine: a call or a message outside a dialog is taken
// only from the registrar (kamailio, over the connection the engine opened);
// the same request sent straight to the engine's UDP port, with any From, is
// refused. A check-sync NOTIFY relayed by a registrar configured by name
// counts as the registrar's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

// A UDP socket bound to an address of the loopback network (127.0.0.2 is
// one), that tells whether a datagram came to it.
class LoopbackListener {
 public:
  LoopbackListener(const std::string& address, int port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~LoopbackListener() { close(fd_); }
  bool bound() const { return bound_; }
  // The first datagram within the wait, "" when none came.
  std::string received(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buffer[65536];
    const ssize_t size = recv(fd_, buffer, sizeof buffer, 0);
    return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
  }

 private:
  int fd_;
  bool bound_ = false;
};

// The engine's own answer (here the 403 to a check-sync NOTIFY from a host
// that is not the registrar) goes where the request came from: to its real
// source where its Via asks for it with "rport" (RFC 3581), else to its
// sent-by port at the address it came from (RFC 3261, 18.2.1); never to a
// "received" or "rport" its sender wrote. (It went to 127.0.0.1:<rport>
// that the sender named while its sent-by said 127.0.0.2.) A sent-by port
// that is no port (belle-sip read 99999999999 as none and answered to
// 5060, 2^32 + SENTBY as SENTBY) counts as no answer port: the answer goes
// to the real source. Nor does a transport the Via names other than the
// one the request came on.
class AnswerDestinationTest : public WrapperEngineTest {};

TEST_F(AnswerDestinationTest, AnAnswerGoesWhereTheRequestCameFromNotWhereItsViaSays) {
  registerUser("alice-answers");
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  const struct {
    const char* name;
    const char* via;  // SENTBY and FORGED are ports of listeners of the test
    bool toSource;    // the answer comes to the sending socket, else to 127.0.0.1:SENTBY
  } cases[] = {
      {"forged_received_and_rport", "SIP/2.0/UDP 127.0.0.2:SENTBY;received=127.0.0.1;rport=FORGED", true},
      {"forged_received_without_rport", "SIP/2.0/UDP 127.0.0.1:SENTBY;received=127.0.0.3", false},
      {"another_sent_by_host", "SIP/2.0/UDP 127.0.0.2:SENTBY", false},
      {"a_port_of_eleven_digits", "SIP/2.0/UDP 127.0.0.1:99999999999", true},
      {"a_port_of_0", "SIP/2.0/UDP 127.0.0.1:0", true},
      {"a_port_wrapping_to_the_sent_by_port", "SIP/2.0/UDP 127.0.0.1:WRAPPED", true},
      // A datagram is answered by datagram: a Via naming TCP made the engine
      // connect to the sender's port for each (1,132 connections for 2,000
      // datagrams, then the files ran out), TLS alike.
      {"tcp_named", "SIP/2.0/TCP 127.0.0.1:SENTBY", false},
      {"tcp_named_with_rport", "SIP/2.0/TCP 127.0.0.1:SENTBY;rport", true},
      {"tls_named", "SIP/2.0/TLS 127.0.0.1:SENTBY", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sentByPort = freePort();
    const int forgedPort = freePort();
    RawSipSocket sender(RawSipSocket::Transport::Udp, enginePort);
    ASSERT_TRUE(sender.connected());
    // Every address the Via names, at each port it names.
    std::vector<std::unique_ptr<LoopbackListener>> elsewhere;
    std::unique_ptr<LoopbackListener> sentBy;
    for (const char* address : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
      for (const int port : {sentByPort, forgedPort}) {
        auto listener = std::make_unique<LoopbackListener>(address, port);
        ASSERT_TRUE(listener->bound()) << address << ":" << port;
        if (!c.toSource && port == sentByPort && std::string(address) == "127.0.0.1") {
          sentBy = std::move(listener);
        } else {
          elsewhere.push_back(std::move(listener));
        }
      }
    }
    std::string via = c.via;
    if (via.find("SENTBY") != std::string::npos) via.replace(via.find("SENTBY"), 6, std::to_string(sentByPort));
    if (via.find("FORGED") != std::string::npos) via.replace(via.find("FORGED"), 6, std::to_string(forgedPort));
    if (via.find("WRAPPED") != std::string::npos) {
      via.replace(via.find("WRAPPED"), 7, std::to_string((std::uint64_t{1} << 32) + static_cast<std::uint64_t>(sentByPort)));
    }
    ASSERT_TRUE(sender.send(requestFromSocket(sender, "NOTIFY", "alice-answers", enginePort, std::string("via-") + c.name,
                                              {"Event: check-sync", "Subscription-State: terminated",
                                               "Content-Type: text/plain"},
                                              "reboot=false", via)));
    if (c.toSource) {
      EXPECT_TRUE(sender.receiveStarting("SIP/2.0 403", 5s)) << "no 403 at the request's real source";
    } else {
      EXPECT_EQ(sentBy->received(5s).rfind("SIP/2.0 403", 0), 0u) << "no 403 at the sent-by port of the source address";
      EXPECT_FALSE(sender.receive(200ms)) << "answered to the source port without rport";
    }
    for (auto& listener : elsewhere) EXPECT_EQ(listener->received(200ms), "") << "answered where the Via said";
  }
}

// A datagram whose Via or request line belle-sip cannot parse was dropped
// by it unanswered (a '[' in the branch: "Missing mandatory header"), and
// one whose request-URI it could not parse (the fuzz input "{conTact}"
// with a multipart body) left its body in the sender's channel, read with
// the sender's next datagram: that sender was answered no more. Each is
// answered 400 at its real source, and the sender's next request is
// answered. A Via below the top one that the stack cannot read is left
// out: the request is taken.
TEST_F(AnswerDestinationTest, WhatTheStackCannotParseIsRefusedToItsSender) {
  registerUser("alice-unparsed");
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  const std::string multipart = "--XbX\r\nc:text/plain\r\n\r\nx\r\n--XbX--\r\n";
  const struct {
    const char* name;
    const char* method;
    std::string via;          // SOURCE is the sender's address and port; "" its own Via
    const char* requestUri;   // in place of the user's, or none
    std::vector<std::string> extra;
    std::string body;
    bool compactVia = false;
    const char* answer = "SIP/2.0 400";
  } cases[] = {
      {"a_branch_the_stack_cannot_read", "OPTIONS", "SIP/2.0/UDP SOURCE;rport;branch=z9hG4bK-[x]", nullptr, {}, ""},
      {"the_same_without_rport", "OPTIONS", "SIP/2.0/UDP SOURCE;branch=z9hG4bK-[x]", nullptr, {}, ""},
      {"the_same_at_another_port", "OPTIONS", "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-[x]", nullptr, {}, ""},
      {"compact", "OPTIONS", "SIP/2.0/UDP SOURCE;rport;branch=z9hG4bK-[x]", nullptr, {}, "", true},
      {"a_host_the_stack_cannot_read", "OPTIONS", "SIP/2.0/UDP 127.0.0.1{x}:5999;rport", nullptr, {}, ""},
      {"a_request_uri_the_stack_cannot_parse", "MESSAGE", "", "{conTact}",
       {"c: multipart/mixed;boundary=XbX"}, multipart},
      {"the_same_without_a_body", "OPTIONS", "", "{conTact}", {}, ""},
      // Below the top one, a Via is only copied into the answer: one the
      // stack cannot read is left out and the request taken.
      {"a_lower_via_the_stack_cannot_read", "OPTIONS",
       "SIP/2.0/UDP SOURCE;rport;branch=z9hG4bK-lower, SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-a/b", nullptr, {}, "", false,
       "SIP/2.0 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSipSocket sender(RawSipSocket::Transport::Udp, enginePort);
    ASSERT_TRUE(sender.connected());
    std::string via = c.via;
    if (via.find("SOURCE") != std::string::npos) {
      via.replace(via.find("SOURCE"), 6, "127.0.0.1:" + std::to_string(sender.localPort()));
    }
    const std::string callId = std::string("unparsed-") + c.name;
    std::string request = requestFromSocket(sender, c.method, "alice-unparsed", enginePort, callId, c.extra, c.body, via);
    // The row's own branch alone (two branches are refused for that).
    if (via.find("branch=") != std::string::npos) request.erase(request.find(";branch=z9hG4bK-" + callId), 16 + callId.size());
    if (c.compactVia) request.replace(request.find("\r\nVia: ") + 2, 4, "v:");
    if (c.requestUri != nullptr) {
      const std::size_t uri = request.find(' ') + 1;
      request.replace(uri, request.find(' ', uri) - uri, c.requestUri);
    }
    ASSERT_TRUE(sender.send(request));
    EXPECT_TRUE(sender.receiveStarting(c.answer, 5s)) << "no " << c.answer << " at the request's source";
    const SipTarget target{"UDP", "127.0.0.1:" + std::to_string(enginePort),
                           "127.0.0.1:" + std::to_string(sender.localPort())};
    EXPECT_TRUE(optionsAnswered(sender, target, std::string("after-") + c.name, 5s)) << "the sender is heard no more";
  }
}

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
