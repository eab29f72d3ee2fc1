// The SIP account: registration requests, modes, timers and retries, the
// maker's PBX, disconnects, network and IP changes, calls and messages.
#include "account_harness.h"
#include "bounded_time.h"

using pj::Mode;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST_F(AccountTest, RegistrarUriPerPortAndTransport) {
  struct Row {
    int port;
    bool secure;
    const char* regUri;
  } rows[] = {{5061, true, "sip:alice@s0123456789.pbx.tovrproxy.net:5061;transport=TLS"},
              {5060, false, "sip:alice@s0123456789.pbx.tovrproxy.net;transport=TCP"}};
  for (const auto& r : rows) {
    fake_wrapper::reset();
    front.identity = testIdentity(kMakerDomain, r.port, r.secure);
    advance(seconds(2));  // past the rate limit and any pending wait
    on([this] { account = std::make_unique<pj::Account>(front); });
    ASSERT_TRUE(newIdSettings(front.identity));
    auto registers = sent("register");
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_EQ(registers[0]["regUri"], r.regUri);
    EXPECT_EQ(registers[0]["id"], "sip:alice@s0123456789.pbx.tovrproxy.net");
    EXPECT_EQ(registers[0]["regTimeout"], 432000);
    EXPECT_FALSE(registers[0].contains("accId"));
    EXPECT_FALSE(registers[0].contains("firebaseToken"));
    EXPECT_EQ(registers[0]["codecs"]["G722"], 205);
  }
}

TEST_F(AccountTest, LaterRegistersCarryTheAccountIdAndTokens) {
  registerAccount();
  EXPECT_TRUE(on([this] { return account->isAtBastrion(); }));
  auto options = sent("queryOptions");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0]["target"], "sip:rls@s0123456789.pbx.tovrproxy.net;transport=TCP");
  front.tokens = Tokens{"fb", ""};
  Identity changed = front.identity;
  changed.password = "new";
  advance(seconds(2));
  ASSERT_TRUE(newIdSettings(changed));
  auto registers = sent("register");
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(registers[1]["accId"], 0);
  EXPECT_EQ(registers[1]["password"], "new");
  EXPECT_EQ(registers[1]["firebaseToken"], "fb");
  EXPECT_FALSE(registers[1].contains("pushkitToken"));
}

TEST_F(AccountTest, TwoAttemptsWithinASecondSendOne) {
  ASSERT_TRUE(newIdSettings(front.identity));
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  EXPECT_FALSE(newIdSettings(front.identity));  // still idle, within 1 s
  EXPECT_EQ(sent("register").size(), 1u);
  advance(seconds(1));
  EXPECT_TRUE(newIdSettings(front.identity));
  EXPECT_EQ(sent("register").size(), 2u);
}

// At boot the settings may come before the identity does; that attempt sends
// nothing, so the one right after it with the identity registers.
TEST_F(AccountTest, AnAttemptWithoutIdentityDoesNotHoldBackTheNext) {
  EXPECT_FALSE(newIdSettings(Identity{}));
  EXPECT_TRUE(sent("register").empty());
  EXPECT_TRUE(newIdSettings(front.identity));
  EXPECT_EQ(sent("register").size(), 1u);
}

TEST_F(AccountTest, DisplayNameChangeSendsNothing) {
  registerAccount();
  auto before = requestCount();
  Identity renamed = front.identity;
  renamed.displayName = "Alice A.";
  advance(seconds(2));
  EXPECT_FALSE(newIdSettings(renamed));
  EXPECT_EQ(requestCount(), before);
}

TEST_F(AccountTest, WithoutAccountAddedANewAttemptAfter20s) {
  ASSERT_TRUE(newIdSettings(front.identity));
  advance(seconds(5));
  EXPECT_FALSE(newIdSettings(front.identity));  // the register still waits
  advance(seconds(15));
  EXPECT_TRUE(newIdSettings(front.identity));
  EXPECT_EQ(sent("register").size(), 2u);
}

TEST_F(AccountTest, RefusedDomainIsAFailure) {
  front.identity = testIdentity("pbx.example.com");
  EXPECT_TRUE(newIdSettings(front.identity));
  EXPECT_TRUE(sent("register").empty());
  EXPECT_EQ(mode(), Mode::failure);
}

