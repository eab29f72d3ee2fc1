// The account with the real engine library on the loader's path, against
// kamailio on 127.0.0.1. The domain is a PBX domain of a test proxy domain
// (SOFTPHONE_MAKER_PROXY_DOMAIN) that the engine resolves to 127.0.0.1
// through a hosts file of its own (SOFTPHONE_SIP_HOSTS_FILE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine_account_test.h"
#include "engine_fixture.h"
#include "maker_domain_peers.h"
#include "logging/logger.h"
#include "pj/isolated/account.h"
#include "pj/isolated/endpoint.h"
#include "pj/messages/port_message.h"
#include "raw_sip.h"
#include "registrar_traffic.h"
#include "runtime/ports.h"
#include "stand_in_registrar.h"
#include "test_front.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using wrapper_test::answer;
using wrapper_test::ereg;

constexpr const char* kDomain = MakerDomainPeers::kDomain;

class AccountEngineTest : public EngineAccountTest {
 protected:
  static void SetUpTestSuite() { peers_ = new MakerDomainPeers(); }
  static void TearDownTestSuite() { delete peers_; }

  void SetUp() override {
    ASSERT_TRUE(peers_->kamailio.ready());
    startAccount(
        [this] {
          logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
            std::lock_guard lock(mutex);
            records.push_back(r);
          });
        },
        [this] {
          account->registerCallback({this}, [this](const std::vector<pj::AccountEvent>& list) {
            std::lock_guard lock(mutex);
            for (const auto& e : list) events.emplace_back(e, rt::now());
          });
        });
  }
  void TearDown() override {
    stopAccount([] { logging::setWorkerRecordSink({}); });
  }

  Identity identityOf(const std::string& user) {
    return identityAt(user, peers_->kamailio.port(), 1);
  }
  bool registerAs(const std::string& user) {
    front.identity = identityOf(user);
    bool started = awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); });
    return started && waitUntil([this] { return registered(); }, 15s);
  }
  std::vector<std::pair<pj::AccountEvent, rt::TimePoint>> failures() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<pj::AccountEvent, rt::TimePoint>> out;
    for (const auto& e : events) {
      if (e.first.change == pj::AccountChange::failure) out.push_back(e);
    }
    return out;
  }
  bool logged(logging::Level level, const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& r : records) {
      if (r.level == level && r.message == text) return true;
    }
    return false;
  }
  std::vector<Json> toCallControl() {
    return runOn(*worker, [this] { return front.toCC; });
  }

  static inline MakerDomainPeers* peers_ = nullptr;
  std::mutex mutex;
  std::vector<std::pair<pj::AccountEvent, rt::TimePoint>> events;
  std::vector<logging::LogRecord> records;
};

}  // namespace

TEST_F(AccountEngineTest, RegistersAtTheTestDomainAndRecognisesThePbx) {
  ASSERT_TRUE(registerAs("alice31"));
  runOn(*worker, [this] {
    EXPECT_TRUE(account->isAtBastrion());
    EXPECT_EQ(account->pbxVersion().major, 2);
    EXPECT_EQ(account->pbxVersion().minor, 6);
    EXPECT_EQ(account->pbxVersion().patch, 1);
    EXPECT_EQ(account->getLastRegStatus().code, 200);
  });
}

TEST_F(AccountEngineTest, RefusedUserFailsAndRetriesAfterThePolicyDelay) {
  front.identity = identityOf("blocked");
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([this] { return failures().size() >= 2; }, 20s));
  auto seen = failures();
  EXPECT_EQ(std::get<std::string>(seen[0].first.value), "got sip response 403");
  EXPECT_EQ(std::get<std::string>(seen[1].first.value), "got sip response 403");
  // One second of policy delay, then the engine's account is made again.
  EXPECT_GE(seen[1].second - seen[0].second, 1s);
}

