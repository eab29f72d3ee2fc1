// The SIP worker as the application starts it (initPjIsolate, pjIsolate)
// on its own thread, with the real storage worker and the fake engine
// library. The test owns "callControlPort" and records what arrives there;
// it talks to the worker only through "pjsipPort".
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "app/init_helper.h"
#include "config/cfg_tools.h"
#include "contacts/contacts_manager.h"
#include "fake_wrapper.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "pj/isolated/isolate_interface_impl.h"
#include "runtime/ports.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

using namespace std::chrono_literals;

namespace {

// Shared by the stored identity, the caller's contact and the subscribed address, so that all of
// them lie in the account's own domain.
constexpr const char* kDomain = "s0123456789.pbx.tovrproxy.net";

// The registrar's 200 as it is nested under "message" in a played onRegState event. The unregister
// rule and registrarRefresh both use it, so their events differ in nothing but when they are sent.
Json regAnswer() {
  return {{"method", "REGISTER"}, {"code", 200}, {"reason", "OK"},
          {"headers", Json::array({Json{{"name", "Server"}, {"printed", "Server: Tovrandel Bastrion 2.6.1"}}})},
          {"body", ""}};
}

// Three threads meet in this fixture: the test's own, the "main" worker that owns the call control
// port, and the SIP worker. The workers append to received and logged while the test polls them,
// so both are touched under the mutex only. Tests send through send(), wait with waitUntil or
// served(), and read the outcome from atCC, wasLogged and the fake engine's list of requests.
class WorkerFrontTest : public ::testing::Test {
 protected:
  // The order matters: the fake engine gets its rules before the worker starts, the port must
  // exist before the worker is given its send port, and "pjsipPort" must be registered before a
  // test can send. On return the identity is known to the worker but no end of booting has been
  // sent, so each test chooses how that happens.
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    store_test::stopStorageWorker();
    fake_wrapper::reset();
    fake_wrapper::setRule("register", fake_wrapper::registerAnswer());
    // A rule answers a request with a list of events, each a JSON text. This one confirms the
    // unregistering at once, so an exit can go on to delete the account.
    fake_wrapper::setRule("unregister", [](const fake_wrapper::Json&) {
      return std::vector<std::string>{
          Json{{"what", "onRegState"}, {"accId", 0}, {"code", 200}, {"reason", "OK"}, {"message", regAnswer()}}.dump()};
    });
    fake_wrapper::setRule("deleteAccount", [](const fake_wrapper::Json&) {
      return std::vector<std::string>{Json{{"what", "accountDeleted"}, {"accId", 0}}.dump()};
    });
    runOn(*main, [this] {
      // Created on the main worker, and released there again in TearDown. A message arrives as a
      // JSON string that itself holds JSON text, hence the get and the second parse.
      ccPort = std::make_unique<rt::ReceivePort>([this](Json m) {
        std::lock_guard lock(mutex);
        received.push_back(Json::parse(m.get<std::string>()));
      });
    });
    std::string folder = boxes.path().string();
    pj = awaitOn(*main, [this, folder] { return initPjIsolate(ccPort->sendPort(), folder); });
    ASSERT_TRUE(waitUntil([] { return rt::lookupPortByName("pjsipPort").has_value(); }, 15s));
    // The identity the account registers with, stored as the settings do.
    ASSERT_TRUE(awaitOn(pj, [] {
      Identity identity;
      identity.username = "alice";
      identity.password = "pw";
      identity.domain = kDomain;
      return CfgTools::store(identity);
    }));
    // A finished store does not yet mean that the worker has taken the identity over. Without this
    // wait a test's provisoningDone could be served while the worker still has no user to
    // register.
    ASSERT_TRUE(waitUntil([this] {
      return runOn(pj, [] { return pj::IsolateInterfaceImpl::instance()->currentIdentity().username == "alice"; });
    }));
    // Installed only now, so wasLogged finds nothing that was logged during the start. The sink
    // holds a pointer to the fixture, which is why TearDown joins the worker before the fixture
    // goes away.
    runOn(pj, [this] {
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(mutex);
        logged.push_back(r.message);
      });
    });
  }
  void TearDown() override {
    // A skipped SetUp still leads to TearDown, with pj never set. Otherwise the worker's content
    // is stopped on its own thread first, then the thread is ended and joined; after the join
    // nothing writes to logged any more.
    if (pj) {
      runOn(pj, [] { stopPjIsolate(); });
      pj->stop();
      pj->join();
    }
    fake_wrapper::waitPlayed();
    // The names outlive the fixture unless they are removed, and a leftover "pjsipPort" could
    // satisfy the next SetUp's wait before its own worker is ready.
    rt::removePortNameMapping("pjsipPort");
    rt::removePortNameMapping("callControlPort");
    runOn(*main, [this] { ccPort.reset(); });
    store_test::stopStorageWorker();
  }

  // The message travels as JSON text inside a JSON string, the same form the port handler above
  // unpacks. A failed ASSERT leaves this helper only; the calling test is marked as failed but
  // runs on.
  void send(const Json& message) { ASSERT_TRUE(rt::sendToPortName("pjsipPort", Json(message.dump()))); }
  // Waits until the worker has served everything sent so far.
  void served() {
    // Events still being played come first, since they may queue turns on the worker. The first
    // empty turn then waits behind what is already queued, the second behind what those turns
    // queued themselves. Timers are not covered, which is why tests that depend on a delay sleep
    // before calling this.
    fake_wrapper::waitPlayed();
    runOn(pj, [] {});
    runOn(pj, [] {});
  }
  // Returns copies in order of arrival, so a test can walk through them while further messages
  // come in. Each call takes a fresh snapshot, and back() is the newest message of that kind.
  std::vector<Json> atCC(const std::string& what) {
    std::lock_guard lock(mutex);
    std::vector<Json> out;
    for (const auto& m : received) {
      if (m["what"] == what) out.push_back(m);
    }
    return out;
  }
  bool wasLogged(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& line : logged) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Accepts a "registered" report anywhere in the history, not just the newest. It therefore
  // proves something only for the first registration of a test; a later one has to be checked on
  // the last report.
  void registered() {
    send({{"what", "provisoningDone"}, {"enabled", true}});
    ASSERT_TRUE(waitUntil([this] {
      for (const auto& m : atCC("registrationChanged")) {
        if (m["mode"] == "registered") return true;
      }
      return false;
    }));
  }
  // An incoming call announced by the engine.
  void incomingCall(int callId) {
    // The engine's side of a new call. The user part of the contact, "bob", is the name the
    // ringing notification is expected to carry. The wait is met by any earlier newCall too, so it
    // is meaningful for the first call of a test.
    fake_wrapper::play({Json{{"what", "onIncomingCall"},
                             {"accId", 0},
                             {"callId", callId},
                             {"state", 2},
                             {"state_text", "INCOMING"},
                             {"contact", std::string("<sip:bob@") + kDomain + ">"}}
                            .dump()});
    ASSERT_TRUE(waitUntil([this] { return !atCC("newCall").empty(); }));
  }
  // Plays a further successful registration without any request from the worker. This is the event
  // on which a cached, unacknowledged call is sent again.
  void registrarRefresh() {
    fake_wrapper::play({Json{{"what", "onRegState"}, {"accId", 0}, {"code", 200}, {"reason", "OK"},
                             {"message", regAnswer()}}
                            .dump()});
    served();
  }

  TempHome home;
  TempDir boxes;
  ScopedWorker main{"main"};
  std::shared_ptr<rt::Worker> pj;
  std::unique_ptr<rt::ReceivePort> ccPort;
  // Guards received, filled on the main worker, and logged, filled on the SIP worker; the test
  // thread reads both.
  std::mutex mutex;
  std::vector<Json> received;
  std::vector<std::string> logged;
};

}  // namespace

