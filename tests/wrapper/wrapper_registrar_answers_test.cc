// What a registrar answers the phone's requests, from a stand-in registrar
// (stand_in_registrar.h): the times of a registration as the stack reads
// them, answers it would retry or follow without pause, answers in
// datagrams to requests sent over TCP, a re-SUBSCRIBE answered before each
// close, and challenges the stack cannot answer.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "stand_in_registrar_fixture.h"

namespace {

using namespace wrapper_test;
using namespace std::chrono_literals;

class WrapperRegistrarAnswersTest : public StandInRegistrarTest {
 protected:
  // The registrar's 200 with an offer to an INVITE of the phone's.
  static std::string answeredWithOffer(const std::string& invite, const StandInRegistrar& registrar) {
    return StandInRegistrar::answerWithOffer(invite,
                                             "<sip:bob@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp>");
  }

  // A call placed through the registrar (which answers it with an offer)
  // and hung up; `round` names it in a failure. The child ends on a failure.
  void placeAndHangUp(int accId, const StandInRegistrar& registrar, const std::string& round) {
    driver_->send({{"what", "newCall"}, {"target", "sip:bob@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp"},
                   {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    const auto added = driver_->waitFor("callAdded");
    if (!added) fail(round + "not placed");
    const int callId = (*added)["callId"];
    auto inState = [this, callId](const char* state) {
      return driver_->waitFor("onCallState", [callId, state](const Json& e) {
        return e["callId"] == callId && e["stateText"] == state;
      }, 10s);
    };
    if (!inState("CONFIRMED")) fail(round + "not answered");
    driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    if (!inState("DISCONNCTD")) fail(round + "not ended");
  }

  // Waits until `count` is at least `least`, at most 10 s; false when not.
  static bool waitForCount(const std::function<int()>& count, int least) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (count() < least && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    return count() >= least;
  }

  // Calls placed through the registrar, answered with an offer, and hung
  // up; every BYE is challenged (also the one sent with credentials), with
  // `firstCSeq` each challenge written with the CSeq of the call's first
  // BYE (belle-sip matches an answer by branch and method alone). In a
  // process of its own: a crash ends it.
  [[noreturn]] void hangUpCallsWhoseByeIsChallenged(int calls, bool firstCSeq) {
    StandInRegistrar registrar;
    if (!registrar.ready()) fail("the registrar did not listen");
    std::atomic<int> byes{0};
    std::mutex mutex;
    std::map<std::string, std::string> firstByeCSeqs;  // by Call-ID
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("INVITE ", 0) == 0) return answeredWithOffer(request, registrar);
      if (request.rfind("BYE ", 0) == 0) {
        ++byes;
        std::string challenge = StandInRegistrar::answerTo(
            request, "401 Unauthorized",
            {"WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n-" + std::to_string(byes.load()) + "\", algorithm=MD5"});
        if (firstCSeq) {
          std::lock_guard lock(mutex);
          const std::string cseq = sipHeader(request, "CSeq");
          const std::string& first = firstByeCSeqs.try_emplace(sipHeader(request, "Call-ID"), cseq).first->second;
          challenge.replace(challenge.find("CSeq: " + cseq), 6 + cseq.size(), "CSeq: " + first);
        }
        return challenge;
      }
      if (request.rfind("ACK ", 0) == 0) return std::nullopt;
      return StandInRegistrar::usualAnswer(request);
    });
    const int accId = addAccount(registrar, "alice-bye-challenged");
    if (accId < 0) fail("no account");
    if (!regState(accId, true, 10s)) fail("not registered");
    for (int call = 0; call < calls; ++call) {
      const std::string round = "call " + std::to_string(call) + ": ";
      const int byesBefore = byes.load();
      placeAndHangUp(accId, registrar, round);
      // The BYE with credentials is challenged again.
      if (!waitForCount([&] { return byes.load(); }, byesBefore + 2)) fail(round + "no BYE with credentials");
      std::this_thread::sleep_for(2s);  // the answer to it handled, its transaction ended
    }
    leaveChild(0, "all calls ended");
  }