// The peer's answer reaches call control as it was: a refusal keeps its
// code and reason phrase.
TEST_F(AccountEngineTest, MessageToAPeerReportsThePeersAnswer) {
  struct Case {
    const char* user;
    const char* answer;
    int status;
    const char* reason;
  };
  for (const Case& c : {Case{"alice32", "200 OK", 200, "OK"}, Case{"alice33", "404 Not Here", 404, "Not Here"}}) {
    SCOPED_TRACE(c.answer);
    ASSERT_TRUE(registerAs(c.user));
    const std::string uas = "<?xml version=\"1.0\"?><scenario name=\"msg\">\n<recv request=\"MESSAGE\">" +
                            ereg("text", "hello peer") + "</recv>\n" + answer(c.answer) +
                            "<Reference variables=\"text\"/></scenario>\n";
    auto receiver = startSipp(peers_->dir.path(), std::string("account_message_") + c.user, uas,
                              peers_->kamailio.messagePort());
    MessageData message(pj::SipUri(std::string("sip:msg@") + kDomain));
    message.text = "hello peer";
    runOn(*worker, [this, message] { account->sendMessage(message); });
    ASSERT_TRUE(waitUntil([this] {
      for (const auto& m : toCallControl()) {
        if (m["what"] == "sendMessage") return true;
      }
      return false;
    }, 15s));
    Json result;
    for (const auto& m : toCallControl()) {
      if (m["what"] == "sendMessage") result = m;
    }
    EXPECT_EQ(result["status"], c.status) << result.dump();
    EXPECT_EQ(result["reason"], c.reason) << result.dump();
    EXPECT_EQ(result["pendingMessage"]["text"], "hello peer");
    EXPECT_EQ(receiver->wait(10s), 0);
    runOn(*worker, [this] { front.toCC.clear(); });
  }
}

// After each registration the account asks the resource-list server with
// OPTIONS; a server that names recipient-list-subscribe in its answer gets
// the contacts' subscriptions as lists.
TEST_F(AccountEngineTest, TheResourceListServersAnswerDecidesListSubscriptions) {
  ASSERT_TRUE(registerAs("rlsalice"));
  EXPECT_TRUE(waitUntil([this] { return runOn(*worker, [this] { return account->rlsSupported(); }); }, 10s))
      << "the OPTIONS answer did not reach the account";
}

// A registrar that refuses the OPTIONS to the resource-list server (404 from
// a PBX that does not know the user, 478 from one that cannot resolve it,
// 503) says only that no resource lists are offered: the registration is
// neither ended nor repeated, and the account keeps single subscriptions.
TEST_F(AccountEngineTest, ARefusedResourceListOptionsLeavesTheRegistrationAlone) {
  for (const char* code : {"404", "478", "503"}) {
    const std::string user = std::string("optno") + code + "alice";
    SCOPED_TRACE(user);
    {
      std::lock_guard lock(mutex);
      events.clear();
    }
    ASSERT_TRUE(registerAs(user));
    ASSERT_TRUE(waitUntil([&] { return seenAtRegistrar(peers_->kamailio, "OPTIONS", user) >= 1; }, 10s))
        << "no OPTIONS reached the registrar";
    // Time for a storm to show (it repeated the REGISTER within milliseconds).
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(seenAtRegistrar(peers_->kamailio, "REGISTER", user), 1);
    EXPECT_EQ(seenAtRegistrar(peers_->kamailio, "OPTIONS", user), 1);
    runOn(*worker, [this] {
      EXPECT_EQ(account->mode(), pj::Mode::registered);
      EXPECT_FALSE(account->rlsSupported());
      EXPECT_EQ(account->getLastRegStatus().code, 200);
    });
    EXPECT_TRUE(failures().empty());
    std::lock_guard lock(mutex);
    int registeredEvents = 0;
    for (const auto& [event, at] : events) {
      if (event.change == pj::AccountChange::register_ && std::get_if<pj::Mode>(&event.value) &&
          std::get<pj::Mode>(event.value) == pj::Mode::registered) {
        ++registeredEvents;
      }
    }
    EXPECT_EQ(registeredEvents, 1);
  }
}

// A registrar that refuses the OPTIONS and closes the connection (its
// script ends on the refusal): the phone registers again on a new
// connection and does not ask again, so it stays registered instead of
// repeating REGISTER and OPTIONS.
TEST_F(AccountEngineTest, ARegistrarThatClosesTheConnectionForTheOptionsIsAskedOnce) {
  const std::string user = "optnoclosealice";
  ASSERT_TRUE(registerAs(user));
  ASSERT_TRUE(waitUntil([&] { return seenAtRegistrar(peers_->kamailio, "OPTIONS", user) >= 1; }, 10s))
      << "no OPTIONS reached the registrar";
  std::this_thread::sleep_for(10s);
  EXPECT_LE(seenAtRegistrar(peers_->kamailio, "REGISTER", user), 2);
  EXPECT_EQ(seenAtRegistrar(peers_->kamailio, "OPTIONS", user), 1);
  EXPECT_TRUE(registered());
}