TEST_F(WorkerFrontTest, ProvisioningDoneEnabledRegisters) {
  EXPECT_TRUE(fake_wrapper::requestsNamed("register").empty()) << "nothing before the end of booting";
  registered();
  auto registers = fake_wrapper::requestsNamed("register");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0]["username"], "alice");
  auto reports = atCC("registrationChanged");
  EXPECT_EQ(reports.back()["status"]["code"], 200);
  EXPECT_EQ(reports.back()["isAtBastrion"], true);
  // Call control learns of the account through registrationChanged alone; the creation itself is
  // not passed on.
  EXPECT_FALSE(atCC("accountCreated").empty());
}

TEST_F(WorkerFrontTest, ProvisioningDoneWithoutEnabledReportsAndDoesNotRegister) {
  // A missing "enabled" counts as not enabled: the mode is still reported, as "idle", but no
  // register request follows.
  send({{"what", "provisoningDone"}});
  ASSERT_TRUE(waitUntil([this] { return !atCC("registrationChanged").empty(); }));
  auto report = atCC("registrationChanged")[0];
  EXPECT_EQ(report["mode"], "idle");
  served();
  EXPECT_TRUE(fake_wrapper::requestsNamed("register").empty());
}

TEST_F(WorkerFrontTest, EnabledChangedBeforeBootReportsNothing) {
  send({{"what", "enabledChanged"}, {"enabled", true}});
  // Absence can't be waited for, so the worker gets time to do the wrong thing before the checks.
  std::this_thread::sleep_for(300ms);
  served();
  EXPECT_TRUE(atCC("registrationChanged").empty());
  EXPECT_TRUE(fake_wrapper::requestsNamed("register").empty());
  // The end of booting takes its own flag.
  send({{"what", "provisoningDone"}, {"enabled", false}});
  ASSERT_TRUE(waitUntil([this] { return !atCC("registrationChanged").empty(); }));
  served();
  // The earlier enabledChanged said true, the end of booting says false, and the latter decides.
  EXPECT_TRUE(fake_wrapper::requestsNamed("register").empty());
}