  // A call whose BYE is answered 200, then `calls` calls whose BYEs are
  // challenged twice, each time for another realm (a proxy's, then the
  // callee's); right behind the first challenge of each, `forged`
  // challenges to the first call's old BYE, each with a made-up Call-ID.
  // In a process of its own: a crash ends it.
  [[noreturn]] void hangUpAfterChallengesToAnOldBye(int calls, int forged) {
    StandInRegistrar registrar;
    if (!registrar.ready()) fail("the registrar did not listen");
    std::mutex mutex;
    std::string oldBye;                // the first call's BYE
    std::map<std::string, int> byes;  // by Call-ID
    std::string lastCall;             // the Call-ID of the last BYE
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("INVITE ", 0) == 0) return answeredWithOffer(request, registrar);
      if (request.rfind("ACK ", 0) == 0) return std::nullopt;
      if (request.rfind("BYE ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      std::lock_guard lock(mutex);
      lastCall = sipHeader(request, "Call-ID");
      const int sent = ++byes[lastCall];
      if (oldBye.empty()) {
        oldBye = request;
        return StandInRegistrar::answerTo(request, "200 OK");
      }
      // The stack answers a challenge of a realm it has not answered yet.
      std::string answers = StandInRegistrar::answerTo(
          request, "401 Unauthorized",
          {"WWW-Authenticate: Digest realm=\"pbx-" + std::to_string(sent) + "\", nonce=\"n-" + std::to_string(sent) +
           "\", algorithm=MD5"});
      if (sent == 1) {
        const std::string oldCallId = sipHeader(oldBye, "Call-ID");
        for (int k = 0; k < forged; ++k) {
          std::string answer = StandInRegistrar::answerTo(
              oldBye, "401 Unauthorized", {"WWW-Authenticate: Digest realm=\"old\", nonce=\"n\", algorithm=MD5"});
          answer.replace(answer.find("Call-ID: " + oldCallId), 9 + oldCallId.size(),
                         "Call-ID: forged-" + std::to_string(k));
          answers += answer;
        }
      }
      return answers;
    });
    auto byesOfLast = [&] {
      std::lock_guard lock(mutex);
      return byes[lastCall];
    };
    // What reaches liblinphone is not seen from outside here (it drops an
    // answer for a call already released, or ends the engine thread when
    // it comes quickly enough): the engine's log tells what it refused.
    const std::filesystem::path log = peersDir_->path() / "engine-old-bye.log";
    driver_->send({{"what", "logToFile"}, {"filePath", log.string()}});
    auto refusals = [&log] {
      std::ifstream in(log);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      int count = 0;
      for (std::size_t at = text.find("a second challenge to a BYE"); at != std::string::npos;
           at = text.find("a second challenge to a BYE", at + 1)) {
        ++count;
      }
      return count;
    };
    const int accId = addAccount(registrar, "alice-old-bye");
    if (accId < 0) fail("no account");
    if (!regState(accId, true, 10s)) fail("not registered");
    placeAndHangUp(accId, registrar, "the first call: ");
    for (int call = 1; call <= calls; ++call) {
      const std::string round = "call " + std::to_string(call) + ": ";
      placeAndHangUp(accId, registrar, round);
      if (!waitForCount(byesOfLast, 2)) fail(round + "no BYE with credentials");
      if (!waitForCount(refusals, call)) fail(round + "the second challenge was not refused");
      // Had it reached liblinphone, the BYE with credentials might have
      // gone again.
      std::this_thread::sleep_for(1s);
      if (byesOfLast() != 2) fail(round + std::to_string(byesOfLast()) + " BYEs");
    }
    leaveChild(0, "every second challenge refused");
  }
};

