// What a registrar writes on the engine's TCP connection, from a stand-in
// registrar (stand_in_registrar.h): a head with folded lines and a line
// without a colon, then a close, many times over (the stack crashed on it);
// answers to our REGISTER beyond the limits (a 10,000-character nonce, 500
// bindings), which must end the REGISTER with a failure at once; a
// registration for no time; requests
// whose Via names another port, answered on the connection; a body that
// drips, which ends the connection in bounded time; a redirected
// subscription, refused; over TLS,
// messages the stream gate refuses, with requests hidden in their bodies; a
// typing notice of 50,000 attributes on one tag, refused without a stall;
// subscriptions to the phone, refused at once; texts from many senders,
// which leave nothing behind.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "engine_fixture.h"
#include "stand_in_registrar_fixture.h"
#include "free_port.h"
#include "relay_harness.h"
#include "raw_sip.h"
#include "https_test_server.h"
#include "stand_in_registrar.h"
#include "sender_rounds.h"
#include "stream_refusals.h"
#include "worker_test_util.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

class WrapperRegistrarStreamTest : public StandInRegistrarTest {
 protected:
  // Rounds of: registered over a new connection, the registrar writes a
  // head with folded lines and a line without a colon (whole, or cut before
  // its end) and closes the connection; the engine reports the loss and
  // registers again. In a process of its own: a crash ends it.
  [[noreturn]] void closeAfterMalformedHeads(int rounds) {
    StandInRegistrar registrar;
    if (!registrar.ready()) fail("the registrar did not listen");
    const int accId = addAccount(registrar, "alice-folded");
    if (accId < 0) fail("no account");
    if (!regState(accId, true, 10s)) fail("not registered");
    for (int round = 0; round < rounds; ++round) {
      const int connection = registrar.connections();
      const std::string head = "OPTIONS sip:alice-folded@127.0.0.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/TCP 127.0.0.1:5060;rport;branch=z9hG4bK-folded" + std::to_string(round) +
                               "\r\nFrom: <sip:caller@example.org>;tag=f" + std::to_string(round) +
                               "\r\nTo: <sip:alice-folded@127.0.0.1>\r\nCall-ID: folded-" + std::to_string(round) +
                               "\r\nCSeq: 1 OPTIONS\r\nSubject: a subject\r\n   folded over\r\n\tthree lines\r\n"
                               "This line has no colon\r\nContent-Length: 0\r\n\r\n";
      if (!registrar.write(round % 2 == 0 ? head : head.substr(0, head.size() - 2))) {
        fail("round " + std::to_string(round) + ": the connection was gone");
      }
      registrar.closeNewest();
      // The stack registers again on a new connection by itself (at once
      // once in 10 s); should it report a failure, the account would ask
      // it to.
      const auto state = driver_->waitFor("onRegState", [accId](const Json& e) {
        return e["accId"] == accId && e["code"] >= 200;
      }, 15s);
      if (!state) fail("round " + std::to_string(round) + ": nothing reported after the close");
      if ((*state)["code"] != 200) {
        driver_->send({{"what", "reregister"}, {"accId", accId}});
        if (!regState(accId, true, 10s)) fail("round " + std::to_string(round) + ": not registered again");
      }
      if (registrar.connections() <= connection) fail("round " + std::to_string(round) + ": no new connection");
    }
    leaveChild(0, "all rounds done");
  }
};

TEST_F(WrapperRegistrarStreamTest, AMalformedHeadThenACloseNeverCrashesTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(closeAfterMalformedHeads(6), ::testing::ExitedWithCode(0), "all rounds done");
}