TEST_F(WorkerFrontTest, UnacknowledgedNewCallIsReplayedOnceOnRegistered) {
  registered();
  incomingCall(3);
  auto first = atCC("newCall")[0];
  EXPECT_EQ(first["callId"], 3);
  EXPECT_EQ(first["direction"], "incoming");
  EXPECT_TRUE(first["uuid"].is_string());
  ASSERT_TRUE(waitUntil([this] { return !atCC("ringingNotification").empty(); })) << "after the 200 ms wait";
  EXPECT_EQ(atCC("ringingNotification")[0]["name"], "bob");
  // The call is cached only once its acknowledgement has failed to come, so this is polled; a
  // refresh played earlier would find nothing to replay.
  EXPECT_TRUE(waitUntil([this] {
    return runOn(pj, [] { return pj::IsolateInterfaceImpl::instance()->cachedNewCall().has_value(); });
  }));
  registrarRefresh();
  ASSERT_TRUE(waitUntil([this] { return atCC("newCall").size() == 2; }));
  EXPECT_EQ(atCC("newCall")[1], first) << "replayed unchanged";
  // Longer than the 200 ms wait for an acknowledgement. If the replayed call were cached again, it
  // would be by now, and the second refresh would bring a third newCall.
  std::this_thread::sleep_for(300ms);
  registrarRefresh();
  std::this_thread::sleep_for(100ms);
  served();
  EXPECT_EQ(atCC("newCall").size(), 2u) << "at most one replay";
}

TEST_F(WorkerFrontTest, LateAckDropsTheCachedCall) {
  registered();
  incomingCall(4);
  // Outlasts the 200 ms wait, so the acknowledgement below arrives when the call is already
  // cached. The log line checked afterwards belongs to this late path.
  std::this_thread::sleep_for(250ms);
  served();
  EXPECT_TRUE(runOn(pj, [] { return pj::IsolateInterfaceImpl::instance()->cachedNewCall().has_value(); }));
  send({{"what", "ack"}, {"acked", "newCall"}, {"callId", 4}, {"accId", 0}});
  served();
  EXPECT_FALSE(runOn(pj, [] { return pj::IsolateInterfaceImpl::instance()->cachedNewCall().has_value(); }));
  EXPECT_TRUE(wasLogged("_onAck: found unexpected _newCallMsg="));
  registrarRefresh();
  std::this_thread::sleep_for(100ms);
  served();
  EXPECT_EQ(atCC("newCall").size(), 1u) << "not replayed";
}