// A registrar that closes the connection after each answer to a REGISTER:
// the stack registered again at once, for ever (825 REGISTERs in 30 s).
// After the third time in a row the engine stops and the account registers
// again after 10 s, 20 s, ...
TEST_F(AccountEngineTest, ARegistrarThatClosesTheConnectionAfterEachRegisterGetsNoFlood) {
  const std::string user = "regclosealice";
  front.identity = identityOf(user);
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([&] { return seenAtRegistrar(peers_->kamailio, "REGISTER", user) >= 1; }, 10s));
  const auto cpu = processCpuTime();
  std::this_thread::sleep_for(30s);
  const double share = std::chrono::duration<double>(processCpuTime() - cpu).count() / 30;
  const int registers = seenAtRegistrar(peers_->kamailio, "REGISTER", user);
  std::fprintf(stderr, "REGISTERs in 30 s: %d, CPU %.1f %%\n", registers, share * 100);
  EXPECT_LE(registers, 8);
  EXPECT_LT(share, 0.15);
  bool told = false;
  for (const auto& [event, at] : failures()) {
    told = told || std::get<std::string>(event.value) == "got sip response 503";
  }
  EXPECT_TRUE(told) << "the account was not told";
}

// A registrar whose name never resolves (not in the hosts file, and the
// only DNS server takes no queries): the failure is retried as the policy
// says, not every few seconds, and the engine does not spin meanwhile.
TEST_F(AccountEngineTest, ANameThatNeverResolvesIsTriedAsThePolicySays) {
  front.identity = identityAt("alice97", peers_->kamailio.port(), 60);
  front.identity.domain = "s9999999999.pbx.softphone.test";
  front.identity.additionalDNSServer = "127.0.0.1";
  front.identity.useSystemDns = false;
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([this] { return !failures().empty(); }, 60s)) << "the unresolvable name was not reported";
  const auto cpu = processCpuTime();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(20s);
  const double share = std::chrono::duration<double>(processCpuTime() - cpu).count() /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto seen = failures();
  std::fprintf(stderr, "failures: %zu (%s), CPU %.1f %%\n", seen.size(),
               std::get<std::string>(seen.front().first.value).c_str(), share * 100);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(runOn(*worker, [this] { return account->mode(); }), pj::Mode::failure);
  EXPECT_LT(share, 0.15);
}

// A push wake-up resumes its call with a NOTIFY that carries the resume
// code to the registrar's "notify" user, which challenges it. A code whose
// call is over is refused there: the front is told, with the uuid the
// wake-up announced for that caller, so that the call ends. A taken code
// tells nobody.
TEST_F(AccountEngineTest, ARefusedResumeNotifyReachesTheFront) {
  ASSERT_TRUE(registerAs("alice35"));
  runOn(*worker, [this] {
    account->setNextUuid(std::string("4711"), std::string("uuid-4711"));
    account->sendResumeNotify("4712::taken");
    account->sendResumeNotify("4711::gone");
  });
  ASSERT_TRUE(waitUntil([this] { return runOn(*worker, [this] { return !front.wakeups.empty(); }); }, 10s))
      << "the refusal did not reach the front";
  // The taken code's answer does not add a failure.
  EXPECT_FALSE(waitUntil([this] { return runOn(*worker, [this] { return front.wakeups.size() > 1; }); }, 1s));
  runOn(*worker, [this] {
    ASSERT_EQ(front.wakeups.size(), 1u);
    EXPECT_EQ(front.wakeups[0].first, 404);
    EXPECT_EQ(front.wakeups[0].second, std::optional<std::string>("uuid-4711"));
  });
}

namespace {

// A check-sync NOTIFY that `socket` sends to 127.0.0.1:`port` for `user`;
// `via` replaces the socket's own top Via.
std::string checkSync(const RawSipSocket& socket, const std::string& user, int port, const std::string& callId,
                      const std::string& via = "") {
  return requestFromSocket(socket, "NOTIFY", user, port, callId,
                           {"Event: check-sync", "Subscription-State: terminated", "Content-Type: text/plain"},
                           "reboot=false", via);
}

}  // namespace