// The answers of a registrar beyond the limits: each ends our REGISTER with
// a failure within seconds (not the transaction's 32 s), which the account
// reports; the next REGISTER, answered plainly, registers.
TEST_F(WrapperRegistrarStreamTest, AnAnswerBeyondTheLimitsEndsTheRegisterWithAFailureAtOnce) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  std::atomic<int> registers{0};
  registrar.setRule([&registers](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
    switch (++registers) {
      case 1: return StandInRegistrar::challengeWithLongNonce(request);
      case 2: return StandInRegistrar::okListing500Bindings(request);
      default: return StandInRegistrar::usualAnswer(request);
    }
  });
  const int accId = addAccount(registrar, "alice-answers");
  ASSERT_GE(accId, 0);
  for (const char* answer : {"the 401 with a nonce of 10,000 characters", "the 200 listing 500 bindings"}) {
    SCOPED_TRACE(answer);
    // Within seconds: the REGISTER's own time would be 32 s.
    const auto failed = regState(accId, false, 10s);
    ASSERT_TRUE(failed) << "the REGISTER did not end";
    EXPECT_EQ((*failed)["code"], 502) << failed->dump().substr(0, 500);
    driver_->send({{"what", "reregister"}, {"accId", accId}});
  }
  EXPECT_TRUE(regState(accId, true, 10s)) << "not registered once answered plainly";
  EXPECT_EQ(registers, 3);
}

// Over TLS the gate reads what the TLS layer decrypted: a message whose end
// cannot be known closes the connection there too, and one refused while
// framed soundly is answered 400; neither lets the request hidden in its
// body through, and the next text is taken.
TEST_F(WrapperRegistrarStreamTest, OverTlsARefusedMessageHidesNothing) {
  TempDir dir;
  const nettest::TestCa ca(dir.path(), "Stand-in CA");
  const nettest::IssuedCert cert = ca.issue("registrar", {"localhost"}, {"127.0.0.1"});
  StandInRegistrar registrar(cert.cert.string(), cert.key.string());
  ASSERT_TRUE(registrar.ready());
  const int accId = addAccount(registrar, "alice-tls-gate", ca.certPath().string());
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s)) << "not registered over TLS";
  const std::string user = "sip:alice-tls-gate@localhost";
  const auto answered = [&registrar](const std::string& callId) { return answerTo(registrar, callId); };
  for (const StreamRefusal& c : streamRefusals(user, hiddenText(user, "tls", "TLS"), "TLS")) {
    if (c.name != "nul_in_head" && c.name != "uri_element") continue;
    SCOPED_TRACE(c.name);
    const int connection = registrar.connections();
    ASSERT_TRUE(registrar.write(c.bytes));
    if (c.outcome == StreamRefusal::Outcome::closed) {
      EXPECT_TRUE(waitUntil([&] { return !registrar.isOpen(connection); }, 10s, 20ms)) << "the connection stayed open";
      auto newConnection = [&] {
        return registrar.connections() > connection && registrar.isOpen(registrar.connections());
      };
      EXPECT_TRUE(waitUntil(newConnection, 10s, 20ms)) << "no new connection";
      EXPECT_TRUE(regState(accId, true, 10s)) << "not registered again";
    } else {
      EXPECT_TRUE(waitUntil([&] { return answered(c.callId) == 400; }, 10s, 20ms)) << "answered " << answered(c.callId);
    }
    const std::string next = "next-" + c.name + "@stand-in";
    ASSERT_TRUE(registrar.write(relayedRequest("MESSAGE", user, next, {"Content-Type: text/plain"}, "next", "TLS")));
    EXPECT_TRUE(waitUntil([&] { return answered(next) == 200; }, 10s, 20ms)) << "the next text got " << answered(next);
  }
  EXPECT_EQ(answered("hidden-message-tls"), 0) << "the hidden text was answered";
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    if (e["what"] == "onMessage") {
      EXPECT_EQ(e["body"], "next") << "a hidden text was taken";
    }
  }
}