TEST_F(WorkerFrontTest, CallOpForAnUnknownCallTellsOfTheOrphan) {
  registered();
  // No call 7 was ever announced. The worker answers by itself with a disconnected state, code 0
  // and "call gone", so call control can drop its stale call, and the engine gets no holdCall.
  send({{"what", "callOp"}, {"op", "hold"}, {"callId", 7}});
  ASSERT_TRUE(waitUntil([this] { return !atCC("callOp").empty(); }));
  served();
  auto ops = atCC("callOp");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["op"], "callState");
  EXPECT_EQ(ops[0]["callId"], 7);
  EXPECT_EQ(ops[0]["state"], "disconnected");
  EXPECT_EQ(ops[0]["lastStatus"], (Json{{"code", 0}, {"text", "call gone"}}));
  EXPECT_TRUE(fake_wrapper::requestsNamed("holdCall").empty());
}

TEST_F(WorkerFrontTest, ExitUnregistersDeletesDestroysAndCompletes) {
  registered();
  send({{"what", "exitRequested"}, {"destroyEndpoint", true}, {"closeSoundDevice", false}});
  ASSERT_TRUE(waitUntil([this] { return !atCC("exitRequested").empty(); }));
  EXPECT_EQ(atCC("exitRequested")[0]["status"], "completed");
  // Only the three steps of interest are picked out, so other requests in between do not disturb
  // the comparison. Their order is the rule: the registrar is told first, then the account goes,
  // then the engine.
  std::vector<std::string> order;
  for (const auto& r : fake_wrapper::requests()) {
    std::string what = r["what"];
    if (what == "unregister" || what == "deleteAccount" || what == "destroy") order.push_back(what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"unregister", "deleteAccount", "destroy"}));
  EXPECT_TRUE(fake_wrapper::requestsNamed("disableSoundDevice").empty());
}

TEST_F(WorkerFrontTest, AfterAnExitTheNextFullIdentityStartsTheEngineAgainAndRegisters) {
  registered();
  // As the factory reset drives it: the identity disabled, the exit, the
  // settings emptied, the identity enabled again.
  send({{"what", "enabledChanged"}, {"enabled", false}});
  send({{"what", "exitRequested"}, {"destroyEndpoint", true}, {"closeSoundDevice", false}});
  ASSERT_TRUE(waitUntil([this] { return !atCC("exitRequested").empty(); }));
  ASSERT_EQ(fake_wrapper::initCall().count, 1);
  // Storing an empty identity stands for the emptied settings. Enabling after that must neither
  // start the engine nor bring alice back, so the counts stay at one init and one register.
  ASSERT_TRUE(awaitOn(pj, [] { return CfgTools::store(Identity()); }));
  send({{"what", "enabledChanged"}, {"enabled", true}});
  served();
  EXPECT_EQ(fake_wrapper::initCall().count, 1) << "no identity: nothing starts";
  EXPECT_EQ(fake_wrapper::requestsNamed("register").size(), 1u) << "the old identity does not come back";
  auto storeIdentity = [this](const std::string& user, const std::string& domain) {
    ASSERT_TRUE(awaitOn(pj, [user, domain] {
      Identity identity;
      identity.username = user;
      identity.password = "pw2";
      identity.domain = domain;
      return CfgTools::store(identity);
    }));
    served();
  };
  // An identity still missing its domain starts nothing.
  storeIdentity("bob", "");
  EXPECT_EQ(fake_wrapper::initCall().count, 1);

  storeIdentity("bob", kDomain);
  ASSERT_TRUE(waitUntil([] { return fake_wrapper::initCall().count == 2; }));
  ASSERT_TRUE(waitUntil([] {
    auto registers = fake_wrapper::requestsNamed("register");
    return !registers.empty() && registers.back()["username"] == "bob";
  }, 5s));
  // The report for alice is still in the history, so registered() would return at once; only the
  // newest report tells of bob.
  ASSERT_TRUE(waitUntil([this] {
    auto reports = atCC("registrationChanged");
    return !reports.empty() && reports.back()["mode"] == "registered";
  }));
  // The destroy came before the new start.
  std::vector<std::string> order;
  for (const auto& r : fake_wrapper::requests()) {
    std::string what = r["what"];
    if (what == "destroy") order.push_back(what);
    if (what == "register") order.push_back(what + " " + r["username"].get<std::string>());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"register alice", "destroy", "register bob"}));
}