TEST_F(AccountTest, ServerHeaderAndVersion) {
  struct Row {
    const char* name;
    std::optional<std::string> server;
    bool bastrion;
    std::int64_t major, minor, patch;
  } rows[] = {
      {"Tovrandel", "Tovrandel Bastrion 2.6.1", true, 2, 6, 1},
      {"Quelvaro", "Quelvaro Bastrion 2.6.1", true, 2, 6, 1},
      {"other server", "Kamailio 5.6.3", false, 5, 6, 3},
      {"no Server header", std::nullopt, false, -1, 0, 0},
  };
  registerAccount();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (r.server) headers.emplace_back("Server", *r.server);
    event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"reason", "OK"}, {"message", registrarAnswer(200, headers)}});
    on([&] {
      EXPECT_EQ(account->isAtBastrion(), r.bastrion);
      EXPECT_EQ(account->pbxVersion().major, r.major);
      EXPECT_EQ(account->pbxVersion().minor, r.minor);
      EXPECT_EQ(account->pbxVersion().patch, r.patch);
    });
  }
}

TEST_F(AccountTest, ExpiryFromExpiresElseContact) {
  registerAccount({{"Expires", "3600"}});
  auto now = clock->now();
  EXPECT_EQ(on([this] { return account->registrationExpires(); }), now + seconds(3600));
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message",
        registrarAnswer(200, {{"Contact", "<sip:alice@10.0.0.1:5060>;expires=600"}})}});
  EXPECT_EQ(on([this] { return account->registrationExpires(); }), now + seconds(600));
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
  EXPECT_EQ(on([this] { return account->registrationExpires(); }), now + seconds(600));
  // needsRegister: re-register within 2 h of the expiry.
  on([this] {
    EXPECT_EQ(account->needsRegister(front.identity), pj::NeedsRegister::reregister);
  });
}

// Expiry values of 100 KB (the Contact's once overflowed the SIP worker's
// stack) are refused in milliseconds, and so are values beyond what the clock
// holds (9,300,000,000 s from now wrapped into the past): the expiry stays.
// The bound tells a stall, not the cost (up to 20 ms on two cores running six
// tests).
TEST_F(AccountTest, UnreadableExpiryLeavesIt) {
  registerAccount({{"Expires", "3600"}});
  const auto expiry = on([this] { return account->registrationExpires(); });
  const std::string digits(100 * 1024, '7');
  const std::string blanks(100 * 1024, ' ');
  const std::vector<std::pair<std::string, std::string>> answers[] = {
      {{"Contact", "<sip:alice@10.0.0.1:5060>;expires=" + digits}},
      {{"Contact", "<sip:alice@10.0.0.1:5060>;expires=" + blanks + "5"}},
      {{"Expires", digits}},
      {{"Expires", blanks}},
      {{"Expires", "9300000000"}},
      {{"Contact", "<sip:alice@10.0.0.1:5060>;expires=9300000000"}},
  };
  for (const auto& headers : answers) {
    SCOPED_TRACE(headers[0].first + " of " + std::to_string(headers[0].second.size()) + " characters");
    withinSeconds(2, [&] {
      event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, headers)}});
    });
    EXPECT_EQ(mode(), Mode::registered);
    EXPECT_EQ(on([this] { return account->registrationExpires(); }), expiry);
  }
}

namespace {

struct RetryRow {
  const char* name;
  RetryType type;
  int interval;
  int code;
  const char* reason;
  std::vector<int> delays;  // seconds between a failure and its retry, failure after failure
  // What the engine said of the connection, failure after failure: "lost",
  // "notMade"; nothing for the rest.
  std::vector<std::string> connection = {};
};

Json connectionFields(const std::string& connection) {
  return {{"connectionLost", connection == "lost"},
          {"noConnection", connection == "notMade"},
          {"connectionDropped", connection == "dropped"}};
}

}  // namespace

class AccountRetry : public AccountTest, public ::testing::WithParamInterface<RetryRow> {};