// belle-sip reads the times of a registration with atoi into an int and
// turns them into milliseconds in an int (the refresh at 90 %: x 900, a
// retry x 1000): "+2147483648" came out negative, Expires 2^30 (x 900 wraps
// to 0) and 4,772,186 (104 ms) refreshed at once, 5,000 to 6,000 REGISTERs
// in 5 s (47 for 4,772,186); the largest int registered only because its
// refresh wrapped to a negative delay read as 49.7 days. Each time is read
// as SIP writes it and handed to the stack written anew: a sign makes it none (the 200 ends the REGISTER
// with 502, the account tries again by its policy), a long one is
// shortened to 2,147,483 s (the stack reads that, and registers once), a
// Min-Expires beyond it cannot be met (502). 2^31 and 2^32 + 1, refused
// with 502 before, are shortened too. A 503's "Retry-After: 0" made the
// refresher send again at once, 44 REGISTERs in 0.2 s: the wait is
// lengthened to 10 s. A redirect of the registration, and bytes behind a
// 200 that end the stream, made it register again at once too (rows below).
TEST_F(WrapperRegistrarAnswersTest, WhatARegistrarAnswersNeverMakesTheStackRegisterWithoutPause) {
  constexpr int kShortened = 2147483;
  const struct {
    const char* name;
    // The answer to each REGISTER ("CONTACT" stands for the phone's own).
    std::string status;
    std::vector<std::string> lines;
    int code;          // of the first outcome reported
    int stackExpires;  // our binding's expiry as the stack read the 200, -1: not looked at
    std::string after = "";  // bytes written right behind the answer
    int mostRegisters = 0;   // in 5 s; 0: one for a 200, else two
    bool tabInCSeq = false;  // "CSeq: 20<TAB>REGISTER", as SIP allows
    // Another answer written between the answer and `after`: its status,
    // and the method its CSeq names ("": the REGISTER's).
    std::string between = "";
    std::string betweenMethod = "";
  } cases[] = {
      {"contact_expires_with_a_sign", "200 OK", {"Contact: CONTACT;expires=+2147483648", "Expires: 3600"}, 502, -1},
      {"expires_of_2_30", "200 OK", {"Contact: CONTACT", "Expires: 1073741824"}, 200, kShortened},
      {"expires_of_4772186", "200 OK", {"Contact: CONTACT", "Expires: 4772186"}, 200, kShortened},
      {"expires_of_2_31", "200 OK", {"Contact: CONTACT", "Expires: 2147483648"}, 200, kShortened},
      {"contact_expires_of_2_32_and_1", "200 OK", {"Contact: CONTACT;expires=4294967297", "Expires: 3600"}, 200,
       kShortened},
      {"the_largest_int", "200 OK", {"Contact: CONTACT;expires=2147483647", "Expires: 2147483647"}, 200, kShortened},
      {"min_expires_beyond", "423 Interval Too Brief", {"Min-Expires: 3000000"}, 502, -1},
      // A retry at once sent dozens of REGISTERs in a fifth of a second.
      {"retry_after_zero", "503 Service Unavailable", {"Retry-After: 0"}, 503, -1},
      // By its compact name as belle-sip reads it: thousands in 5 s before.
      {"compact_retry_after_zero", "503 Service Unavailable", {"r: 0"}, 503, -1},
      // belle-sip followed a redirect to the registrar itself at once,
      // 12,000-16,000 REGISTERs in 15 s; the account registers only where
      // it is set to.
      {"redirect_to_itself", "302 Moved Temporarily", {"Contact: REGISTRAR"}, 502, -1},
      {"redirect_elsewhere", "301 Moved Permanently", {"Contact: <sip:127.0.0.1:9;transport=tcp>"}, 502, -1},
      // belle-sip registered again within 10 s after a 491, telling no
      // one: the account stayed "in progress" for good.
      {"request_pending", "491 Request Pending", {}, 502, -1},
      // A 404, 480 or 500 with a Retry-After: belle-sip waited that long,
      // telling no one (the account "in progress" for an hour).
      {"not_found_retry_after_an_hour", "404 Not Found", {"Retry-After: 3600"}, 404, -1},
      {"server_error_compact_retry_after", "500 Server Internal Error", {"r: 60"}, 500, -1},
      // A challenge without a realm ended the program (liblinphone made a
      // text of its null realm): the answer is refused.
      {"a_challenge_without_a_realm", "401 Unauthorized", {"WWW-Authenticate: Digthorized"}, 502, -1},
      {"a_second_challenge_without_a_realm", "401 Unauthorized",
       {"WWW-Authenticate: Digest realm=\"elsewhere\", nonce=\"n\"", "WWW-Authenticate: Digthorized"}, 502, -1},
      // A realm belle-sip cannot read: a strcmp of its null ended the
      // program.
      {"a_realm_the_stack_cannot_read", "401 Unauthorized",
       {"WWW-Authenticate: Digest realm=pathnd-in\", nonce=\"abc\", algorithm?MD5, qop=\"auth\""}, 502, -1},
      // A tab between the CSeq's number and method hid what the answer
      // ended from a look for a space: 6,000 REGISTERs in 5 s.
      {"redirect_with_a_tab_in_its_cseq", "302 Moved Temporarily", {"Contact: REGISTRAR"}, 502, -1, "", 0, true},
      // The 200 comes whole, the bytes behind it end the stream: the stack
      // took the registration and then lost its connection, and registered
      // again at once, dozens of times in a fifth of a second. Held back as
      // a registrar that closes right after each registration.
      {"junk_behind_the_200", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, 200, -1, "junk\r\n\r\n",
       3},  // held back at the third drop in a row
      {"junk_behind_a_200_with_a_tab_in_its_cseq", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, 200, -1,
       "junk\r\n\r\n", 3, true},
      // A request of the registrar between: 2,000 REGISTERs in 5 s.
      {"an_options_then_junk_behind_the_200", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, 200, -1,
       "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-between\r\n"
       "From: <sip:registrar@127.0.0.1>;tag=between\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: between\r\n"
       "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\njunk\r\n\r\n",
       3},
      // Answers to nothing the phone asked between: a 100 to the REGISTER
      // already answered, a 200 to an OPTIONS it never sent (2,000-2,400
      // REGISTERs in 5 s).
      {"a_100_then_junk_behind_the_200", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, 200, -1, "junk\r\n\r\n", 3,
       false, "100 Trying"},
      {"a_stray_answer_then_junk_behind_the_200", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, 200, -1,
       "junk\r\n\r\n", 3, false, "200 OK", "OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> registers{0};  // before the registrar, whose thread counts them
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      ++registers;
      std::vector<std::string> lines = withOwnContact(c.lines, request);
      for (std::string& line : lines) {
        if (const std::size_t at = line.find("REGISTRAR"); at != std::string::npos) {
          line.replace(at, 9, "<sip:127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp>");
        }
      }
      std::string answer = StandInRegistrar::answerTo(request, c.status, lines);
      if (c.tabInCSeq) {
        const std::size_t method = answer.find(" REGISTER\r\n", answer.find("\r\nCSeq: "));
        if (method != std::string::npos) answer[method] = '\t';
      }
      if (!c.between.empty()) {
        std::string other = StandInRegistrar::answerTo(request, c.between, {});
        if (!c.betweenMethod.empty()) {
          const std::size_t method = other.find(" REGISTER\r\n", other.find("\r\nCSeq: "));
          if (method != std::string::npos) other.replace(method + 1, 8, c.betweenMethod);
        }
        answer += other;
      }
      return answer + c.after;
    });
    driver_->skipPending();
    const int accId = addAccount(registrar, std::string("alice-") + c.name);
    auto outcome = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId; }, 10s);
    ASSERT_TRUE(outcome) << "no outcome of the REGISTER";
    EXPECT_EQ((*outcome)["code"], c.code) << outcome->dump();
    const auto firstRegister = std::chrono::steady_clock::now();
    if (c.stackExpires >= 0) {
      // The 200 as the stack read it: our binding's expiry, shortened.
      std::string seen = headerValue((*outcome)["message"], "Contact");
      const std::size_t parameter = seen.find(";expires=");
      seen = parameter != std::string::npos ? seen.substr(parameter + 9) : headerValue((*outcome)["message"], "Expires");
      EXPECT_EQ(seen.substr(0, seen.find_first_not_of("0123456789")), std::to_string(c.stackExpires)) << outcome->dump();
    }
    std::this_thread::sleep_until(firstRegister + 5s);
    EXPECT_LE(registers.load(), c.mostRegisters > 0 ? c.mostRegisters : c.code == 200 ? 1 : 2) << "REGISTERs in 5 s";
    deleteAccount(accId);
  }
}

