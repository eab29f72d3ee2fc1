// The endpoint on the fake engine library: start-up, draining, routing and
// the requests of the whole stack.
#include <gtest/gtest.h>

#include "endpoint_harness.h"
#include "net/user_agent.h"
#include "pj/isolated/pjsua_helper.h"

namespace {

std::string event(const Json& map) { return map.dump(); }

}  // namespace

// The harness has already run init with 40 and static_, so the first checks read that call. The
// enum reaches the engine as a number: none is 0, static_ is 1 and progressive is 2.
TEST(Endpoint, InitPassesUserAgentJitterAndDiscard) {
  EndpointHarness h;
  auto init = fake_wrapper::initCall();
  ASSERT_TRUE(init.called);
  EXPECT_EQ(init.userAgent, net::kUserAgent);
  EXPECT_EQ(init.second, "");
  EXPECT_EQ(init.jitterBuffer, 40);
  EXPECT_EQ(init.discardAlgorithm, 1);
  struct Row {
    JitterBufferDiscardAlgorithm discard;
    int expected;
  } rows[] = {{JitterBufferDiscardAlgorithm::none, 0}, {JitterBufferDiscardAlgorithm::progressive, 2}};
  for (const auto& r : rows) {
    // init is run again on the live endpoint, and initCall then reports the newer arguments, 80 in
    // place of 40.
    awaitOn(*h.pjWorker, [&h, &r] { return h.endpoint->init(80, r.discard); });
    EXPECT_EQ(fake_wrapper::initCall().discardAlgorithm, r.expected);
    EXPECT_EQ(fake_wrapper::initCall().jitterBuffer, 80);
  }
}