TEST_P(AccountRetry, DelayAfterEachFailure) {
  const RetryRow& r = GetParam();
  front.lastAppState = AppLifecycleState::resumed;  // a 5xx then fails instead of deleting the account
  front.identity.registrationHandling = RetryObject();
  front.identity.registrationHandling->type = r.type;
  front.identity.registrationHandling->interval = r.interval;
  ASSERT_TRUE(newIdSettings(front.identity));
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  for (std::size_t i = 0; i < r.delays.size(); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    fail(r.code, r.reason, connectionFields(i < r.connection.size() ? r.connection[i] : ""));
    ASSERT_EQ(mode(), Mode::failure);
    auto before = requestCount();
    advance(seconds(r.delays[i] - 1));
    EXPECT_EQ(requestCount(), before) << "retried too early";
    advance(seconds(1));
    EXPECT_EQ(requestCount(), before + 1) << "no retry after " << r.delays[i] << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, AccountRetry,
    ::testing::Values(RetryRow{"static", RetryType::static_, 180, 403, "Forbidden", {180, 180, 180}},
                      RetryRow{"linear", RetryType::linear, 180, 403, "Forbidden", {180, 360, 540, 720, 900}},
                      // The wording alone says nothing: the engine's flag does.
                      RetryRow{"resetInTheReasonOnly", RetryType::static_, 180, 503,
                               "io error: connection reset by peer", {180, 180}},
                      // A lost connection, then a registrar that stays away.
                      RetryRow{"lostThenAway", RetryType::static_, 180, 503, "io error", {1, 2, 3, 4, 5, 6, 7, 7},
                               {"lost", "notMade", "notMade", "notMade", "notMade", "notMade", "notMade", "notMade"}},
                      // Each loss after a registration starts at 1 s again.
                      RetryRow{"lostTwice", RetryType::static_, 180, 503, "io error", {1, 2, 1, 2},
                               {"lost", "notMade", "lost", "notMade"}},
                      // A registrar that answers is waited for by the policy.
                      RetryRow{"lostThenAnswered", RetryType::static_, 180, 503, "io error", {1, 180},
                               {"lost", ""}},
                      // A registrar that closes the connection right after
                      // each registration: a hold that doubles.
                      RetryRow{"droppedAgainAndAgain", RetryType::static_, 180, 503, "io error",
                               {10, 20, 40, 80, 160, 320, 600, 600},
                               {"dropped", "dropped", "dropped", "dropped", "dropped", "dropped", "dropped",
                                "dropped"}},
                      // A registrar never reached: the policy.
                      RetryRow{"neverReached", RetryType::static_, 180, 503, "io error", {180, 180},
                               {"notMade", "notMade"}},
                      RetryRow{"capped", RetryType::static_, 5000, 403, "Forbidden", {3600, 3600}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

RetryObject policyOf(RetryType type, int interval) {
  RetryObject policy;
  policy.type = type;
  policy.interval = interval;
  return policy;
}

}  // namespace

// A registrar that stays away after a loss, however long: every attempt
// that finds no connection is followed by the next within 7 s (at most a
// dozen in any minute, the stack's own attempt at the loss among them), so
// that its return is noticed within seconds; once it answers again, its
// policy counts. (The fast pace ended two minutes after the loss: a
// registrar back later was noticed only at the policy's next attempt,
// minutes late.)
TEST_F(AccountTest, FastRetriesLastWhileNoConnectionIsMade) {
  front.lastAppState = AppLifecycleState::resumed;
  front.identity.registrationHandling = policyOf(RetryType::static_, 300);
  ASSERT_TRUE(newIdSettings(front.identity));
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  const Json lost = {{"connectionLost", true}, {"noConnection", false}};
  const Json away = {{"connectionLost", false}, {"noConnection", true}};
  std::vector<int> attempts = {secondsToRetry([&] { fail(503, "io error", lost); })};
  while (attempts.back() < 15 * 60) {
    const int delay = secondsToRetry([&] { fail(503, "io error", away); });
    ASSERT_GT(delay, 0);
    EXPECT_LE(delay, 7);
    attempts.push_back(attempts.back() + delay);
  }
  for (std::size_t i = 0; i + 12 < attempts.size(); ++i) {
    EXPECT_GE(attempts[i + 12] - attempts[i], 60) << "13 attempts within a minute from attempt " << i + 1;
  }
  EXPECT_EQ(secondsToRetry([&] { fail(503, "Service Unavailable"); }), 300);
  // Registered again: no connection made after that is no loss, and the
  // next loss starts at 1 s.
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"reason", "OK"}, {"message", registrarAnswer(200, {})}});
  ASSERT_EQ(mode(), Mode::registered);
  EXPECT_EQ(secondsToRetry([&] { fail(503, "io error", away); }), 300);
  EXPECT_EQ(secondsToRetry([&] { fail(503, "io error", lost); }), 1);
}