// A typing notice of 50,000 attributes on one tag (489 KB, within the
// engine's 512 KiB for a body; only a stream carries it) held the engine
// 14 s while liblinphone parsed it. It is refused 400 before that, and the
// text behind it on the connection is answered at once.
TEST_F(WrapperRegistrarStreamTest, ATypingNoticeOfFiftyThousandAttributesIsRefusedAtOnce) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const int accId = addAccount(registrar, "alice-attributes");
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s));
  const std::string user = "sip:alice-attributes@127.0.0.1";
  const auto answered = [&registrar](const std::string& callId) { return answerTo(registrar, callId); };
  std::string attributes;
  for (int i = 0; i < 50000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  const std::string notice = "<?xml version=\"1.0\"?>\n<isComposing xmlns=\"urn:ietf:params:xml:ns:im-iscomposing\"" +
                             attributes + "><state>active</state><contenttype>text/plain</contenttype></isComposing>";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(registrar.write(relayedRequest("MESSAGE", user, "attributes@stand-in",
                                             {"Content-Type: application/im-iscomposing+xml"}, notice)));
  ASSERT_TRUE(registrar.write(relayedRequest("MESSAGE", user, "next@stand-in", {"Content-Type: text/plain"}, "next")));
  // Well within a second now; the parse held the engine 14 s.
  EXPECT_TRUE(waitUntil([&] { return answered("next@stand-in") == 200; }, 5s, 20ms)) << "the next text got "
                                                                                  << answered("next@stand-in");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "[figures] a typing notice of 50,000 attributes (" << notice.size()
            << " bytes), then a text: the text answered after " << took.count() << " ms\n";
  EXPECT_TRUE(waitUntil([&] { return answered("attributes@stand-in") != 0; }, 30s, 20ms));
  EXPECT_EQ(answered("attributes@stand-in"), 400);
  EXPECT_TRUE(driver_->waitFor("onMessage", [](const Json& e) { return e["body"] == "next"; }));
  driver_->drain();
  for (std::size_t i = firstEvent_; i < driver_->events().size(); ++i) {
    const Json& e = driver_->events()[i];
    EXPECT_FALSE(e["what"] == "onTypingIndication" && e["isTyping"] == true) << "the refused notice was reported";
  }
}

// A 200 that keeps no binding for the phone (Expires 0, or its own
// Contact's expires 0) registered nothing: the account was shown
// registered, and no refresh was ever due. It is reported as a failure
// that says so, and the account tries again by its policy; another
// device's binding of 0 beside ours of an hour is a registration.
TEST_F(WrapperRegistrarStreamTest, ARegistrationForNoTimeIsAFailure) {
  const struct {
    const char* name;
    std::vector<std::string> lines;  // "CONTACT" stands for the phone's own
    bool registers;
  } cases[] = {
      {"expires_0", {"Contact: CONTACT;expires=0", "Expires: 0"}, false},
      {"our_contact_expires_0", {"Contact: CONTACT;expires=0", "Expires: 3600"}, false},
      {"expires_0_without_contact", {"Expires: 0"}, false},
      {"another_device_expires_0", {"Contact: <sip:other@10.0.0.9:5060>;expires=0, CONTACT;expires=3600"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    std::atomic<int> registers{0};
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      ++registers;
      return StandInRegistrar::answerTo(request, "200 OK", withOwnContact(c.lines, request));
    });
    driver_->skipPending();
    const int accId = addAccount(registrar, std::string("alice-") + c.name);
    auto outcome = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; }, 10s);
    ASSERT_TRUE(outcome) << "no outcome of the REGISTER";
    const auto firstRegister = std::chrono::steady_clock::now();
    if (c.registers) {
      EXPECT_EQ((*outcome)["code"], 200) << outcome->dump();
    } else {
      EXPECT_GE((*outcome)["code"], 400) << outcome->dump();
      const std::string said = "account " + std::to_string(accId) + ": the registrar kept no binding";
      EXPECT_TRUE(std::any_of(driver_->events().begin(), driver_->events().end(), [&said](const Json& e) {
        return e["what"] == "onLog" && e["data"].get<std::string>().rfind(said, 0) == 0;
      })) << "the log does not say why";
    }
    std::this_thread::sleep_until(firstRegister + 3s);
    EXPECT_LE(registers.load(), 1) << "REGISTERs in 3 s";
    deleteAccount(accId);
  }
}

