// What a registrar writes on the engine's TCP connection, from a stand-in
// registrar (stand_in_registrar.h), and what any host sends to its UDP
// port: refused ACKs, which nothing may answer (one ended the process),
// counts the stack reads into an int, and bodies whose checks cost time
// growing faster than their size (a text behind one waited half a minute).
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "listening_sockets.h"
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

// `message` with its line that starts with `prefix` ("CSeq:") replaced by
// `line`.
std::string withLineReplaced(std::string message, const std::string& prefix, const std::string& line) {
  const std::size_t at = message.find("\r\n" + prefix);
  if (at == std::string::npos) return message;
  return message.replace(at + 2, message.find("\r\n", at + 2) - at - 2, line);
}

// The counts belle-sip reads with atoi into an int are read by SIP's
// grammar (1*DIGIT; a CSeq, RSeq or RAck number below 2^31, Max-Forwards
// at most 255): a sign, a number past its bound or a word after it is
// refused 400, from the registrar and from any host alike. So is a CSeq
// that breaks it: its answer carries the number 0 and the request's method
// (a CSeq of 2^32 or "+2147483648" was left out unanswered, without a log
// line, and its sender waited for half a minute). Leading zeros are digits.
TEST_F(WrapperRegistrarBodiesTest, CountsTheStackReadsAreReadAsSipWritesThem) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-counts"));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0) << "no SIP listener of the engine found";
  RawSipSocket stranger(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(stranger.connected());
  const struct {
    const char* name;
    const char* prefix;  // the line replaced, or an added one
    std::string line;
    int status;  // 0: left out unanswered
  } cases[] = {
      {"max_forwards_with_a_sign", "Max-Forwards:", "Max-Forwards: +70", 400},
      {"max_forwards_negative", "Max-Forwards:", "Max-Forwards: -1", 400},
      {"max_forwards_past_255", "Max-Forwards:", "Max-Forwards: 256", 400},
      {"max_forwards_then_a_word", "Max-Forwards:", "Max-Forwards: 70 x", 400},
      {"max_forwards_wrapping_to_70", "Max-Forwards:", "Max-Forwards: 4294967366", 400},
      {"rseq_with_a_sign", "", "RSeq: +1", 400},
      {"rseq_zero", "", "RSeq: 0", 400},
      {"rack_with_a_sign", "", "RAck: 1 +1 INVITE", 400},
      {"rack_of_2_31", "", "RAck: 2147483648 1 INVITE", 400},
      {"rack_without_method", "", "RAck: 1 1", 400},
      {"cseq_with_a_sign", "CSeq:", "CSeq: +1 {method}", 400},
      {"cseq_of_2_31", "CSeq:", "CSeq: 2147483648 {method}", 400},
      {"cseq_of_2_32", "CSeq:", "CSeq: 4294967296 {method}", 400},
      {"cseq_of_2_31_with_a_sign", "CSeq:", "CSeq: +2147483648 {method}", 400},
      {"cseq_then_a_word", "CSeq:", "CSeq: 1 {method} x", 400},
      {"leading_zeros", "CSeq:", "CSeq: 0001 {method}", 200},
      {"max_forwards_zero_and_blanks", "Max-Forwards:", "max-forwards:   0", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto edited = [&c](std::string message, const std::string& method) {
      std::string line = c.line;
      if (const std::size_t at = line.find("{method}"); at != std::string::npos) line.replace(at, 8, method);
      if (*c.prefix == '\0') return message.insert(message.find("\r\nContent-Length:") + 2, line + "\r\n");
      return withLineReplaced(std::move(message), c.prefix, line);
    };
    const std::string relayed = std::string("relayed-") + c.name + "@stand-in";
    ASSERT_TRUE(registrar.write(
        edited(relayedRequest("MESSAGE", user_, relayed, {"Content-Type: text/plain"}, "counted"), "MESSAGE")));
    expectNextTextAnswered(registrar, "after-" + relayed, 5s);
    EXPECT_EQ(answerTo(registrar, relayed), c.status) << "relayed";
    const std::string straight = std::string("straight-") + c.name;
    ASSERT_TRUE(stranger.send(edited(requestFromSocket(stranger, "OPTIONS", "alice-counts", enginePort, straight), "OPTIONS")));
    ASSERT_TRUE(stranger.send(requestFromSocket(stranger, "OPTIONS", "alice-counts", enginePort, "after-" + straight)));
    int status = 0;
    bool after = false;
    while (!after) {
      const auto answer = stranger.receiveStarting("SIP/2.0 ", 5s);
      if (!answer) break;
      after = sipHeader(*answer, "Call-ID") == "after-" + straight + "@127.0.0.1";
      if (sipHeader(*answer, "Call-ID") == straight + "@127.0.0.1") status = std::atoi(answer->c_str() + 8);
    }
    EXPECT_TRUE(after) << "the OPTIONS after it was not answered";
    EXPECT_EQ(status, c.status) << "straight";
  }
}

// An INVITE that replaces a dialog names it by its Call-ID and both tags
// (RFC 3891); liblinphone looks the dialog up by them without asking
// whether they are there: one INVITE from the registrar whose Replaces had
// no to-tag ended the process (SIGSEGV, found by fuzzing). A Replaces
// without both tags, with one twice, two Replaces, or one in another
// request than an INVITE is refused 400, and the engine answers what
// follows.
TEST_F(WrapperRegistrarBodiesTest, ARequestReplacingADialogNamesItWhole) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-replaces"));
  const std::string sdp = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const struct {
    const char* name;
    const char* method;
    std::vector<std::string> replaces;
    bool refused;
  } cases[] = {
      {"without_to_tag", "INVITE", {"Replaces: gone@x;from-tag=y"}, true},
      {"to_tag_misspelt", "INVITE", {"Replaces: gone@x;4o-tag=x;from-tag=y"}, true},
      {"without_from_tag", "INVITE", {"Replaces: gone@x;to-tag=x"}, true},
      {"empty_to_tag", "INVITE", {"Replaces: gone@x;to-tag=;from-tag=y"}, true},
      {"two_to_tags", "INVITE", {"Replaces: gone@x;to-tag=a;to-tag=b;from-tag=y"}, true},
      {"without_call_id", "INVITE", {"Replaces: ;to-tag=a;from-tag=y"}, true},
      {"two_replaces", "INVITE", {"Replaces: gone@x;to-tag=a;from-tag=y", "Replaces: gone@x;to-tag=a;from-tag=y"}, true},
      {"in_a_message", "MESSAGE", {"Replaces: gone@x;to-tag=a;from-tag=y"}, true},
      // A dialog the phone does not have: liblinphone takes it for a new call.
      {"of_an_unknown_dialog", "INVITE", {"Replaces: gone@x; to-tag=a ;from-tag=y;early-only"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string("replaces-") + c.name + "@stand-in";
    std::vector<std::string> lines = c.replaces;
    const bool invite = std::string(c.method) == "INVITE";
    lines.push_back("Content-Type: " + std::string(invite ? "application/sdp" : "text/plain"));
    if (invite) lines.push_back("Contact: <sip:caller@127.0.0.1:5060;transport=tcp>");
    ASSERT_TRUE(registrar.write(relayedRequest(c.method, user_, callId, lines, invite ? sdp : "hi")));
    expectNextTextAnswered(registrar, "after-" + callId, 5s);
    EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, callId) != 0; }, 5s, 5ms));
    const auto rang = driver_->waitFor(
        "onIncomingCall", [&](const Json& e) { return headerValue(e["message"], "Call-ID") == callId; },
        c.refused ? 300ms : 5s);
    if (c.refused) {
      EXPECT_EQ(answerTo(registrar, callId), 400);
      EXPECT_FALSE(rang) << "a refused INVITE rang";
    } else {
      EXPECT_NE(answerTo(registrar, callId), 400);
      EXPECT_TRUE(rang);
    }
  }
}