// The seq numbers make a lost, doubled or swapped event visible: entry i must hold seq i for 0 to
// 299.
TEST(Endpoint, BurstIsDrainedInOrderNoneLost) {
  EndpointHarness h;
  std::vector<std::string> burst;
  for (int i = 0; i < 300; ++i) burst.push_back(event({{"what", "onNotify"}, {"seq", i}}));
  // Half in one wake-up, the rest in many small ones racing the drains.
  fake_wrapper::play(std::vector<std::string>(burst.begin(), burst.begin() + 150));
  // i runs from 150 to 290 in tens, which gives 15 batches of 10 on top of the first 150.
  for (int i = 150; i < 300; i += 10) fake_wrapper::play(std::vector<std::string>(burst.begin() + i, burst.begin() + i + 10));
  ASSERT_TRUE(waitUntil([&] { return h.events.count() == 300; }));
  // Reaching 300 could hide a surplus event still on its way, so the workers are settled before
  // the size is checked again.
  h.settle();
  auto entries = h.events.entries();
  ASSERT_EQ(entries.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(entries[i].event["seq"], i);
  EXPECT_EQ(fake_wrapper::queued(), 0u);
}

TEST(Endpoint, EventOverTheBufferArrivesWholeAndTheNextOneToo) {
  EndpointHarness h;
  // The body is 20480 characters, and its JSON text is longer still. The small event behind it
  // shows that reading the long one leaves nothing over that would spoil the next.
  std::string body(20 * 1024, 'x');
  fake_wrapper::play({event({{"what", "onNotify"}, {"body", body}}), event({{"what", "onNotify"}, {"body", "small"}})});
  ASSERT_TRUE(waitUntil([&] { return h.events.count() == 2; }));
  auto entries = h.events.entries();
  EXPECT_EQ(entries[0].event["body"].get<std::string>().size(), body.size());
  EXPECT_EQ(entries[1].event["body"], "small");
}

// A wake-up says that events may be waiting, not that there are some. Draining an empty queue has
// to end without an event, a message or an error.
TEST(Endpoint, EmptyWakeUpRoutesNothing) {
  EndpointHarness h;
  fake_wrapper::wakeUp();
  fake_wrapper::wakeUp();
  h.settle();
  EXPECT_EQ(h.events.count(), 0u);
  EXPECT_TRUE(h.callControl().empty());
  EXPECT_EQ(h.errorCount(), 0u);
}

// Each row plays one event and names where it must end: an account handler, a call control
// message, or neither when it is logged or dropped. The rows also fix the values filled in on the
// way, such as audioPort -1 for media without a port, an empty mediaList when there is none, and
// state 5 turned into "confirmed".
TEST(Endpoint, RoutesEveryEvent) {
  const Json sip = {{"method", "INFO"}, {"code", -1}, {"reason", ""}, {"headers", Json::array()}, {"body", ""}};
  struct Row {
    const char* name;
    Json event;
    const char* handler;  // the account's handler, or nullptr
    Json toCallControl;   // the message call control gets, or null
  } rows[] = {
      {"accountAdded", {{"what", "accountAdded"}, {"accId", 1}}, "onAccountAdded", nullptr},
      {"onRegStarted", {{"what", "onRegStarted"}}, "onRegStarted", nullptr},
      {"onRegState", {{"what", "onRegState"}}, "onRegState", nullptr},
      {"onAccountDisconnected", {{"what", "onAccountDisconnected"}}, "onDisconnected", nullptr},
      {"callAdded", {{"what", "callAdded"}}, "onCallAdded", nullptr},
      {"onMessageStatus", {{"what", "onMessageStatus"}}, "onMessageStatus", nullptr},
      {"onIncomingCall", {{"what", "onIncomingCall"}}, "onIncomingCall", nullptr},
      {"onMessage", {{"what", "onMessage"}}, "onMessage", nullptr},
      {"onUnsolicitedNotify", {{"what", "onUnsolicitedNotify"}}, "onUnsolicitedNotify", nullptr},
      {"onCallState", {{"what", "onCallState"}, {"callId", 2}}, "onCallState", nullptr},
      {"onNotify", {{"what", "onNotify"}}, "onNotify", nullptr},
      {"onStateChanged", {{"what", "onStateChanged"}}, "onSubscriptionStateChanged", nullptr},
      {"onRefreshNeeded", {{"what", "onRefreshNeeded"}}, "onSubscriptionRefreshNeeded", nullptr},
      {"onOptionsResponse", {{"what", "onOptionsResponse"}}, "onOptionsResponse", nullptr},
      {"onUnsolicitedNotifyResponse", {{"what", "onUnsolicitedNotifyResponse"}}, "onUnsolicitedNotifyResponse",
       nullptr},
      {"accountDeleted", {{"what", "accountDeleted"}}, "accountDeleted", nullptr},
      {"onIpChangeProgress", {{"what", "onIpChangeProgress"}, {"op", 7}}, "onIpChangeProgress", nullptr},
      {"subscribe result of a known subscription", {{"what", "subscribe"}, {"identifier", "bob@pbx#dialog"}, {"status", 0}},
       "handleCallStatus", nullptr},
      {"unsubscribe result of an unknown one is dropped",
       {{"what", "unsubscribe"}, {"identifier", "eve@pbx#dialog"}, {"status", 0}}, nullptr, nullptr},
      {"replacedCall state 5", {{"what", "replacedCall"}, {"callId", 3}, {"newId", 7}, {"state", 5}, {"stateText", "OK"}},
       nullptr,
       {{"what", "callOp"}, {"op", "replaced"}, {"callId", 3}, {"newId", 7}, {"state", "confirmed"}, {"stateText", "OK"}}},
      {"onCallMediaState without audio port",
       {{"what", "onCallMediaState"}, {"callId", 3}, {"mediaList", {{{"type", 1}, {"status", 1}}}}}, nullptr,
       {{"what", "callOp"}, {"op", "mediaState"}, {"callId", 3},
        {"mediaList", {{{"type", 1}, {"status", 1}, {"audioPort", -1}}}}}},
      {"onCallMediaState without list", {{"what", "onCallMediaState"}, {"callId", 3}}, nullptr,
       {{"what", "callOp"}, {"op", "mediaState"}, {"callId", 3}, {"mediaList", Json::array()}}},
      {"onCallTsxState", {{"what", "onCallTsxState"}, {"callId", 3}, {"type", 4}, {"message", sip}}, nullptr,
       {{"what", "callOp"}, {"op", "callTsxState"}, {"callId", 3}, {"type", 4}, {"message", pj::SipMessage::from(sip)->toJson()}}},
      {"onCallRxReinvite", {{"what", "onCallRxReinvite"}, {"callId", 3}}, nullptr,
       {{"what", "callOp"}, {"op", "rxReinvite"}, {"callId", 3}, {"message", nullptr}}},
      {"onTransferStatus",
       {{"what", "onTransferStatus"}, {"callId", 3}, {"statusCode", 200}, {"statusText", "OK"}, {"final", true}}, nullptr,
       {{"what", "callOp"}, {"op", "transfer"}, {"callId", 3}, {"statusCode", 200}, {"statusText", "OK"}, {"final", true}}},
      {"onListAudioDevices", {{"what", "onListAudioDevices"}, {"devices", Json::array()}}, nullptr,
       {{"what", "listAudioDevices"}, {"devices", Json::array()}}},
      {"onTypingIndication", {{"what", "onTypingIndication"}, {"from", "<sip:a@b>"}, {"isTyping", true}}, nullptr,
       {{"what", "messageTyping"}, {"from", "<sip:a@b>"}, {"isTyping", true}}},
      {"onLog", {{"what", "onLog"}, {"level", 3}, {"data", "x"}}, nullptr, nullptr},
      {"unknown name", {{"what", "onSurprise"}}, nullptr, nullptr},
  };
  EndpointHarness h;
  // The recorder accepts results for listed identifiers, so bob's subscribe result is recorded as
  // handleCallStatus, while eve's is refused and dropped.
  h.events.subscribed = {"bob@pbx#dialog"};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto before = h.events.count();
    auto ccBefore = h.callControl().size();
    fake_wrapper::play({event(r.event)});
    h.settle();
    auto entries = h.events.entries();
    if (r.handler) {
      ASSERT_EQ(entries.size(), before + 1);
      EXPECT_EQ(entries.back().handler, r.handler);
    } else {
      EXPECT_EQ(entries.size(), before);
    }
    auto cc = h.callControl();
    if (!r.toCallControl.is_null()) {
      ASSERT_EQ(cc.size(), ccBefore + 1);
      EXPECT_EQ(cc.back(), r.toCallControl);
    } else {
      EXPECT_EQ(cc.size(), ccBefore);
    }
  }
  EXPECT_EQ(h.errorCount(), 0u);
}