// The phone listens on UDP also for an account over TCP, and belle-sip
// matched an answer to the REGISTER sent on the TCP connection by its
// branch and method alone: a 200 in a datagram from anyone made the
// account registered, though the registrar never answered (and with the
// connection closed right after, dozens of REGISTERs in a second), also
// with its top Via written over UDP; an answer refused there would have
// ended the REGISTER with its stand-in's 502. An answer in a datagram ends
// only a request the phone sent in one.
TEST_F(WrapperRegistrarAnswersTest, AnAnswerOverUdpEndsNoRequestSentOverTcp) {
  const struct {
    const char* name;
    std::string status;
    std::vector<std::string> lines;  // "CONTACT" stands for the phone's own
    bool viaOverUdp;
  } cases[] = {
      {"as_the_phone_wrote_it", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, false},
      {"its_via_written_over_udp", "200 OK", {"Contact: CONTACT", "Expires: 3600"}, true},
      {"refused_by_the_phone", "401 Unauthorized", {"WWW-Authenticate: Digthorized"}, true},
  };
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the registrar, whose thread uses them.
    RawSipSocket host(RawSipSocket::Transport::Udp, enginePort);
    ASSERT_TRUE(host.connected());
    std::atomic<int> registers{0};
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      ++registers;
      std::string answer = StandInRegistrar::answerTo(request, c.status, withOwnContact(c.lines, request));
      if (const std::size_t via = answer.find("\r\nVia: SIP/2.0/TCP "); c.viaOverUdp && via != std::string::npos) {
        answer.replace(via + 15, 3, "UDP");
      }
      host.send(answer);
      return std::nullopt;  // the registrar itself never answers
    });
    driver_->skipPending();
    const int accId = addAccount(registrar, std::string("alice-over-udp-") + c.name);
    ASSERT_GE(accId, 0);
    const auto outcome =
        driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId && e["code"] >= 200; }, 5s);
    EXPECT_FALSE(outcome) << "a datagram ended the REGISTER: " << outcome->dump();
    EXPECT_LE(registers.load(), 1) << "REGISTERs in 5 s";
    deleteAccount(accId);
  }
}