// belle-sip's refresher asked again at once after every 423 with its
// Min-Expires: 12,000-16,000 REGISTERs in 8 s when that was no more than
// asked (or one more each time). A 423 that does not raise the interval,
// or comes again right after one followed, is a failure; the account tries
// again by its own pace. A registrar that raises it once registers.
TEST_F(WrapperRegistrarStreamTest, AnIntervalTooBriefIsFollowedOnlyWhenItRaisesIt) {
  const struct {
    const char* name;
    long (*least)(long asked);  // the Min-Expires for a REGISTER that asked so long
    bool registers;
    int mostRegisters;  // in 3 s
  } cases[] = {
      {"same", [](long asked) { return asked; }, false, 1},
      {"lower", [](long) { return 1L; }, false, 1},
      {"one_more_each_time", [](long asked) { return asked + 1; }, false, 2},
      {"raised_once", [](long asked) { return asked < 7200 ? 7200L : 0L; }, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    std::atomic<int> registers{0};
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      ++registers;
      const long asked = std::atol(sipHeader(request, "Expires").c_str());
      const long least = c.least(asked);
      if (least == 0) return StandInRegistrar::usualAnswer(request);
      return StandInRegistrar::answerTo(request, "423 Interval Too Brief", {"Min-Expires: " + std::to_string(least)});
    });
    driver_->skipPending();
    const int accId = addAccount(registrar, std::string("alice-brief-") + c.name);
    auto outcome = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; }, 10s);
    ASSERT_TRUE(outcome) << "no outcome of the REGISTER";
    const auto firstOutcome = std::chrono::steady_clock::now();
    if (c.registers) {
      EXPECT_EQ((*outcome)["code"], 200) << outcome->dump();
    } else {
      EXPECT_EQ((*outcome)["code"], 423) << outcome->dump();
    }
    std::this_thread::sleep_until(firstOutcome + 3s);
    EXPECT_LE(registers.load(), c.mostRegisters) << "REGISTERs in 3 s";
    deleteAccount(accId);
  }
}

// Over a stream the answer to a request goes back on the connection it came
// on (RFC 3261, 18.2.2), whatever its top Via names: its source is written
// into the Via ("received", "rport"), and belle-sip's look for a connection
// no longer also asks for the host the Via names (a Via naming another host
// had its answer sent on a new connection to the registrar, and the next
// texts answered on whichever connection was found first). The 481 that belle-sip gives a CANCEL
// of no transaction by itself, before the engine sees the request, went
// there too. A Via or request line the stack cannot parse (a '[' in the
// branch, a request-URI "{x}") left the request unanswered: it is refused
// with 400 on the connection. Such a Via below the top one is left out and
// the request taken.
// The connection (1 for the first) the phone answered the request on; 0
// while no answer came.
int answeredOn(const StandInRegistrar& registrar, const std::string& callId) {
  for (const auto& m : registrar.received()) {
    if (m.text.rfind("SIP/2.0 ", 0) == 0 && sipHeader(m.text, "Call-ID") == callId) return m.connection;
  }
  return 0;
}

