// What a registrar writes on the engine's TCP connection, from a stand-in
// registrar (stand_in_registrar.h): a head with folded lines and a line
// without a colon, then a close, many times over (the stack crashed on it);
// answers to our REGISTER beyond the limits (a 10,000-character nonce, 500
// bindings), which must end the REGISTER with a failure at once; over TLS,
// messages the stream gate refuses, with requests hidden in their bodies; a
// typing notice of 50,000 attributes on one tag, refused without a stall.
#include <atomic>

#include "engine_fixture.h"
#include "raw_sip.h"
#include "https_test_server.h"
#include "stand_in_registrar.h"
#include "stream_refusals.h"
#include "worker_test_util.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

class WrapperRegistrarStreamTest : public WrapperEngineTest {
 protected:
  // Over TLS, the registrar's certificate is of the CA in `trusted`.
  int addAccount(const StandInRegistrar& registrar, const std::string& user, const std::string& trusted = "") {
    Json request = registerRequest(user, Kamailio::kPassword);
    request["regUri"] = "sip:" + user + (trusted.empty() ? "@127.0.0.1:" : "@localhost:") +
                        std::to_string(registrar.port()) + (trusted.empty() ? ";transport=TCP" : ";transport=TLS");
    if (!trusted.empty()) {
      request["id"] = "sip:" + user + "@localhost";
      request["secure"] = true;
      request["certificatePath"] = trusted;
    }
    driver_->send(request);
    auto added = driver_->waitFor("accountAdded");
    return added && (*added)["status"] == 0 ? (*added)["accId"].get<int>() : -1;
  }
  // The status the phone answered the request with, 0 while none came.
  static int answerTo(const StandInRegistrar& registrar, const std::string& callId) {
    for (const auto& m : registrar.received()) {
      if (m.text.rfind("SIP/2.0 ", 0) == 0 && sipHeader(m.text, "Call-ID") == callId) return std::atoi(m.text.c_str() + 8);
    }
    return 0;
  }
  std::optional<Json> regState(int accId, bool success, std::chrono::milliseconds wait) {
    return driver_->waitFor(
        "onRegState",
        [accId, success](const Json& e) { return e["accId"] == accId && (e["code"] == 200) == success && e["code"] >= 200; },
        wait);
  }

  // The death test's child ran the suite's set-up for itself: its kamailio
  // and folder go with it.
  [[noreturn]] static void leaveChild(int code) {
    std::fflush(nullptr);
    delete kamailio_;
    kamailio_ = nullptr;
    delete peersDir_;
    peersDir_ = nullptr;
    std::_Exit(code);
  }
  [[noreturn]] static void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    leaveChild(1);
  }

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
      // The stack registers again on a new connection by itself; should it
      // report a failure, the account would ask it to.
      const auto state = driver_->waitFor("onRegState", [accId](const Json& e) {
        return e["accId"] == accId && e["code"] >= 200;
      }, 10s);
      if (!state) fail("round " + std::to_string(round) + ": nothing reported after the close");
      if ((*state)["code"] != 200) {
        driver_->send({{"what", "reregister"}, {"accId", accId}});
        if (!regState(accId, true, 10s)) fail("round " + std::to_string(round) + ": not registered again");
      }
      if (registrar.connections() <= connection) fail("round " + std::to_string(round) + ": no new connection");
    }
    std::fprintf(stderr, "all rounds done\n");
    leaveChild(0);
  }
};

TEST_F(WrapperRegistrarStreamTest, AMalformedHeadThenACloseNeverCrashesTheEngine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(closeAfterMalformedHeads(30), ::testing::ExitedWithCode(0), "all rounds done");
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

// belle-sip reads the expiry of a registration into an int: 2^31 came out
// negative and the REGISTER refresher sent again at once, 5,462 REGISTERs
// in 5 s; 2^32 + 1 came out as one second. An answer with a number beyond
// that range ends the REGISTER with 502 at once, and the account tries
// again by its policy; the largest in range registers.
TEST_F(WrapperRegistrarStreamTest, AnAnswerWithANumberBeyondTheStacksRangeEndsTheRegister) {
  const struct {
    const char* name;
    std::string expires;  // the Expires header's value
    std::string contactExpires;
    bool registers;
  } cases[] = {
      {"expires_of_2_31", "2147483648", "3600", false},
      {"contact_expires_of_2_32_and_1", "3600", "4294967297", false},
      {"the_largest_in_range", "2147483647", "2147483647", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    std::atomic<int> registers{0};
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      ++registers;
      return StandInRegistrar::answerTo(request, "200 OK",
                                        {"Contact: " + sipHeader(request, "Contact") + ";expires=" + c.contactExpires,
                                         "Expires: " + c.expires});
    });
    driver_->skipPending();
    const int accId = addAccount(registrar, std::string("alice-") + c.name);
    auto outcome = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; }, 10s);
    ASSERT_TRUE(outcome) << "no outcome of the REGISTER";
    EXPECT_EQ((*outcome)["code"], c.registers ? 200 : 502) << outcome->dump();
    std::this_thread::sleep_for(3s);
    EXPECT_LE(registers.load(), 2) << "REGISTERs in 3 s";
    driver_->send({{"what", "deleteAccount"}, {"accId", accId}});
    ASSERT_TRUE(driver_->waitFor("accountDeleted"));
  }
}

}  // namespace