// Three bad events go ahead of a good one. The array and the plain text are logged as warnings,
// state 9 throws and is caught by the worker's error boundary, and the onRegState behind them
// still reaches the account.
TEST(Endpoint, BadEventsAreDroppedOrFailAloneAndTheRestIsServed) {
  EndpointHarness h;
  std::vector<logging::LogRecord> records;
  // The sink belongs to the worker, so it is set and cleared there. It refers to the local
  // records, hence it is cleared before they are read and go out of scope.
  h.onPj([&] { logging::setWorkerRecordSink([&](const logging::LogRecord& r) { records.push_back(r); }); });
  fake_wrapper::play({"[1,2]", "not json", event({{"what", "replacedCall"}, {"callId", 3}, {"state", 9}}),
                      event({{"what", "onRegState"}})});
  // Events are served in order, so once the last one is recorded the three before it have been
  // dealt with.
  ASSERT_TRUE(waitUntil([&] { return h.events.count() == 1; }));
  h.settle();
  h.onPj([] { logging::setWorkerRecordSink({}); });
  int warnings = 0;
  for (const auto& r : records) {
    if (r.level == logging::Level::WARNING && r.message.starts_with("pjsua got message that could not be parsed "))
      ++warnings;
  }
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(h.errorCount(), 1u);  // the invite state outside the list
  EXPECT_TRUE(h.callControl().empty());
}

// Feeds onMessage directly on the worker, so the record exists when onPj returns. One event gives
// exactly one record, which shows that a log line is not itself reported as a received message.
TEST(Endpoint, EngineLogLinesByLevelTrimmedWithoutOnMessageLine) {
  EndpointHarness h;
  std::vector<logging::LogRecord> records;
  h.onPj([&] { logging::setWorkerRecordSink([&](const logging::LogRecord& r) { records.push_back(r); }); });
  struct Row {
    int level;
    // Levels 1 to 5 go from SEVERE down to FINER, while 0 and 6 both end at FINEST.
    logging::Level expected;
  } rows[] = {{0, logging::Level::FINEST}, {1, logging::Level::SEVERE}, {2, logging::Level::WARNING},
              {3, logging::Level::INFO},   {4, logging::Level::FINE},   {5, logging::Level::FINER},
              {6, logging::Level::FINEST}};
  for (const auto& r : rows) {
    h.onPj([&] { h.endpoint->onMessage(event({{"what", "onLog"}, {"level", r.level}, {"data", "  line\n"}})); });
  }
  h.onPj([] { logging::setWorkerRecordSink({}); });
  ASSERT_EQ(records.size(), std::size(rows));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, rows[i].expected) << rows[i].level;
    EXPECT_EQ(records[i].message, "line");
    EXPECT_EQ(records[i].loggerName, "pj");
  }
}