TEST_F(WrapperRegistrarStreamTest, ARequestOnTheRegistrarsConnectionIsAnsweredOnIt) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const int accId = addAccount(registrar, "alice-via");
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s));
  const std::string user = "sip:alice-via@127.0.0.1";
  const struct {
    const char* name;
    std::string via;
    const char* method = "MESSAGE";
    int status = 200;
    const char* requestUri = nullptr;  // in place of the user's
  } cases[] = {
      {"another_host_and_port", "Via: SIP/2.0/TCP 10.9.9.9:5999;branch=z9hG4bK-BRANCH"},
      {"another_port", "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-BRANCH"},
      {"compact_another_port", "v: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-BRANCH"},
      {"another_host_without_port", "Via: SIP/2.0/TCP 10.9.9.9;branch=z9hG4bK-BRANCH"},
      {"a_port_of_eleven_digits", "Via: SIP/2.0/TCP 10.9.9.9:99999999999;branch=z9hG4bK-BRANCH"},
      {"rport", "Via: SIP/2.0/TCP 10.9.9.9:5999;rport;branch=z9hG4bK-BRANCH"},
      // Another transport than the connection's: the answer went out as a
      // datagram to the connection's port, or on a new TLS connection.
      {"udp_named", "Via: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-BRANCH"},
      {"udp_named_with_rport", "Via: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-BRANCH"},
      {"tls_named", "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK-BRANCH"},
      {"cancel_of_no_transaction", "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-BRANCH", "CANCEL", 481},
      {"cancel_of_no_transaction_another_host", "Via: SIP/2.0/TCP 10.9.9.9:5999;branch=z9hG4bK-BRANCH", "CANCEL", 481},
      {"cancel_of_no_transaction_udp_named", "Via: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-BRANCH", "CANCEL",
       481},
      {"a_branch_the_stack_cannot_read", "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-[BRANCH]", "MESSAGE", 400},
      {"compact_a_branch_the_stack_cannot_read", "v: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-[BRANCH]", "OPTIONS",
       400},
      // A Via below the top one is only copied into the answer: one the
      // stack cannot read is left out (a proxy relays what a caller wrote).
      {"a_lower_via_the_stack_cannot_read",
       "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-BRANCH\r\nVia: SIP/2.0/UDP 10.1.1.1;branch=z9hG4bK-{x}",
       "MESSAGE", 200},
      {"a_lower_via_with_a_slash_in_its_branch",
       "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-BRANCH\r\nVia: SIP/2.0/UDP 10.1.1.1;rport;branch=z9hG4bK-a/b",
       "MESSAGE", 200},
      {"a_request_uri_the_stack_cannot_parse", "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-BRANCH", "MESSAGE", 400,
       "{conTact}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = std::string("via-") + c.name;
    const bool text = std::string_view(c.method) == "MESSAGE";
    std::string request = relayedRequest(c.method, user, callId,
                                         text ? std::vector<std::string>{"Content-Type: text/plain"}
                                              : std::vector<std::string>{},
                                         text ? callId : "");
    const std::size_t via = request.find("Via: ");
    std::string line = c.via;
    line.replace(line.find("BRANCH"), 6, callId);
    request.replace(via, request.find("\r\n", via) - via, line);
    if (c.requestUri != nullptr) {
      const std::size_t uri = request.find(' ') + 1;
      request.replace(uri, request.find(' ', uri) - uri, c.requestUri);
    }
    const int connection = registrar.connections();
    ASSERT_TRUE(registrar.write(request));
    EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, callId) == c.status; }, 5s, 20ms))
        << "answered " << answerTo(registrar, callId);
    EXPECT_EQ(answeredOn(registrar, callId), connection) << "answered on another connection";
  }
}

// The same over TLS: a Via that names TCP or UDP made the engine answer on
// a new plain connection or as a datagram, never on the TLS connection.
TEST_F(WrapperRegistrarStreamTest, OverTlsARequestIsAnsweredOnTheConnectionWhateverTransportItsViaNames) {
  TempDir dir;
  const nettest::TestCa ca(dir.path(), "Stand-in CA");
  const nettest::IssuedCert cert = ca.issue("registrar", {"localhost"}, {"127.0.0.1"});
  StandInRegistrar registrar(cert.cert.string(), cert.key.string());
  ASSERT_TRUE(registrar.ready());
  const int accId = addAccount(registrar, "alice-tls-via", ca.certPath().string());
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s)) << "not registered over TLS";
  const std::string user = "sip:alice-tls-via@localhost";
  for (const char* host : {"127.0.0.1", "10.9.9.9"}) {
    for (const char* transport : {"TLS", "TCP", "UDP"}) {
      SCOPED_TRACE(std::string(transport) + " " + host);
      const std::string callId = std::string("tls-via-") + transport + "-" + host;
      std::string text = relayedRequest("MESSAGE", user, callId, {"Content-Type: text/plain"}, callId, "TLS");
      const std::size_t via = text.find("Via: ");
      text.replace(via, text.find("\r\n", via) - via,
                   std::string("Via: SIP/2.0/") + transport + " " + host + ":5999;branch=z9hG4bK-" + callId);
      const int connection = registrar.connections();
      ASSERT_TRUE(registrar.write(text));
      EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, callId) == 200; }, 10s, 20ms))
          << "answered " << answerTo(registrar, callId);
      EXPECT_EQ(answeredOn(registrar, callId), connection) << "answered on another connection";
    }
  }
}