// The policy's count grows with each failure and starts afresh after a
// registration that held a minute, not after a shorter one.
TEST_F(AccountTest, ARegistrationThatHeldStartsThePolicyAfresh) {
  front.lastAppState = AppLifecycleState::resumed;
  front.identity.registrationHandling = policyOf(RetryType::linear, 60);
  registerAccount();
  EXPECT_EQ(secondsToRetry([&] { fail(); }), 60);
  EXPECT_EQ(secondsToRetry([&] { fail(); }), 120);
  auto registerAgain = [&](std::chrono::seconds held) {
    event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
    event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"reason", "OK"},
                                     {"message", registrarAnswer(200, {})}});
    ASSERT_EQ(mode(), Mode::registered);
    advance(held);
  };
  registerAgain(std::chrono::seconds(10));
  EXPECT_EQ(secondsToRetry([&] { fail(); }), 180);
  registerAgain(std::chrono::seconds(60));
  EXPECT_EQ(secondsToRetry([&] { fail(); }), 60);
}

// A registrar that closes the connection right after each registration
// (the engine's "connectionDropped"): no attempt before the hold is over,
// whoever asks, and the hold starts at 10 s again after a registration
// that held a minute.
TEST_F(AccountTest, ADroppedRegistrationHoldsEveryAttempt) {
  front.lastAppState = AppLifecycleState::resumed;
  registerAccount();
  const Json dropped = {{"connectionLost", false}, {"noConnection", false}, {"connectionDropped", true}};
  fail(503, "io error", dropped);
  // Its engine account gone at once (an IP change, say): idle, and still
  // nothing goes out before the 10 s, also for new settings.
  event(&pj::Account::accountDeleted, {{"what", "accountDeleted"}});
  ASSERT_EQ(mode(), Mode::idle);
  const auto before = sent("register").size();
  advance(std::chrono::seconds(3));
  EXPECT_FALSE(newIdSettings(front.identity));
  advance(std::chrono::seconds(6));
  EXPECT_EQ(sent("register").size(), before);
  advance(std::chrono::seconds(1));
  EXPECT_EQ(sent("register").size(), before + 1);
  // Held a minute: the next drop waits 10 s again, not 20 s.
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
  advance(std::chrono::seconds(60));
  EXPECT_EQ(secondsToRetry([&] { fail(503, "io error", dropped); }), 10);
}

TEST_F(AccountTest, DisconnectWhileRegisteringChangesNothing) {
  ASSERT_TRUE(newIdSettings(front.identity));
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  event(&pj::Account::onRegStarted, {{"accId", 0}});
  event(&pj::Account::onDisconnected, {{"accId", 0}});
  advance(seconds(2));
  EXPECT_TRUE(sent("deleteAccount").empty());
  EXPECT_EQ(mode(), Mode::registering);
}

TEST_F(AccountTest, DisconnectWhileResumedDeletesAfterASecond) {
  front.lastAppState = AppLifecycleState::resumed;
  registerAccount();
  event(&pj::Account::onDisconnected, {{"accId", 0}});
  EXPECT_TRUE(sent("deleteAccount").empty());
  advance(milliseconds(1000));
  ASSERT_EQ(sent("deleteAccount").size(), 1u);
  EXPECT_EQ(mode(), Mode::idle);
  EXPECT_EQ(on([this] { return account->id(); }), -1);
}

TEST_F(AccountTest, DisconnectDuringATriggeredIpChangeIsIgnored) {
  registerAccount();
  on([this] { account->handleConnectivityChanged(false, false); });
  ASSERT_EQ(sent("ipChange").size(), 1u);
  event(&pj::Account::onDisconnected, {{"accId", 0}});
  advance(seconds(2));
  EXPECT_TRUE(sent("deleteAccount").empty());
  EXPECT_EQ(mode(), Mode::registered);
}