// A multipart body with a part of zero bytes: belle-sip's printing of it
// recursed without end ("hint buffer was too short ... retrying") and the
// process ended (SIGSEGV), one datagram from any host, a text or a
// resource list's NOTIFY alike (the sender check comes after belle-sip
// read the message). Refused 400, and the engine answers what follows.
TEST_F(WrapperRegistrarBodiesTest, AMultipartBodyWithAnEmptyPartIsRefused) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-empty-part"));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0) << "no SIP listener of the engine found";
  RawSipSocket stranger(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(stranger.connected());
  const std::string list = "multipart/related;type=\"application/rlmi+xml\";start=\"<l@h>\";boundary=b1";
  const std::string rlmi = "--b1\r\nContent-ID: <l@h>\r\nContent-Type: application/rlmi+xml\r\n\r\n"
                           "<list xmlns=\"urn:ietf:params:xml:ns:rlmi\" uri=\"sip:l@h\" version=\"1\" "
                           "fullState=\"true\"/>\r\n";
  const struct {
    const char* name;
    const char* method;
    std::vector<std::string> lines;
    std::string body;
  } cases[] = {
      {"text_part", "MESSAGE", {"Content-Type: multipart/mixed;boundary=b1"},
       "--b1\r\nContent-Type: text/plain\r\n\r\n\r\n--b1--\r\n"},
      {"second_text_part", "MESSAGE", {"Content-Type: multipart/mixed;boundary=b1"},
       "--b1\r\nContent-Type: text/plain\r\n\r\nx\r\n--b1\r\nContent-Type: text/plain\r\n\r\n\r\n--b1--\r\n"},
      {"presence_part_of_a_list", "NOTIFY",
       {"Event: presence", "Subscription-State: active;expires=60", "Require: eventlist", "Content-Type: " + list},
       rlmi + "--b1\r\nContent-Type: application/pidf+xml\r\n\r\n\r\n--b1--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string straight = std::string("straight-") + c.name;
    ASSERT_TRUE(stranger.send(requestFromSocket(stranger, c.method, "alice-empty-part", enginePort, straight, c.lines, c.body)));
    const auto answer = stranger.receiveStarting("SIP/2.0 ", 5s);
    ASSERT_TRUE(answer) << "no answer: the engine ended";
    EXPECT_EQ(sipHeader(*answer, "Call-ID"), straight + "@127.0.0.1");
    EXPECT_EQ(answer->substr(0, 11), "SIP/2.0 400") << *answer;
    const std::string relayed = std::string("relayed-") + c.name + "@stand-in";
    ASSERT_TRUE(registrar.write(relayedRequest(c.method, user_, relayed, c.lines, c.body)));
    expectNextTextAnswered(registrar, "after-" + relayed, 5s);
    EXPECT_EQ(answerTo(registrar, relayed), 400);
  }
}

// A header line is handed on as the engine writes one (name, colon, one
// space, value): belle-sip's parser of Content-Type takes no tab after the
// colon (legal SIP), so a text whose "Content-Type:<tab>text/plain" passed
// the check lost its Content-Type in the stack and was answered 500.
TEST_F(WrapperRegistrarBodiesTest, AHeaderLineIsHandedOnAsTheEngineWritesIt) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-tab"));
  const std::string callId = "tab-after-colon@stand-in";
  ASSERT_TRUE(registrar.write(relayedRequest("MESSAGE", user_, callId, {"Content-Type:\ttext/plain"}, "tabbed")));
  EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, callId) != 0; }, 5s, 5ms));
  EXPECT_EQ(answerTo(registrar, callId), 200);
  EXPECT_TRUE(driver_->waitFor("onMessage", [](const Json& e) { return e.dump().find("tabbed") != std::string::npos; }, 5s))
      << "the text was not delivered";
}