// belle-sip's refreshers retry at once when their connection is lost, so
// on each new connection the phone writes the REGISTER and a re-SUBSCRIBE
// together. A registrar that answered both and then ended the stream,
// again and again, went round the guard of registrars that close after
// each registration (the SUBSCRIBE's 200 read as an answer after the
// registration): 160 REGISTERs, SUBSCRIBEs and connections in 5 s.
TEST_F(WrapperRegistrarAnswersTest, AnAnswerToARequestWrittenBeforeTheRegistrationHidesNoClose) {
  // Before the registrar, whose thread uses them.
  std::string list;
  auto subscribed = [&list](const std::string& request) {
    return StandInRegistrar::answerTo(request, "200 OK", {"Contact: " + list, "Expires: 600"});
  };
  std::mutex mutex;
  std::string heldRegister, heldSubscribe;
  std::atomic<bool> rounds{false};
  std::atomic<int> registers{0};
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  list = "<sip:list@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp>";
  registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
    const bool isRegister = request.rfind("REGISTER ", 0) == 0;
    const bool isSubscribe = request.rfind("SUBSCRIBE ", 0) == 0;
    if (!rounds) return isSubscribe ? subscribed(request) : StandInRegistrar::usualAnswer(request);
    if (!isRegister && !isSubscribe) return StandInRegistrar::usualAnswer(request);
    if (isRegister) ++registers;
    std::lock_guard lock(mutex);
    (isRegister ? heldRegister : heldSubscribe) = request;
    if (heldRegister.empty() || heldSubscribe.empty()) return std::nullopt;
    // The 200 to the REGISTER, the SUBSCRIBE's right behind it, then bytes
    // that end the stream (the stack reads the end as a close).
    std::string both = *StandInRegistrar::usualAnswer(heldRegister) + subscribed(heldSubscribe) + "junk\r\n\r\n";
    heldRegister.clear();
    heldSubscribe.clear();
    return both;
  });
  driver_->skipPending();
  const int accId = addAccount(registrar, "alice-resubscribed");
  ASSERT_GE(accId, 0);
  ASSERT_TRUE(regState(accId, true, 10s));
  driver_->send({{"what", "subscribe"}, {"accId", accId},
                 {"target", "sip:list@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp"},
                 {"type", "dialog"}, {"identifier", "list#dialog"}, {"expires", 600}});
  ASSERT_TRUE(driver_->waitFor("onStateChanged", [](const Json& e) {
    return e["identifier"] == "list#dialog" && e["stateName"] == "ACCEPTED";
  }, 10s)) << "not subscribed";
  rounds = true;
  registrar.closeAll();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(start + 5s);
  EXPECT_LE(registers.load(), 3) << "REGISTERs in 5 s";
  deleteAccount(accId);
}