TEST_F(AccountTest, NetworkLostSendsTheHeldCallBackIdleAndRegisterAfter5s) {
  registerAccount();
  on([this] { account->handleConnectivityChanged(false, false); });  // IP change triggered
  on([this] { account->call(*pj::NamedUri::parse1("<sip:bob@pbx>")); });
  EXPECT_TRUE(sent("newCall").empty());
  on([this] { account->handleConnectivityChanged(std::nullopt, true); });
  EXPECT_EQ(sent("newCall").size(), 1u);
  EXPECT_EQ(mode(), Mode::noNetwork);
  auto registers = sent("register").size();
  on([this] { account->handleConnectivityChanged(false, false); });
  EXPECT_EQ(mode(), Mode::idle);
  advance(seconds(4));
  EXPECT_TRUE(sent("deleteAccount").empty());  // no follow-up after 1 s
  advance(seconds(1));
  // Forced, though the identity is unchanged: the engine's account goes and
  // is made again.
  ASSERT_EQ(sent("deleteAccount").size(), 1u);
  event(&pj::Account::accountDeleted, {{"what", "accountDeleted"}});
  advance(seconds(1));
  EXPECT_EQ(sent("register").size(), registers + 1);
  EXPECT_FALSE(sent("register").back().contains("accId"));
}

TEST_F(AccountTest, IpChangeCompletedInFailureReregisters) {
  registerAccount();
  fail();
  event(&pj::Account::onIpChangeProgress, {{"op", 7}, {"status", 0}});
  EXPECT_EQ(sent("reregister").size(), 1u);
  // While registered the end of an IP change sends nothing.
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
  event(&pj::Account::onIpChangeProgress, {{"op", 7}, {"status", 0}});
  EXPECT_EQ(sent("reregister").size(), 1u);
}

TEST_F(AccountTest, LastRegStatusBeforeAlive) {
  front.alive = false;
  EXPECT_EQ(on([this] { return account->getLastRegStatus(); }).code, 500);
  front.alive = true;
  EXPECT_EQ(on([this] { return account->getLastRegStatus(); }).code, 0);
}

TEST_F(AccountTest, CallsTransportReplacesAndAnonymous) {
  front.identity.secure = true;
  front.identity.port = 5061;
  registerAccount();
  front.telephony.callAnonymous = true;
  on([this] {
    account->call(*pj::NamedUri::parse1("<sip:bob@pbx>"), false, Json::object());
    account->call(*pj::NamedUri::parse1("<sip:carol@pbx;transport=udp>"), true,
                  Json{{"Replaces", Json::array({"abc;to-tag=1;from-tag=2"})}});
    account->call(*pj::NamedUri::parse1("<sip:dave@pbx>"), false, Json{{"replaces", Json::array({"x"})}});
  });
  auto calls = sent("newCall");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["target"], "sip:bob@pbx;transport=TLS");
  EXPECT_EQ(calls[0]["headers"], Json::object());
  EXPECT_EQ(calls[0]["localUri"], "\"anonymous\" <sip:alice@s0123456789.pbx.tovrproxy.net:5061;transport=TLS>");
  EXPECT_FALSE(calls[0].contains("replaces"));
  EXPECT_EQ(calls[1]["target"], "sip:carol@pbx;transport=udp");
  EXPECT_EQ(calls[1]["replaces"], true);
  EXPECT_EQ(calls[1]["hidden"], true);
  EXPECT_FALSE(calls[2].contains("replaces"));
}

TEST_F(AccountTest, CallWithoutEngineAccountFails) {
  registerAccount();
  event(&pj::Account::onDisconnected, {{"accId", 0}});  // not resumed: deleted at once
  on([this] { account->call(*pj::NamedUri::parse1("<sip:bob@pbx>"), true); });
  EXPECT_TRUE(sent("newCall").empty());
  ASSERT_FALSE(front.toCC.empty());
  EXPECT_EQ(front.toCC.back()["what"], "callFailed");
  EXPECT_EQ(front.toCC.back()["status"], 70004);
  EXPECT_EQ(front.toCC.back()["hidden"], true);
}

