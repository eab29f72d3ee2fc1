// Connections the engine opens itself are gated like the registrar's: a
// call whose caller the registrar does not record-route ends with a BYE
// over TCP straight to the caller's Contact (a peer of the test's), and what
// that peer writes back is framed and checked, whatever its first byte.
// Whether a connection carries TLS is decided by what it was opened for,
// never by what arrives on it: a 0x16 byte first (a TLS handshake record's
// type) made the gate leave the connection to a TLS layer it never had, and
// a request with a 20,000-character URI behind it held the engine while
// belle-sip parsed it.
#include <chrono>
#include <string>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "stand_in_registrar.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

class OwnConnectionTest : public WrapperEngineTest {};

TEST_F(OwnConnectionTest, WhatTheCallersContactWritesBackIsGatedWhateverItsFirstByte) {
  // Over UDP the caller's in-dialog requests reach the engine straight.
  const std::string user = "alice-own-connection";
  Json registration = registerRequest(user, Kamailio::kPassword);
  registration["regUri"] = "sip:" + user + "@127.0.0.1:" + std::to_string(kamailio_->port());
  driver_->send(registration);
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);

  // The caller's Contact: a TCP peer of the test's that answers nothing.
  StandInRegistrar contact;
  ASSERT_TRUE(contact.ready());
  contact.setRule([](const std::string&) { return std::nullopt; });
  RawSipSocket caller(RawSipSocket::Transport::Udp, kamailio_->port());
  ASSERT_TRUE(caller.connected());
  RtpSink rtp;
  const std::string callId = "own-connection";
  std::string invite = requestFromSocket(caller, "INVITE", user, kamailio_->port(), callId,
                                         {"Content-Type: application/sdp"}, sdp(rtp.port(), "sendrecv"));
  invite.replace(invite.find("<sip:100@127.0.0.1>"), 19, "<sip:norr-caller@127.0.0.1>");
  const std::string ownContact = "Contact: <sip:100@127.0.0.1:" + std::to_string(caller.localPort()) + ">";
  invite.replace(invite.find(ownContact), ownContact.size(),
                 "Contact: <sip:caller@127.0.0.1:" + std::to_string(contact.port()) + ";transport=tcp>");
  ASSERT_TRUE(caller.send(invite));
  auto incoming = driver_->waitFor("onIncomingCall", {}, 10s);
  ASSERT_TRUE(incoming);
  const int call = (*incoming)["callId"];
  driver_->send({{"what", "answer"}, {"callId", call}, {"code", 200}});
  auto ok = caller.receiveStarting("SIP/2.0 200", 10s);
  ASSERT_TRUE(ok) << "the call was not answered";
  EXPECT_TRUE(sipHeaders(*ok, "Record-Route").empty()) << "the registrar record-routed the call";
  // The ACK goes straight to the engine, as the 200's Contact says.
  std::string target = sipHeader(*ok, "Contact");
  target = target.substr(target.find('<') + 1, target.find('>') - target.find('<') - 1);
  const std::string local = "127.0.0.1:" + std::to_string(caller.localPort());
  ASSERT_TRUE(caller.sendTo(enginePort, "ACK " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + local +
                                            ";rport;branch=z9hG4bK-ack-" + callId + "\r\nFrom: " +
                                            sipHeader(invite, "From") + "\r\nTo: " + sipHeader(*ok, "To") +
                                            "\r\nCall-ID: " + callId + "@127.0.0.1\r\nCSeq: 1 ACK\r\n"
                                            "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(driver_->waitFor("onCallState", [call](const Json& e) { return e["callId"] == call && e["state"] == 5; }))
      << "the call was not confirmed";

  // The hang-up opens the engine's own connection to the Contact.
  hangup(call);
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto byeCame = [&] {
    for (const auto& m : contact.received()) {
      if (m.text.rfind("BYE ", 0) == 0) return true;
    }
    return false;
  };
  while (!byeCame() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(byeCame()) << "no BYE over TCP to the caller's Contact";

  // A TLS record's type first, then a request beyond the parser's limits.
  const std::string hidden = "MESSAGE sip:" + std::string(20000, 'u') + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " +
                             "127.0.0.1:" + std::to_string(contact.port()) + ";branch=z9hG4bK-long\r\n"
                             "From: <sip:caller@127.0.0.1>;tag=l\r\nTo: <sip:" + user + "@127.0.0.1>\r\n"
                             "Call-ID: long-uri@127.0.0.1\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\n"
                             "Content-Length: 4\r\n\r\nlong";
  ASSERT_TRUE(contact.write("\x16" + hidden));
  std::this_thread::sleep_for(300ms);
  // The engine is not held: a text relayed by the registrar is answered.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(caller.sendTo(kamailio_->port(),
                            requestFromSocket(caller, "MESSAGE", user, kamailio_->port(), "after-first-byte",
                                              {"Content-Type: text/plain"}, "still there")));
  EXPECT_TRUE(caller.receiveStarting("SIP/2.0 200", 10s)) << "the text after it was not answered";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "[figures] a text after a 0x16 byte and a 20,000-character URI on the engine's own connection "
               "answered in " << took.count() << " ms\n";
  EXPECT_LT(took, 3s);  // a stall (belle-sip parsed the URI for many seconds), not the figure
  for (const auto& m : contact.received()) {
    EXPECT_EQ(sipHeader(m.text, "Call-ID"), callId + "@127.0.0.1") << "answered the hidden request: " << m.text;
  }
}

}  // namespace