TEST_F(AccountEngineTest, CheckSyncStraightToTheEnginesPortIsDropped) {
  ASSERT_TRUE(registerAs("alice33"));
  const int enginePort = engineSipPort(RawSipSocket::Transport::Udp);
  ASSERT_NE(enginePort, 0);
  RawSipSocket sender(RawSipSocket::Transport::Udp, enginePort);
  ASSERT_TRUE(sender.connected());
  // Its own address, then the registrar's written into received and rport
  // (kept by the stack, which rewrites them only when they differ from the
  // sender's host and the Via's port).
  const std::string senderAddress = "127.0.0.1:" + std::to_string(sender.localPort());
  const std::string registrar = std::to_string(peers_->kamailio.port());
  const std::vector<std::string> vias = {"", "SIP/2.0/UDP " + senderAddress + ";received=127.0.0.1;rport=" + registrar};
  for (std::size_t i = 0; i < vias.size(); ++i) {
    SCOPED_TRACE(vias[i]);
    {
      std::lock_guard lock(mutex);
      records.clear();
    }
    ASSERT_TRUE(sender.send(checkSync(sender, "alice33", enginePort, "foreign-cs" + std::to_string(i), vias[i])));
    // The engine refuses it (403) and the account never sees it. The answer
    // goes where the Via points: the registrar, for the forged one.
    if (vias[i].empty()) {
      EXPECT_TRUE(sender.receiveStarting("SIP/2.0 403", 5s));
    } else {
      std::this_thread::sleep_for(500ms);
    }
  }
  for (const auto& m : toCallControl()) EXPECT_NE(m["what"], "checkSync");
  EXPECT_TRUE(runOn(*worker, [this] { return front.checkSyncBodies.empty(); }));
}

// The registrar is configured by its name; what it relays is its own.
TEST_F(AccountEngineTest, CheckSyncRelayedByTheRegistrarIsPassedOn) {
  ASSERT_TRUE(registerAs("alice34"));
  RawSipSocket sender(RawSipSocket::Transport::Udp, peers_->kamailio.port());
  ASSERT_TRUE(sender.connected());
  ASSERT_TRUE(sender.send(checkSync(sender, "alice34", peers_->kamailio.port(), "relayed-cs")));
  EXPECT_TRUE(sender.receiveStarting("SIP/2.0 200", 5s));
  ASSERT_TRUE(waitUntil([this] {
    for (const auto& m : toCallControl()) {
      if (m["what"] == "checkSync") return true;
    }
    return false;
  }, 10s)) << "the registrar's check-sync was not passed on";
  for (const auto& m : toCallControl()) {
    if (m["what"] == "checkSync") {
      EXPECT_EQ(m["body"], "reboot=false");
    }
  }
  EXPECT_FALSE(logged(logging::Level::WARNING, "check-sync NOTIFY not from the registrar, dropped"));
}

// A registrar whose Server header names a version beyond 64 bits: the
// account registers all the same, without a PBX version. (The version's
// reading threw out of the registration's answer: "Unexpected crash: stoll",
// and the account stayed "registering" for good.)
TEST_F(AccountEngineTest, AServerVersionBeyond64BitsIsNoVersionAndTheAccountRegisters) {
  StandInRegistrar registrar;
  ASSERT_TRUE(registrar.ready());
  const std::string server = "PBX 99999999999999999999.1";
  registrar.setRule([server](const std::string& request) -> std::optional<std::string> {
    if (request.rfind("REGISTER ", 0) != 0) return StandInRegistrar::usualAnswer(request);
    return StandInRegistrar::answerTo(request, "200 OK",
                                      {"Contact: " + sipHeader(request, "Contact") + ";expires=3600",
                                       "Expires: 3600", "Server: " + server});
  });
  front.identity = identityAt("bigversionalice", registrar.port(), 1);
  ASSERT_TRUE(awaitOn(*worker, [this] { return account->onNewIdSettings(true, front.identity); }));
  ASSERT_TRUE(waitUntil([this] { return registered(); }, 15s)) << "not registered";
  runOn(*worker, [this] {
    EXPECT_FALSE(account->isAtBastrion());
    EXPECT_EQ(account->pbxVersion().major, -1);
    EXPECT_EQ(account->getLastRegStatus().code, 200);
  });
  EXPECT_TRUE(logged(logging::Level::INFO, "version number out of range in Server header: " + server));
  EXPECT_TRUE(failures().empty());
}