// A Content-Length line that belle-sip could not read (a tab after the
// colon) made it take the message as bodiless and read the body as the
// registrar's next requests: a text or a check-sync notice hidden there was
// taken as the registrar's own. The gate frames by the length it read and
// hands on a line the stack reads alike, so a body is never a request.
TEST_F(WrapperRegistrarBodiesTest, ABodyIsNeverReadAsARequestWhateverItsLengthLineLooksLike) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_NO_FATAL_FAILURE(registerAt(registrar, "alice-length"));
  // A plain text first: the gate has then seen a MESSAGE on this stream.
  ASSERT_TRUE(registrar.write(relayedRequest("MESSAGE", user_, "plain-first@stand-in", {"Content-Type: text/plain"},
                                             "first")));
  ASSERT_TRUE(waitUntil([&] { return answerTo(registrar, "plain-first@stand-in") != 0; }, 5s, 5ms));
  int round = 0;
  for (const std::string form : {"l:\t", "Content-Length:\t "}) {
    SCOPED_TRACE(form);
    ++round;
    const std::string hiddenId = "hidden-" + std::to_string(round) + "@evil.example";
    const std::string outerId = "outer-" + std::to_string(round) + "@stand-in";
    const std::string hidden =
        relayedRequest("MESSAGE", user_, hiddenId, {"Content-Type: text/plain"}, "smuggled");
    std::string outer = relayedRequest("MESSAGE", user_, outerId, {"Content-Type: text/plain"}, hidden);
    const std::string line = "Content-Length: " + std::to_string(hidden.size());
    ASSERT_NE(outer.find(line), std::string::npos);
    outer.replace(outer.find(line), line.size(), form + std::to_string(hidden.size()));
    ASSERT_TRUE(registrar.write(outer));
    EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, outerId) != 0; }, 5s, 5ms)) << "the text was not answered";
    // What a hidden request would get comes with the outer one's answer.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(answerTo(registrar, hiddenId), 0) << "a request hidden in a body was read";
  }
}

// The answer to a datagram goes back as a datagram (RFC 3581), whatever
// transport its top Via names: belle-sip answered by the Via's word and
// opened a TCP connection to the sender's host for an OPTIONS over UDP
// whose Via said TCP, and kept it (3,000 such datagrams from one host used
// up the engine's files: SIGABRT).
TEST_F(WrapperRegistrarBodiesTest, TheAnswerToADatagramIsADatagram) {
  registerUser("alice-via-tcp");
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0) << "no SIP listener of the engine found";
  RawSipSocket stranger(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(stranger.connected());
  // A TCP listener on the port the Via names, the datagram socket's own.
  testsupport::ConnectionCounter tcp(testsupport::listenOnLoopback(stranger.localPort()));
  ASSERT_TRUE(tcp.ready());
  for (const std::string transport : {"TCP", "tcp", "TLS"}) {
    SCOPED_TRACE(transport);
    const std::string callId = "via-" + transport;
    ASSERT_TRUE(stranger.send(requestFromSocket(stranger, "OPTIONS", "alice-via-tcp", enginePort, callId, {}, "",
                                                "SIP/2.0/" + transport + " 127.0.0.1:" +
                                                    std::to_string(stranger.localPort()))));
    const auto answer = stranger.receiveStarting("SIP/2.0 ", 3s);
    ASSERT_TRUE(answer) << "no answer as a datagram";
    EXPECT_EQ(sipHeader(*answer, "Call-ID"), callId + "@127.0.0.1");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tcp.count(), 0) << "the engine opened connections to the sender";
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