TEST_F(AccountTest, TwoHeldBackDialsSendOnlyTheSecond) {
  registerAccount();
  on([this] { account->handleConnectivityChanged(false, false); });
  on([this] {
    account->call(*pj::NamedUri::parse1("<sip:first@pbx>"));
    account->call(*pj::NamedUri::parse1("<sip:second@pbx>"));
  });
  EXPECT_TRUE(sent("newCall").empty());
  advance(seconds(4));
  auto calls = sent("newCall");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["target"], "sip:second@pbx;transport=TCP");
}

TEST_F(AccountTest, IncomingCallIsAnnouncedThenAnsweredWith180) {
  registerAccount();
  on([this] { account->setNextUuid("200", "uuid-200"); });
  Json invite = {{"method", "INVITE"}, {"code", -1}, {"reason", ""}, {"body", ""},
                 {"headers", Json::array({Json{{"name", "Contact"}, {"printed", "Contact: <sip:200@10.0.0.9>"}}})}};
  auto answersBefore = sent("answer").size();
  event(&pj::Account::onIncomingCall, {{"accId", 0}, {"callId", 5}, {"message", invite}, {"state", 2}, {"state_text", "INCOMING"}});
  ASSERT_EQ(front.newCalls.size(), 1u);
  EXPECT_EQ(front.newCalls[0].uuid, "uuid-200");
  EXPECT_EQ(front.newCalls[0].direction, Direction::incoming);
  EXPECT_EQ(front.newCalls[0].state, pj::PjInvState::incoming);
  auto answers = sent("answer");
  ASSERT_EQ(answers.size(), answersBefore + 1);
  EXPECT_EQ(answers.back(), (Json{{"what", "answer"}, {"callId", 5}, {"code", 180}}));
  // The uuid went with that call only.
  event(&pj::Account::onIncomingCall, {{"accId", 0}, {"callId", 6}, {"contact", "<sip:200@10.0.0.9>"}, {"state", 2}});
  EXPECT_EQ(front.newCalls.back().uuid, std::nullopt);
  // Another account's call is neither announced nor answered.
  event(&pj::Account::onIncomingCall, {{"accId", 9}, {"callId", 7}, {"contact", "<sip:300@x>"}, {"state", 2}});
  EXPECT_EQ(front.newCalls.size(), 2u);
  // A caller that does not parse is declined, not left ringing.
  event(&pj::Account::onIncomingCall, {{"accId", 0}, {"callId", 8}, {"contact", "garbage"}, {"state", 2}});
  EXPECT_EQ(front.newCalls.size(), 2u);
  EXPECT_EQ(sent("hangupCall").back(), (Json{{"what", "hangupCall"}, {"callId", 8}, {"code", 400}}));
  // So is one that names nobody at all.
  event(&pj::Account::onIncomingCall, {{"accId", 0}, {"callId", 9}, {"state", 2}});
  EXPECT_EQ(sent("hangupCall").back(), (Json{{"what", "hangupCall"}, {"callId", 9}, {"code", 400}}));
  EXPECT_EQ(front.newCalls.size(), 2u);
}

TEST_F(AccountTest, OutgoingCallAddedOrFailed) {
  registerAccount();
  event(&pj::Account::onCallAdded, {{"accId", 0}, {"callId", 3}, {"status", 0}, {"target", "<sip:bob@pbx>"},
                                    {"remoteInfo", "\"Bob\" <sip:bob@pbx>"}, {"replaces", true}, {"state", 1}});
  ASSERT_EQ(front.newCalls.size(), 1u);
  EXPECT_EQ(front.newCalls[0].direction, Direction::pickup);
  EXPECT_EQ(front.newCalls[0].user.displayName, "Bob");
  event(&pj::Account::onCallAdded, {{"accId", 0}, {"callId", -1}, {"status", 488}, {"target", "<sip:bob@pbx>"},
                                    {"state_text", "Not Acceptable"}, {"hidden", false}});
  ASSERT_EQ(front.toCC.back()["what"], "callFailed");
  EXPECT_EQ(front.toCC.back()["status"], 488);
  EXPECT_EQ(front.toCC.back()["stateText"], "Not Acceptable");
}