// The phone serves no subscriptions. A SUBSCRIBE outside a dialog was kept
// by liblinphone for the expiry its sender chose, most never answered
// (presence answered 200): 7-10 KB each, from any host. It is refused at
// once: 489 from the registrar, 403 from anyone else.
TEST_F(WrapperRegistrarStreamTest, SubscriptionsToThePhoneAreRefusedAtOnce) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const int accId = addAccount(registrar, "alice-subscribed");
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  RawSipSocket host(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(host.connected());
  const std::string user = "sip:alice-subscribed@127.0.0.1";
  for (const char* package : {"dialog", "presence", "message-summary", "refer", "conference"}) {
    SCOPED_TRACE(package);
    const std::vector<std::string> lines = {std::string("Event: ") + package, "Expires: 3600",
                                            "Contact: <sip:watcher@127.0.0.1:5999>"};
    const std::string relayed = std::string("subscribe-relayed-") + package;
    ASSERT_TRUE(registrar.write(relayedRequest("SUBSCRIBE", user, relayed, lines, "")));
    EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, relayed) == 489; }, 5s, 20ms))
        << "the registrar's SUBSCRIBE was answered " << answerTo(registrar, relayed);
    const std::string straight = std::string("subscribe-straight-") + package;
    ASSERT_TRUE(host.send(requestFromSocket(host, "SUBSCRIBE", "alice-subscribed", enginePort, straight, lines)));
    auto answer = host.receive(5s);
    ASSERT_TRUE(answer) << "a host's SUBSCRIBE was not answered";
    EXPECT_EQ(answer->rfind("SIP/2.0 403", 0), 0u) << *answer;
  }
}

// liblinphone kept something of every sender for good: a chat room with
// its texts (about 11 KB each, and each text slower than the last), then,
// with the rooms released, each text's From in a cache of parsed addresses
// and each sender's address in its store (1.5 KB a sender); a typing notice
// that asked to stay active for 24.8 days kept its sender's room and timer
// that long (13.7 KB a sender). Rounds of requests from new senders do not
// keep growing the engine.
TEST_F(WrapperRegistrarStreamTest, TextsFromManySendersLeaveNothingBehind) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_GE(registeredAccount(registrar, "alice-texted"), 0);
  SenderRounds rounds(registrar, *driver_, "sip:alice-texted@127.0.0.1");
  const struct {
    const char* name;
    int senders;  // a round
    long refresh;  // a typing notice's; 0: a text
  } rows[] = {
      {"texts", 4000, 0},
      {"typing_notices_active_for_weeks", 1000, 2147483},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The first round warms up the allocator and the stack's caches.
    std::vector<long> residentAfter;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(row.refresh > 0 ? rounds.typing(row.senders, row.refresh) : rounds.texts(row.senders))
          << "a request of round " << round << " went unanswered";
      std::this_thread::sleep_for(300ms);
      driver_->forgetEvents();
      residentAfter.push_back(residentKb());
    }
    std::cout << row.name << ": resident KB after each round of " << row.senders
              << " senders: " << residentAfter[0] << " " << residentAfter[1] << " " << residentAfter[2] << "\n";
    // Kept per sender, the last two rounds grew the engine by 11 MB (texts)
    // and 27 MB (typing notices); now by less than 0.2 MB.
    EXPECT_LT(residentAfter[2] - residentAfter[0], 4 * 1024);
  }
}

