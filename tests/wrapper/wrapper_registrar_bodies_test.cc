// What a registrar writes on the engine's TCP connection, from a stand-in
// registrar (stand_in_registrar.h), and what any host sends to its UDP
// port: refused ACKs, which nothing may answer (one ended the process), and bodies whose checks cost time growing faster than their
// size (a text behind one waited half a minute).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "stand_in_registrar.h"
#include "stream_refusals.h"
#include "utf16_text.h"
#include "worker_test_util.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

// `piece` repeated up to `size` bytes.
std::string repeated(const std::string& piece, std::size_t size) {
  std::string out;
  while (out.size() + piece.size() <= size) out += piece;
  return out;
}

class WrapperRegistrarBodiesTest : public WrapperEngineTest {
 protected:
  // Registers `user` at the stand-in registrar over TCP.
  void registerAt(const StandInRegistrar& registrar, const std::string& user) {
    Json request = registerRequest(user, Kamailio::kPassword);
    request["regUri"] = "sip:" + user + "@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=TCP";
    driver_->send(request);
    ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }, 10s));
    user_ = "sip:" + user + "@127.0.0.1";
  }
  // The status the phone answered the request with on the registrar's
  // connection, 0 while none came.
  static int answerTo(const StandInRegistrar& registrar, const std::string& callId) {
    for (const auto& m : registrar.received()) {
      if (m.text.rfind("SIP/2.0 ", 0) == 0 && sipHeader(m.text, "Call-ID") == callId) return std::atoi(m.text.c_str() + 8);
    }
    return 0;
  }
  // A text written on the registrar's connection is answered 200 within
  // `wait`: the engine still reads its messages. How long that took.
  std::chrono::milliseconds expectNextTextAnswered(StandInRegistrar& registrar, const std::string& callId,
                                                   std::chrono::milliseconds wait) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(registrar.write(relayedRequest("MESSAGE", user_, callId, {"Content-Type: text/plain"}, "next")));
    EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, callId) == 200; }, wait, 5ms))
        << "the text behind it got " << answerTo(registrar, callId);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::string user_;
};

// An ACK is never answered (RFC 3261, 17.1.1.3). belle-sip makes no server
// transaction for an ACK, and the engine's refusal went out on the null it
// gave back: one ACK, from the registrar or from any host that reaches the
// UDP port, ended the process (SIGSEGV). A refused one is dropped (a body
// the phone does not take is left out of it); the engine answers what
// follows.
TEST_F(WrapperRegistrarBodiesTest, RefusedAcksAreDroppedUnanswered) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-acks"));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0) << "no SIP listener of the engine found";
  RawSipSocket stranger(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(stranger.connected());
  const struct {
    const char* name;
    const char* method;
    std::vector<std::string> lines;
    std::string body;
  } cases[] = {
      {"ack_utf16_xml", "ACK", {"Content-Type: application/im-iscomposing+xml"},
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><isComposing/>")},
      {"ack_html", "ACK", {"Content-Type: text/html"}, "<b>hi</b>"},
      {"ack_own_refusal", "ACK", {"X-Pjw-Refused: written by the sender"}, ""},
      {"ack_own_refusal_415", "ACK", {"X-Pjw-Refused: written by the sender", "X-Pjw-Refused-Status: 415"}, ""},
  };
  std::vector<std::string> sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string relayed = std::string("relayed-") + c.name + "@stand-in";
    ASSERT_TRUE(registrar.write(relayedRequest(c.method, user_, relayed, c.lines, c.body)));
    expectNextTextAnswered(registrar, std::string("after-") + relayed, 5s);
    const std::string straight = std::string("straight-") + c.name;
    ASSERT_TRUE(stranger.send(requestFromSocket(stranger, c.method, "alice-acks", enginePort, straight, c.lines, c.body)));
    ASSERT_TRUE(stranger.send(requestFromSocket(stranger, "OPTIONS", "alice-acks", enginePort, "after-" + straight)));
    const auto answer = stranger.receiveStarting("SIP/2.0 ", 5s);
    ASSERT_TRUE(answer) << "the OPTIONS after it was not answered";
    EXPECT_EQ(sipHeader(*answer, "Call-ID"), "after-" + straight + "@127.0.0.1") << *answer;
    sent.push_back(relayed);
    sent.push_back(straight + "@127.0.0.1");
  }
  // Nothing answered any of them, on either way.
  for (const auto& m : registrar.received()) {
    for (const std::string& callId : sent) EXPECT_NE(sipHeader(m.text, "Call-ID"), callId) << m.text;
  }
  while (const auto late = stranger.receive(300ms)) {
    for (const std::string& callId : sent) EXPECT_NE(sipHeader(*late, "Call-ID"), callId) << *late;
  }
}

// Every check of a body reads it once: a body of a token a check looks for,
// repeated, costs it no more than another of its size. A typing notice of
// "<?xml" repeated (500 KiB) held the text behind it 37 s while the look for
// an encoding searched the rest of the body at each one. One that declares
// another encoding than UTF-8 farther than the look reached (256
// characters) passed it, and libxml2 read markup the counts never saw: 50,000
// attributes written in UTF-7 held the engine for seconds and were answered
// 200. Each is refused at once and the text behind it answered.
TEST_F(WrapperRegistrarBodiesTest, BodiesThatCostTheChecksTimeAreRefusedAtOnce) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-stalls"));
  const std::string declared = "<?xml version=\"1.0\"" + std::string(300, ' ');
  std::string utf7Attributes;
  for (int i = 0; i < 50000; ++i) utf7Attributes += " a" + std::to_string(i) + "=''";
  const std::string utf7 = declared + " encoding=\"UTF-7\"?>+ADw-isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'" +
                           utf7Attributes + "+AD4-+ADw-state+AD4-active+ADw-/state+AD4-+ADw-/isComposing+AD4-";
  const std::string composing = "Content-Type: application/im-iscomposing+xml";
  const std::vector<std::string> dialogNotify = {"Event: dialog", "Subscription-State: active",
                                                 "Content-Type: application/dialog-info+xml"};
  const struct {
    const char* name;
    const char* method;
    std::vector<std::string> lines;
    std::string body;
    int status;
  } cases[] = {
      {"xml_declarations", "MESSAGE", {composing}, repeated("<?xml", 500 * 1024), 400},
      {"xml_declarations_in_a_dialog_notify", "NOTIFY", dialogNotify, repeated("<?xml ", 500 * 1024), 400},
      {"markup_declarations", "MESSAGE", {composing}, repeated("<!", 500 * 1024), 400},
      {"equals_signs", "NOTIFY", dialogNotify, "<dialog-info " + repeated("=", 500 * 1024) + ">", 400},
      {"utf7_declared_past_256_with_50000_attributes", "MESSAGE", {composing}, utf7, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string(c.name) + "@stand-in";
    ASSERT_TRUE(registrar.write(relayedRequest(c.method, user_, callId, c.lines, c.body)));
    // Milliseconds now; tens of seconds before.
    const auto took = expectNextTextAnswered(registrar, "after-" + callId, 5s);
    EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, callId) != 0; }, 10s, 5ms));
    EXPECT_EQ(answerTo(registrar, callId), c.status);
    std::cout << "[figures] " << c.name << " (" << c.body.size() << " bytes) answered " << answerTo(registrar, callId)
              << ", the text behind it after " << took.count() << " ms\n";
  }
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onTypingIndication" && e["isTyping"] == true) << "a refused notice was reported";
  }
}

}  // namespace