TEST_F(AccountTest, TextMessagesSameMillisecondKeepBothResults) {
  registerAccount();
  MessageData one(pj::SipUri("sip:bob@pbx"));
  one.text = "one";
  MessageData two = one;
  two.text = "two";
  on([&] {
    account->sendMessage(one);
    account->sendMessage(two);
  });
  auto sentMessages = sent("sendMessage");
  ASSERT_EQ(sentMessages.size(), 2u);
  EXPECT_EQ(sentMessages[0]["mimeType"], "text/plain;charset=utf-8");
  EXPECT_NE(sentMessages[0]["msgId"], sentMessages[1]["msgId"]);
  for (const auto& m : sentMessages) {
    event(&pj::Account::onMessageStatus,
          {{"accId", 0}, {"msgId", m["msgId"]}, {"to", "sip:bob@pbx"}, {"status", 200}, {"reason", "OK"}});
  }
  ASSERT_EQ(front.toCC.size(), 2u);
  EXPECT_EQ(front.toCC[0]["pendingMessage"]["text"], "one");
  EXPECT_EQ(front.toCC[1]["pendingMessage"]["text"], "two");
  EXPECT_EQ(front.toCC[1]["status"], 200);
}

TEST_F(AccountTest, OptionsAnswerDecidesListSubscriptions) {
  registerAccount();
  auto answer = [](std::vector<std::pair<std::string, std::string>> headers) {
    return Json{{"message", registrarAnswer(200, headers)}};
  };
  event(&pj::Account::onOptionsResponse, answer({{"Supported", "replaces, recipient-list-subscribe"}}));
  EXPECT_TRUE(on([this] { return account->rlsSupported(); }));
  event(&pj::Account::onOptionsResponse, answer({}));
  EXPECT_FALSE(on([this] { return account->rlsSupported(); }));
}

// The resource-list server is asked after the first registration, not
// after each new one within ten minutes (a registrar that drops the
// connection for the OPTIONS would have both again and again); a new
// server is asked at once.
TEST_F(AccountTest, OptionsOnceForRegistrationsWithinTenMinutes) {
  registerAccount();
  EXPECT_EQ(sent("queryOptions").size(), 1u);
  auto registeredAgain = [this] {
    event(&pj::Account::onRegStarted, {{"accId", 0}});
    event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
  };
  for (int again = 0; again < 5; ++again) {
    advance(std::chrono::seconds(61));
    registeredAgain();
  }
  EXPECT_EQ(sent("queryOptions").size(), 1u);
  advance(pj::Account::kOptionsRepeat - std::chrono::seconds(5 * 61));
  registeredAgain();
  EXPECT_EQ(sent("queryOptions").size(), 2u);
  front.identity.domain = "s0123456789.pbx.other.test";
  on([this] { account->adoptIdentity(front.identity); });
  registeredAgain();
  ASSERT_EQ(sent("queryOptions").size(), 3u);
  EXPECT_NE(sent("queryOptions").back()["target"].get<std::string>().find("pbx.other.test"), std::string::npos);
}

TEST_F(AccountTest, CheckSyncOnlyFromTheRegistrar) {
  registerAccount();
  auto notify = [](bool fromRegistrar, const char* event) {
    Json message = {{"method", "NOTIFY"}, {"code", -1}, {"reason", ""}, {"body", "reload"},
                    {"headers", Json::array({Json{{"name", "Event"}, {"printed", std::string("Event: ") + event}}})}};
    return Json{{"message", message}, {"fromRegistrar", fromRegistrar}};
  };
  event(&pj::Account::onUnsolicitedNotify, notify(false, "check-sync"));
  event(&pj::Account::onUnsolicitedNotify, notify(true, "presence"));
  EXPECT_TRUE(front.toCC.empty());
  event(&pj::Account::onUnsolicitedNotify, notify(true, "check-sync"));
  ASSERT_EQ(front.toCC.size(), 1u);
  EXPECT_EQ(front.toCC[0], (Json{{"what", "checkSync"}, {"body", "reload"}}));
  front.ccReachable = false;
  event(&pj::Account::onUnsolicitedNotify, notify(true, "check-sync"));
  EXPECT_EQ(front.checkSyncBodies, std::vector<std::string>{"reload"});
}

TEST_F(AccountTest, ReregisterWithoutEngineAccountChecksTheDomain) {
  front.identity = testIdentity("pbx.example.com");
  on([this] { account->reRegister(); });
  EXPECT_TRUE(sent("register").empty());
  EXPECT_EQ(mode(), Mode::failure);
}