// Senders typing at once are bounded: past 256, the one typing longest is
// told stopped, though its notice asked for weeks.
TEST_F(WrapperRegistrarStreamTest, PastTheBoundTheSenderTypingLongestIsToldStopped) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  ASSERT_GE(registeredAccount(registrar, "alice-typed-to"), 0);
  SenderRounds rounds(registrar, *driver_, "sip:alice-typed-to@127.0.0.1");
  rounds.keepEvents();
  ASSERT_TRUE(rounds.typing(256, 2147483));
  ASSERT_TRUE(rounds.typing(1, 2147483));
  driver_->drain();
  bool toldStopped = false;
  for (const Json& e : driver_->events()) {
    if (e["what"] != "onTypingIndication") continue;
    if (e["from"] == "sip:sender-typing-0@example.org") toldStopped = toldStopped || e["isTyping"] == false;
    EXPECT_FALSE(e["isTyping"] == false && e["from"] != "sip:sender-typing-0@example.org") << e.dump();
  }
  EXPECT_TRUE(toldStopped) << "the first sender was not told stopped";
}

// The same through kamailio behind NAT (its Via names an advertised port
// where nothing listens): 8 of 8 relayed texts went unanswered, with 12
// connection attempts to that port.
TEST_F(WrapperRegistrarStreamTest, TextsRelayedByARegistrarThatAdvertisesAnotherPortAreAnswered) {
  TempDir dir;
  Kamailio advertising(dir.path(), {}, testsupport::pickFreePort());
  ASSERT_TRUE(advertising.ready());
  Json request = registerRequest("alice-advertised", Kamailio::kPassword);
  request["regUri"] = "sip:alice-advertised@127.0.0.1:" + std::to_string(advertising.port()) + ";transport=TCP";
  driver_->send(request);
  ASSERT_TRUE(driver_->waitFor("onRegState", [](const Json& e) { return e["code"] == 200; }));
  RawSipSocket socket(RawSipSocket::Transport::Udp, advertising.port());
  ASSERT_TRUE(socket.connected());
  Answers answers(socket);
  for (int i = 0; i < 8; ++i) {
    const std::string callId = "advertised-" + std::to_string(i);
    ASSERT_TRUE(socket.send(relayedRequest(socket, advertising.port(), "MESSAGE", "alice-advertised", callId,
                                           "\"Desk\" <sip:100@127.0.0.1>", {"Content-Type: text/plain"}, callId)));
  }
  for (int i = 0; i < 8; ++i) {
    const std::string callId = "advertised-" + std::to_string(i);
    EXPECT_EQ(answers.to(callId, 10s), 200) << callId;
  }
}

// A head that announced 512 KiB and then dripped its body held every later
// message on the registrar's connection without a time bound. The engine
// closes such a connection once the message has taken 10 s (its framing
// cannot be trusted), registers again on a new one, and takes the texts
// that come there.
TEST_F(WrapperRegistrarStreamTest, ABodyThatDripsClosesTheConnectionInBoundedTime) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const int accId = addAccount(registrar, "alice-drip");
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s));
  const std::string user = "sip:alice-drip@127.0.0.1";
  const int connection = registrar.connections();
  std::string head = relayedRequest("MESSAGE", user, "drip@stand-in", {"Content-Type: text/plain"}, "");
  head.replace(head.find("Content-Length: 0"), 17, "Content-Length: 524288");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(registrar.write(head + "d"));
  // A byte every 200 ms for as long as the connection stays, 30 s at most.
  const bool closed = waitUntil(
      [&] {
        if (registrar.connections() == connection && registrar.isOpen(connection)) (void)registrar.write("d");
        return !registrar.isOpen(connection);
      },
      30s, 200ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(closed) << "the connection stayed open for 30 s";
  std::cout << "[figures] a dripping body: the connection closed after " << took.count() << " ms\n";
  EXPECT_GE(took, 9s) << "closed before the message's time";
  EXPECT_LE(took, 20s);
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& m : registrar.received()) {
          if (m.connection > connection && m.text.rfind("REGISTER ", 0) == 0) return true;
        }
        return false;
      },
      10s, 20ms))
      << "no REGISTER on a new connection";
  ASSERT_TRUE(waitUntil([&] { return registrar.isOpen(registrar.connections()) && registrar.connections() > connection; },
                        5s, 20ms));
  ASSERT_TRUE(registrar.write(relayedRequest("MESSAGE", user, "after-drip@stand-in", {"Content-Type: text/plain"}, "next")));
  EXPECT_TRUE(waitUntil([&] { return answerTo(registrar, "after-drip@stand-in") == 200; }, 10s, 20ms));
  EXPECT_EQ(answerTo(registrar, "drip@stand-in"), 0) << "the dripped text was answered";
}

}  // namespace