// A 401 or 407 without a challenge the stack can answer (none at all, or
// only of an algorithm belle-sip lacks) left the request waiting for
// credentials for good, told to no one: the account "in progress", the
// call calling, the subscription sent. It ends the request as a failure.
TEST_F(WrapperRegistrarAnswersTest, AChallengeThePhoneCannotAnswerEndsTheRequest) {
  const struct {
    const char* name;
    std::string status;
    std::vector<std::string> lines;
  } answers[] = {
      {"no_challenge", "401 Unauthorized", {}},
      {"an_algorithm_the_stack_lacks", "401 Unauthorized",
       {"WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", algorithm=SHA-512-256"}},
      {"a_proxy_challenge_of_an_algorithm_the_stack_lacks", "407 Proxy Authentication Required",
       {"Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", algorithm=MD5-sess"}},
  };
  for (const std::string method : {"REGISTER", "INVITE", "SUBSCRIBE"}) {
    for (const auto& a : answers) {
      SCOPED_TRACE(method + " " + a.name);
      StandInRegistrar registrar;
      ASSERT_TRUE(registrar.ready());
      registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
        if (request.rfind(method + " ", 0) != 0) return StandInRegistrar::usualAnswer(request);
        return StandInRegistrar::answerTo(request, a.status, a.lines);
      });
      driver_->skipPending();
      const int accId = addAccount(registrar, "alice-" + method + "-" + a.name);
      ASSERT_GE(accId, 0);
      const std::string target = "sip:bob@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp";
      std::optional<Json> ended;
      if (method == "REGISTER") {
        ended = driver_->waitFor("onRegState", [accId](const Json& e) { return e["accId"] == accId && e["code"] >= 300; }, 10s);
      } else {
        ASSERT_TRUE(regState(accId, true, 10s));
        if (method == "INVITE") {
          driver_->send({{"what", "newCall"}, {"target", target}, {"hidden", false}, {"accId", accId},
                         {"headers", Json::object()}});
          const auto added = driver_->waitFor("callAdded");
          ASSERT_TRUE(added);
          const int callId = (*added)["callId"];
          ended = driver_->waitFor("onCallState", [callId](const Json& e) {
            return e["callId"] == callId && e["stateText"] == "DISCONNCTD";
          }, 10s);
        } else {
          const std::string identifier = std::string("bob#") + a.name;
          driver_->send({{"what", "subscribe"}, {"accId", accId}, {"target", target}, {"type", "dialog"},
                         {"identifier", identifier}, {"expires", 600}});
          ended = driver_->waitFor("onStateChanged", [&identifier](const Json& e) {
            return e["identifier"] == identifier && e["stateName"] == "TERMINATED";
          }, 10s);
        }
      }
      EXPECT_TRUE(ended) << "the " << method << " did not end";
      deleteAccount(accId);
    }
  }
}

// belle-sip answers the first challenge of a realm, and none of an
// algorithm it lacks: a registrar that offered the strongest first (as RFC
// 8760 has it) got no credentials at all. Those it cannot answer are left
// out, and the one it can is answered.
TEST_F(WrapperRegistrarAnswersTest, ChallengesOfferedStrongestFirstAreAnswered) {
  const struct {
    const char* name;
    std::vector<std::string> algorithms;
    std::string answered;
  } cases[] = {
      {"sha512_sha256_md5", {"SHA-512-256", "SHA-256", "MD5"}, "SHA-256"},
      {"sha512_md5", {"SHA-512-256", "MD5"}, "MD5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;  // before the registrar, whose thread uses them
    std::string credentials;
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
      const std::string authorization = sipHeader(request, "Authorization");
      if (!authorization.empty()) {
        std::lock_guard lock(mutex);
        credentials = authorization;
        return StandInRegistrar::usualAnswer(request);
      }
      std::vector<std::string> lines;
      for (const std::string& algorithm : c.algorithms) {
        lines.push_back("WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n-" + algorithm +
                        "\", algorithm=" + algorithm + ", qop=\"auth\"");
      }
      return StandInRegistrar::answerTo(request, "401 Unauthorized", lines);
    });
    driver_->skipPending();
    const int accId = addAccount(registrar, std::string("alice-") + c.name);
    ASSERT_GE(accId, 0);
    EXPECT_TRUE(regState(accId, true, 10s)) << "not registered";
    std::lock_guard lock(mutex);
    EXPECT_NE(credentials.find("algorithm=" + c.answered), std::string::npos) << credentials;
    deleteAccount(accId);
  }
}

// A BYE the far end challenged again after the phone sent it with
// credentials ended the engine thread: liblinphone freed the operation of
// the BYE twice (SIGSEGV in 30 of 44 such calls). The second challenge is
// refused, and the call ends as with any failed BYE; also when it is
// written with the first BYE's CSeq number (a look at the number let it
// through, 7 of 21 crashed).
TEST_F(WrapperRegistrarAnswersTest, ACallWhoseByeIsChallengedTwiceEndsWithoutACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool firstCSeq : {false, true}) {
    SCOPED_TRACE(firstCSeq ? "each challenge with the first BYE's CSeq" : "each challenge with its BYE's CSeq");
    EXPECT_EXIT(hangUpCallsWhoseByeIsChallenged(8, firstCSeq), ::testing::ExitedWithCode(0), "all calls ended");
  }
}