TEST_F(WorkerFrontTest, LogToFileOnlyWhenOn) {
  send({{"what", "logPjToFile"}, {"on", false}});
  served();
  EXPECT_TRUE(fake_wrapper::requestsNamed("logToFile").empty());
  send({{"what", "logPjToFile"}, {"on", true}});
  served();
  auto requests = fake_wrapper::requestsNamed("logToFile");
  ASSERT_EQ(requests.size(), 1u);
  // The engine is to write into the file named for the SIP worker's log, so only that name is
  // looked for within the path.
  EXPECT_NE(requests[0]["filePath"].get<std::string>().find(LogCentral::fileNameOf(IsolateId::pj)), std::string::npos);
}

TEST_F(WorkerFrontTest, UnusableMessagesAreLoggedAndDropped) {
  // Sent without the helper, as a bare string that is no JSON object. The next message is an
  // object whose "what" is null; its nested password must stay out of the log line about it.
  ASSERT_TRUE(rt::sendToPortName("pjsipPort", Json("not a map")));
  send({{"what", nullptr}, {"identity", {{"password", "secret-pw"}}}});
  served();
  EXPECT_TRUE(wasLogged("message not handled \"not a map\""));
  EXPECT_TRUE(wasLogged("what is null "));
  EXPECT_FALSE(wasLogged("secret-pw")) << "an identity is never logged whole";
  EXPECT_EQ(runOn(pj, [] { return 1; }), 1) << "the worker goes on";
}