// belle-sip's refresher follows a 3xx answer to a SUBSCRIBE at once, as it
// did for a REGISTER: a redirect to the registrar itself sent the
// subscription again and again, 11,000 times in 5 s (with a tab between
// the CSeq's number and method, which a look for a space missed, after the
// first mend). It is refused; the subscription fails and its owner tries
// again by its own pace.
TEST_F(WrapperRegistrarStreamTest, ARedirectedSubscriptionIsNotSentAgainAtOnce) {
  for (const char* blank : {" ", "\t"}) {
    SCOPED_TRACE(blank[0] == ' ' ? "a space in the CSeq" : "a tab in the CSeq");
    std::atomic<int> subscribes{0};  // before the registrar, whose thread uses them
    std::string itself;
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    itself = "<sip:list@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp>";
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("SUBSCRIBE ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      ++subscribes;
      std::string answer = StandInRegistrar::answerTo(request, "302 Moved Temporarily", {"Contact: " + itself});
      const std::size_t method = answer.find(" SUBSCRIBE\r\n", answer.find("\r\nCSeq: "));
      if (method != std::string::npos) answer[method] = blank[0];
      return answer;
    });
    driver_->skipPending();
    const std::string identifier = std::string("redirected") + (blank[0] == ' ' ? "-space" : "-tab");
    const int accId = addAccount(registrar, "alice-" + identifier);
    ASSERT_GE(accId, 0);
    ASSERT_TRUE(regState(accId, true, 10s));
    driver_->send({{"what", "subscribe"}, {"accId", accId},
                   {"target", "sip:list@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp"},
                   {"type", "presence"}, {"identifier", identifier}, {"expires", 600}});
    const auto sent = std::chrono::steady_clock::now();
    auto ended = driver_->waitFor("onStateChanged", [&identifier](const Json& e) {
      return e["identifier"] == identifier && (e["stateName"] == "TERMINATED" || e["stateName"] == "ERROR");
    }, 10s);
    EXPECT_TRUE(ended) << "the redirected subscription did not end";
    std::this_thread::sleep_until(sent + 5s);
    EXPECT_LE(subscribes.load(), 2) << "SUBSCRIBEs in 5 s";
    deleteAccount(accId);
  }
}

// A guard that stops belle-sip's refresher (here the 423 not followed)
// left it in place: liblinphone reported "failed", and the account's next
// "reregister" sent one REGISTER on the stopped refresher, which never
// scheduled a refresh (the registration lapsed, deaf to a lost
// connection). The next registration is one of its own and refreshes.
TEST_F(WrapperRegistrarStreamTest, AfterAGuardStoppedItsRefresherTheNextRegistrationRefreshes) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  std::atomic<int> registers{0};
  std::atomic<bool> honest{false};
  registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
    ++registers;
    if (!honest) return StandInRegistrar::answerTo(request, "423 Interval Too Brief", {"Min-Expires: 60"});
    return StandInRegistrar::answerTo(request, "200 OK", {"Contact: " + sipHeader(request, "Contact"), "Expires: 4"});
  });
  driver_->skipPending();
  const int accId = addAccount(registrar, "alice-stopped-refresher");
  ASSERT_GE(accId, 0);
  auto refused = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; }, 10s);
  ASSERT_TRUE(refused) << "no outcome of the REGISTER";
  ASSERT_EQ((*refused)["code"], 423) << refused->dump();
  honest = true;
  driver_->send({{"what", "reregister"}, {"accId", accId}});
  ASSERT_TRUE(regState(accId, true, 10s)) << "not registered again";
  const int registered = registers.load();
  // Due at 90 % of 4 s.
  EXPECT_TRUE(waitUntil([&] { return registers.load() > registered; }, 10s, 50ms)) << "the registration was never refreshed";
  deleteAccount(accId);
}