// The guard knew a call by the Call-ID an answer names: a far end that
// answered an old, finished BYE 256 times, each with a made-up Call-ID,
// pushed the call out of it, and the call's second challenge reached
// liblinphone (the phone sent its BYE with credentials again; when the
// challenge comes at once, the engine thread ends). It matches answers as
// the stack does, by the branch of each BYE the phone wrote: each second
// challenge is refused (none was before).
TEST_F(WrapperRegistrarAnswersTest, ChallengesWithMadeUpCallIdsDoNotLetASecondChallengeThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(hangUpAfterChallengesToAnOldBye(4, 256), ::testing::ExitedWithCode(0), "every second challenge refused");
}

// A proxy challenges the phone's BYE (407), then the callee challenges the
// BYE with the proxy's credentials (401): that second challenge is refused
// (liblinphone freed the BYE's operation twice), so the callee never got a
// BYE it took. The call shows ended at the hang-up; once the BYE failed
// its end is told again with the failure, which the application shows as a
// hang-up not confirmed. A BYE the proxy lets through after its challenge
// tells nothing more.
TEST_F(WrapperRegistrarAnswersTest, AHangUpChallengedByTwoPartiesIsToldNotConfirmed) {
  const struct {
    const char* name;
    bool calleeChallenges;
  } rows[] = {
      {"proxy_then_callee", true},
      {"proxy_only", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StandInRegistrar registrar;
    ASSERT_TRUE(registrar.ready());
    const std::string bob = "<sip:bob@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp>";
    const bool calleeChallenges = row.calleeChallenges;
    registrar.setRule([bob, calleeChallenges](const std::string& request) -> std::optional<std::string> {
      if (request.rfind("INVITE ", 0) == 0) return StandInRegistrar::answerWithOffer(request, bob);
      if (request.rfind("BYE ", 0) == 0) {
        if (sipHeader(request, "Proxy-Authorization").empty()) {
          return StandInRegistrar::answerTo(request, "407 Proxy Authentication Required",
                                            {"Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"p1\", algorithm=MD5"});
        }
        if (calleeChallenges) {
          return StandInRegistrar::answerTo(request, "401 Unauthorized",
                                            {"WWW-Authenticate: Digest realm=\"callee\", nonce=\"c1\", algorithm=MD5"});
        }
        return StandInRegistrar::answerTo(request, "200 OK");
      }
      if (request.rfind("ACK ", 0) == 0) return std::nullopt;
      return StandInRegistrar::usualAnswer(request);
    });
    driver_->skipPending();
    const int accId = registeredAccount(registrar, std::string("alice-bye-") + row.name);
    ASSERT_GE(accId, 0);
    driver_->send({{"what", "newCall"}, {"target", "sip:bob@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp"},
                   {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    const auto added = driver_->waitFor("callAdded");
    ASSERT_TRUE(added);
    const int callId = (*added)["callId"];
    const auto ended = [callId](const Json& e) { return e["callId"] == callId && e["stateText"] == "DISCONNCTD"; };
    ASSERT_TRUE(driver_->waitFor("onCallState", [callId](const Json& e) {
      return e["callId"] == callId && e["stateText"] == "CONFIRMED";
    }, 10s));
    driver_->send({{"what", "hangupCall"}, {"callId", callId}, {"code", 0}});
    const auto shown = driver_->waitFor("onCallState", ended, 10s);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["lastStatus"]["code"], 200);
    const auto again = driver_->waitFor("onCallState", ended, row.calleeChallenges ? 10s : 3s);
    if (row.calleeChallenges) {
      ASSERT_TRUE(again) << "the failed hang-up was not told";
      EXPECT_EQ((*again)["lastStatus"]["code"], 502) << again->dump();
    } else {
      EXPECT_FALSE(again) << again->dump();
    }
    deleteAccount(accId);
  }
}

// A failed BYE is told of the call the phone sent it in: the failure was
// filed under the Call-ID its answer named, so a 500 to one call's BYE
// naming another call's Call-ID was told as the other call's hang-up not
// confirmed, and the call whose BYE failed told nothing (1 of 1).
TEST_F(WrapperRegistrarAnswersTest, AFailedByeIsToldOfItsOwnCallWhateverCallIdItsAnswerNames) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(registrar.port()) + ";transport=tcp";
  std::mutex mutex;
  std::string namedCallId;  // the Call-ID the next BYE's answer names, with a 500
  registrar.setRule([&](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("INVITE ", 0) == 0) return answeredWithOffer(request, registrar);
    if (request.rfind("ACK ", 0) == 0) return std::nullopt;
    if (request.rfind("BYE ", 0) != 0) return StandInRegistrar::usualAnswer(request);
    std::lock_guard lock(mutex);
    if (namedCallId.empty()) return StandInRegistrar::answerTo(request, "200 OK");
    std::string failed = StandInRegistrar::answerTo(request, "500 Server Error");
    const std::string own = sipHeader(request, "Call-ID");
    failed.replace(failed.find("Call-ID: " + own), 9 + own.size(), "Call-ID: " + namedCallId);
    namedCallId.clear();
    return failed;
  });
  const int accId = registeredAccount(registrar, "alice-bye-other-call");
  ASSERT_GE(accId, 0);
  auto place = [&] {
    driver_->send({{"what", "newCall"}, {"target", target}, {"hidden", false}, {"accId", accId}, {"headers", Json::object()}});
    const auto added = driver_->waitFor("callAdded");
    const int call = added ? (*added)["callId"].get<int>() : -1;
    EXPECT_TRUE(driver_->waitFor("onCallState", [call](const Json& e) {
      return e["callId"] == call && e["stateText"] == "CONFIRMED";
    }, 10s));
    return call;
  };
  const int failing = place();
  const int other = place();
  ASSERT_GE(failing, 0);
  ASSERT_GE(other, 0);
  std::vector<std::string> invited;
  for (const auto& m : registrar.received()) {
    // The first call's hold when the second was placed is no new call.
    const bool newCall = sipHeader(m.text, "To").find(";tag=") == std::string::npos;
    if (m.text.rfind("INVITE ", 0) == 0 && newCall) invited.push_back(sipHeader(m.text, "Call-ID"));
  }
  ASSERT_EQ(invited.size(), 2u);
  {
    std::lock_guard lock(mutex);
    namedCallId = invited.back();
  }
  const auto endedOf = [](int call) {
    return [call](const Json& e) { return e["callId"] == call && e["stateText"] == "DISCONNCTD"; };
  };
  driver_->send({{"what", "hangupCall"}, {"callId", failing}, {"code", 0}});
  ASSERT_TRUE(driver_->waitFor("onCallState", endedOf(failing), 10s));
  const auto told = driver_->waitFor("onCallState", endedOf(failing), 10s);
  ASSERT_TRUE(told) << "the failed hang-up was not told";
  EXPECT_EQ((*told)["lastStatus"]["code"], 500) << told->dump();
  driver_->send({{"what", "hangupCall"}, {"callId", other}, {"code", 0}});
  const auto shown = driver_->waitFor("onCallState", endedOf(other), 10s);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["lastStatus"]["code"], 200);
  const auto again = driver_->waitFor("onCallState", endedOf(other), 3s);
  EXPECT_FALSE(again) << "the other call's hang-up was told failed: " << again->dump();
  deleteAccount(accId);
}

}  // namespace