TEST_F(WorkerFrontTest, SubscriptionsWaitWhileACallIsKnown) {
  registered();
  std::this_thread::sleep_for(1100ms);  // the follow-up after the registration
  incomingCall(5);
  send({{"what", "subscribe"},
        {"subscription", {{"uri", {{"uriString", std::string("sip:carol@") + kDomain}}}, {"type", "dialog"}}}});
  served();
  // Call 5 is known from its announcement until its end, and as long as the set holds it the
  // subscription is kept back.
  EXPECT_TRUE(runOn(pj, [] { return pj::IsolateInterfaceImpl::instance()->knownCalls() == std::set<std::int64_t>{5}; }));
  EXPECT_TRUE(fake_wrapper::requestsNamed("subscribe").empty()) << "held back by the call";
  fake_wrapper::play({Json{{"what", "onCallState"}, {"callId", 5}, {"state", 6}, {"stateText", "DISCONNCTD"},
                           {"lastStatus", {{"code", 200}, {"reason", "OK"}}}}
                          .dump()});
  ASSERT_TRUE(waitUntil([] { return !fake_wrapper::requestsNamed("subscribe").empty(); }));
  // The identifier is the address without its scheme, then "#" and the type: "sip:carol@..." with
  // "dialog" becomes "carol@...#dialog".
  EXPECT_EQ(fake_wrapper::requestsNamed("subscribe")[0]["identifier"], std::string("carol@") + kDomain + "#dialog");
  // The call's end reaches call control on its own message, possibly after the subscription went out.
  auto disconnected = [this] {
    for (const auto& m : atCC("callOp")) {
      if (m["callId"] == 5 && m["state"] == "disconnected") return true;
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(disconnected));
}

TEST_F(WorkerFrontTest, AFailureAfterA200IsReportedAsFailure) {
  registered();
  // A refused creation: no registrar answer comes with this failure.
  fake_wrapper::play({Json{{"what", "accountAdded"}, {"status", 171039}}.dump()});
  // Mode and status come from different sources. The refused creation turns the mode to "failure",
  // but it carries no registrar answer, so the code remains the 200 of the earlier registration.
  ASSERT_TRUE(waitUntil([this] { return atCC("registrationChanged").back()["mode"] != "registered"; }));
  auto report = atCC("registrationChanged").back();
  EXPECT_EQ(report["mode"], "failure");
  EXPECT_EQ(report["status"]["code"], 200) << "the status is the last one the registrar gave";
}

TEST_F(WorkerFrontTest, LostNetworkIsReported) {
  registered();
  send({{"what", "networkChanged"}, {"disconnected", true}, {"noticed", nullptr}});
  ASSERT_TRUE(waitUntil([this] { return atCC("registrationChanged").back()["mode"] == "noNetwork"; }));
}

TEST_F(WorkerFrontTest, ResumeAfterDetachedReplaysTheCachedCall) {
  registered();
  send({{"what", "appState"}, {"state", "detached"}});
  incomingCall(9);
  ASSERT_TRUE(waitUntil([this] {
    return runOn(pj, [] { return pj::IsolateInterfaceImpl::instance()->cachedNewCall().has_value(); });
  }));
  // Counted just before resuming, so that the one report caused by "resumed" can be told from
  // those of the registration.
  auto reportsBefore = atCC("registrationChanged").size();
  send({{"what", "appState"}, {"state", "resumed"}});
  // No registrar refresh is played here: the resume alone brings the second newCall.
  ASSERT_TRUE(waitUntil([this] { return atCC("newCall").size() == 2; }));
  EXPECT_EQ(atCC("registrationChanged").size(), reportsBefore + 1) << "resumed reports the mode";
}

TEST_F(WorkerFrontTest, MuteOfAKnownCallIsEchoed) {
  registered();
  incomingCall(8);
  send({{"what", "callOp"}, {"op", "mute"}, {"callId", 8}, {"muted", true}});
  // The request carries the flag as "muted", the echo to call control as "isMuted". The call must
  // be known to the worker, hence the incoming call first.
  ASSERT_TRUE(waitUntil([this] {
    for (const auto& m : atCC("callOp")) {
      if (m["op"] == "mute" && m["callId"] == 8 && m["isMuted"] == true) return true;
    }
    return false;
  }));
  auto requests = fake_wrapper::requestsNamed("muteCall");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["muted"], true);
}

// The worker keeps contacts of its own: a local contact stored by the
// settings reaches its cache, and a noticed network change runs its fetch
// cycle (the front hands the change on).
TEST_F(WorkerFrontTest, TheWorkersOwnContactsManagerListsStoredContactsAndFollowsTheNetwork) {
  // Asked on the SIP worker's own thread, as are the lookups below, because it is this worker's
  // manager that is under test.
  ASSERT_TRUE(runOn(pj, [] { return contacts::ContactsManager::instance() != nullptr; }))
      << "the SIP worker has no contacts manager";
  ASSERT_TRUE(awaitOn(pj, [] {
    LocalContact kai(std::string("44444444-aaaa-bbbb-cccc-000000000066"));
    kai.name = "Kai Worker";
    kai.number = "3001";
    LocalContactMap stored;
    stored.set(kai.uuid, kai);
    return CfgTools::store(stored);
  }));
  // The store finishing does not mean that the cache has followed, so the lookup by number is
  // repeated until the name appears.
  EXPECT_TRUE(waitUntil([this] {
    return runOn(pj, [] {
      auto contact = contacts::ContactsManager::instance()->getContactByNumber("3001");
      return contact && contact->getTheName() == std::optional<std::string>("Kai Worker");
    });
  })) << "the stored contact is not in the worker's cache";

  send({{"what", "networkChanged"}, {"disconnected", false}, {"noticed", true}});
  EXPECT_TRUE(waitUntil([this] {
    return runOn(pj, [] { return contacts::ContactsManager::instance()->lastFetch().has_value(); });
  })) << "no fetch cycle after the noticed network change";
}