// The whole request list is compared, so order and extra requests matter. Eleven calls give ten
// requests, as the empty playTone sends none. The harness's init is not in the list, since the
// fake reports it apart in initCall.
TEST(Endpoint, StackRequests) {
  EndpointHarness h;
  h.onPj([&] {
    // With no country the tone is sent with "en", and "DE" below goes out as "de".
    h.endpoint->playTone({{"what", "playTone"}, {"tone", "knock"}});
    h.endpoint->playTone({{"what", "playTone"}, {"tone", "busy"}, {"country", "DE"}});
    h.endpoint->playTone(Json());
    h.endpoint->stopTone({{"what", "stopTone"}, {"tone", "busy"}});
    h.endpoint->queryAudioDevices();
    // The engine request has another name, setSoundDevice, and carries noImmediateOpen false
    // although the caller gave no such field.
    h.endpoint->setSoundDevice({{"what", "setSound"}, {"capture", 1}, {"playback", 2}});
    h.endpoint->disableSoundDevice();
    h.endpoint->handleConference(pj::ConferenceOp::connect, 1, 2);
    h.endpoint->handleConference(pj::ConferenceOp::destroy, 1, 2);
    h.endpoint->logPjToFile("/tmp/pj.log");
    h.endpoint->destroy();
  });
  std::vector<Json> expected = {
      {{"what", "playTone"}, {"tone", "knock"}, {"country", "en"}},
      {{"what", "playTone"}, {"tone", "busy"}, {"country", "de"}},
      {{"what", "stopTone"}, {"tone", "busy"}},
      {{"what", "queryAudioDevices"}},
      {{"what", "setSoundDevice"}, {"capture", 1}, {"playback", 2}, {"noImmediateOpen", false}},
      {{"what", "disableSoundDevice"}},
      {{"what", "connectConference"}, {"firstCall", 1}, {"secondCall", 2}},
      {{"what", "destroyConference"}, {"firstCall", 1}, {"secondCall", 2}},
      {{"what", "logToFile"}, {"filePath", "/tmp/pj.log"}},
      {{"what", "destroy"}},
  };
  EXPECT_EQ(fake_wrapper::requests(), expected);
}

// The port is written when it is not 5060, whatever the transport: 5061 appears in the URI, but
// 5060 with TLS is left out. secure picks TLS or TCP.
TEST(PjsuaHelper, RegistrarUriAndRemoteParty) {
  struct Row {
    int port;
    bool secure;
    const char* uri;
  } rows[] = {{5060, false, "sip:alice@pbx.example;transport=TCP"},
              {5061, true, "sip:alice@pbx.example:5061;transport=TLS"},
              {5060, true, "sip:alice@pbx.example;transport=TLS"}};
  for (const auto& r : rows) {
    Identity identity;
    identity.username = "alice";
    identity.domain = "pbx.example";
    identity.port = r.port;
    identity.secure = r.secure;
    EXPECT_EQ(pj::buildRegUri(identity), r.uri);
  }
  Identity empty;
  empty.secure = false;
  // Missing user and domain leave their places empty instead of throwing.
  EXPECT_EQ(pj::buildRegUri(empty), "sip:@;transport=TCP");
  EXPECT_EQ(pj::getRemoteUsr("\"Bob\" <sip:bob@pbx>").displayName, "Bob");
  EXPECT_THROW(pj::getRemoteUsr("nothing"), std::invalid_argument);
  // The three credentials are masked, while their keys stay and keep their order.
  EXPECT_EQ(pj::requestForLog({{"what", "register"}, {"password", "pw"}, {"firebaseToken", "f"}, {"pushkitToken", "p"}}),
            R"({"what":"register","password":"***","firebaseToken":"***","pushkitToken":"***"})");
}

// The rule ties the script to the request's name, so sending register makes the fake play three
// events: the account with accId 3, the start of registration, and its state with the registrar's
// answer as a SIP message.
TEST(FakeWrapper, ScriptedRegisterAnswer) {
  EndpointHarness h;
  fake_wrapper::setRule("register", fake_wrapper::registerAnswer(3));
  h.onPj([] { pj::send({{"what", "register"}, {"regUri", "sip:alice@pbx;transport=TCP"}}); });
  ASSERT_TRUE(waitUntil([&] { return h.events.count() == 3; }));
  auto entries = h.events.entries();
  EXPECT_EQ(entries[0].handler, "onAccountAdded");
  EXPECT_EQ(entries[0].event["accId"], 3);
  EXPECT_EQ(entries[1].handler, "onRegStarted");
  EXPECT_EQ(entries[2].handler, "onRegState");
  auto message = pj::SipMessage::from(entries[2].event["message"]);
  // The optional and the header pointer are asserted before they are dereferenced, so a missing
  // message or Server header fails the test without a crash.
  ASSERT_TRUE(message.has_value());
  ASSERT_NE(message->first(pj::hdr::server), nullptr);
  EXPECT_EQ(*message->first(pj::hdr::server), "Tovrandel Bastrion 2.6.1");
  EXPECT_EQ(fake_wrapper::requestsNamed("register").size(), 1u);
}