TEST_F(AccountTest, AccountAddedDuplicatesAndRefusals) {
  ASSERT_TRUE(newIdSettings(front.identity));
  event(&pj::Account::onAccountAdded, {{"accId", 0}, {"status", 0}});
  event(&pj::Account::onAccountAdded, {{"accId", 1}, {"status", 0}});
  EXPECT_EQ(sent("unregister").back(), (Json{{"what", "unregister"}, {"accId", 1}}));
  EXPECT_EQ(on([this] { return account->id(); }), 0);
  // Refused without an id: failure with the engine's status.
  event(&pj::Account::onAccountAdded, {{"status", 5}});
  EXPECT_EQ(mode(), Mode::failure);
  on([this] {
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<std::string>(events.back().value), "lib responded with 5 on creation");
  });
  // Refused with an id while not resumed: deleted quietly.
  auto deletes = sent("deleteAccount").size();
  event(&pj::Account::onAccountAdded, {{"accId", 2}, {"status", 5}});
  EXPECT_EQ(sent("deleteAccount").size(), deletes + 1);
  EXPECT_EQ(sent("deleteAccount").back()["accId"], 2);
}

TEST_F(AccountTest, StalePendingModeIsRecoveredByDeletingTheAccount) {
  registerAccount();
  event(&pj::Account::onRegStarted, {{"accId", 0}});  // registering again, and then nothing
  ASSERT_EQ(mode(), Mode::registering);
  advance(seconds(10));
  EXPECT_FALSE(newIdSettings(front.identity));  // not stale yet
  advance(seconds(11));
  auto decided = std::make_shared<std::optional<bool>>();
  on([this, decided] {
    auto task = std::make_shared<rt::Task<bool>>(account->onNewIdSettings(true, front.identity));
    task->onDone([task, decided] { *decided = task->result(); });
  });
  ASSERT_EQ(sent("deleteAccount").size(), 1u);
  EXPECT_FALSE(decided->has_value());  // waits for the account to go
  event(&pj::Account::accountDeleted, {{"what", "accountDeleted"}});
  settle();
  ASSERT_TRUE(decided->has_value());
  EXPECT_TRUE(**decided);
  EXPECT_EQ(sent("register").size(), 2u);
}

TEST_F(AccountTest, DisablingWhileRegisteredDeregisters) {
  registerAccount();
  EXPECT_FALSE(newIdSettings(front.identity, false, /*enable=*/false));
  settle();
  EXPECT_EQ(mode(), Mode::unregistering);
  ASSERT_EQ(sent("unregister").size(), 1u);
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
  ASSERT_EQ(sent("deleteAccount").size(), 1u);
  event(&pj::Account::accountDeleted, {{"what", "accountDeleted"}});
  EXPECT_EQ(mode(), Mode::idle);
}

TEST_F(AccountTest, ShutdownEndsDestroyed) {
  registerAccount();
  awaitOn(**worker, [this] { return account->shutdown(true); });
  EXPECT_EQ(mode(), Mode::destroying);
  ASSERT_EQ(sent("unregister").size(), 1u);
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {})}});
  ASSERT_EQ(sent("deleteAccount").size(), 1u);
  event(&pj::Account::accountDeleted, {{"what", "accountDeleted"}});
  EXPECT_EQ(mode(), Mode::destroyed);
  on([this] { EXPECT_EQ(events.back().change, pj::AccountChange::destroyed); });
}

TEST_F(AccountTest, NeedsRegisterByExpiry) {
  registerAccount({{"Expires", std::to_string(90 * 60)}});
  on([this] { EXPECT_EQ(account->needsRegister(front.identity), pj::NeedsRegister::reregister); });
  event(&pj::Account::onRegState, {{"accId", 0}, {"code", 200}, {"message", registrarAnswer(200, {{"Expires", "10800"}})}});
  on([this] { EXPECT_EQ(account->needsRegister(front.identity), pj::NeedsRegister::ok); });
  Identity moved = front.identity;
  moved.port = 5070;
  on([&] { EXPECT_EQ(account->needsRegister(moved), pj::NeedsRegister::register_); });
}
