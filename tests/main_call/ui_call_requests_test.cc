// What the main worker's call sends to "pjsipPort" and announces, on the
// virtual clock (the call log is off: nothing is stored here).
#include "main_call_fixture.h"

#include "l10n/s.h"

using main_call_test::announcement;
using main_call_test::MainCallTest;
using pj::CallOp;
using pj::CallState;
using pj::PjInvState;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Names = std::vector<std::string>;

namespace {

// The parse result is dereferenced unchecked, so the text has to be a valid address.
pj::NamedUri party(const std::string& text) { return *pj::NamedUri::parse1(text); }

class Requests : public MainCallTest {
 protected:
  void SetUp() override { start(true); }

  // Takes an outgoing call through calling to confirmed. Tests call record only afterwards, so
  // these first changes are not among the ones they hear.
  std::shared_ptr<pj::UiCall> confirmedCall(std::int64_t id, const std::string& uri = "sip:200@pbx.example") {
    auto call = announce(announcement(id, Direction::outgoing, PjInvState::calling, uri));
    state(id, PjInvState::confirmed);
    return call;
  }
  // The change kinds a call announces, by name.
  void record(const std::shared_ptr<pj::UiCall>& call) {
    on([this, call] {
      // The call's id is part of the key, so registrations for different calls do not share one.
      call->registerCallback({this, static_cast<int>(call->callId)}, [this](const std::vector<CallEvent>& events) {
        for (const auto& e : events) changes.push_back(enumName(e.change));
      });
    });
  }
  // As the callbacks run on the worker, an empty turn lets the queued ones finish before the names
  // are copied.
  Names heard() {
    on([] {});
    return on([this] { return changes; });
  }
  // Puts text and display time into one string, so a single comparison covers both.
  Names toasts() {
    return on([] {
      Names out;
      auto* t = dynamic_cast<pj::RecordingToasts*>(pj::CallServices::instance().toasts.get());
      for (const auto& shown : t->shown) out.push_back(shown.text + " / " + std::to_string(shown.seconds));
      return out;
    });
  }

  Names changes;  // touched on the worker only
};

TEST_F(Requests, AcceptTwiceSendsOneAnswerUntilTheNextStateChange) {
  auto call = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  // Both calls run in one worker turn, so no state report can come between them and release the
  // second answer.
  on([call] {
    call->accept();
    call->accept();
  });
  auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["op"], "answer");
  EXPECT_EQ(messages[0]["uuid"], "uuid-1");
  EXPECT_EQ(messages[0]["callId"], 1);
  // A state report that changes nothing still clears the pending answer.
  event(1, CallOp::callState,
        {{"state", "incoming"}, {"stateText", "INCOMING"}, {"lastStatus", {{"code", 180}, {"text", "Ringing"}}}});
  // The call is still incoming, but the report has cleared the pending answer, so this accept
  // sends a second one.
  on([call] { call->accept(); });
  EXPECT_EQ(sent(), (Names{"callOp answer", "callOp answer"}));
}

TEST_F(Requests, HoldOnlyFromConnectedResumeOnlyFromHeld) {
  auto ringing = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  auto call = confirmedCall(2);
  on([ringing, call] {
    ringing->hold(true);  // not connected: nothing
    call->hold(false);    // not held: nothing
    call->hold(true);
  });
  // The SIP worker's echo, then a second hold of the held call.
  event(2, CallOp::hold, {{"isHeld", true}});
  on([call] { call->hold(true); });
  // Of the four requests so far only one was sent: the hold of the connected call. The ringing
  // call, the resume of a call not held and the repeated hold sent nothing.
  EXPECT_EQ(sent(), (Names{"callOp hold"}));
  // A time above 0 means the call is held. Resuming sets it back to 0, so the field serves as flag
  // and start time at once.
  EXPECT_GT(on([call] { return call->heldSince; }), 0);
  on([call] { call->hold(false); });
  EXPECT_EQ(sent(), (Names{"callOp hold", "callOp resume"}));
  EXPECT_EQ(on([call] { return call->heldSince; }), 0);
}

TEST_F(Requests, MediaWithoutPortStartsOnlyTheAudioCheckUntilDisconnected) {
  auto call = confirmedCall(1);
  record(call);
  // Neither entry offers a port, one with -1 and one with none at all, so there is nothing to
  // connect and only the timer for the audio check starts.
  event(1, CallOp::mediaState,
        {{"mediaList", {{{"type", 1}, {"status", 1}, {"audioPort", -1}}, {{"type", 1}, {"status", 1}}}}});
  EXPECT_TRUE(sent().empty());
  // The check is due after exactly 5000 ms: nothing at 4999, one message a millisecond later, and
  // the next one after another five seconds.
  advance(milliseconds(4999));
  EXPECT_TRUE(sent().empty());
  advance(milliseconds(1));
  EXPECT_EQ(sent(), (Names{"callOp checkAudio"}));
  advance(seconds(5));
  EXPECT_EQ(sent(), (Names{"callOp checkAudio", "callOp checkAudio"}));
  state(1, PjInvState::disconnected);
  // Fifteen seconds would be enough for three more checks, so an unchanged count of 2 shows that
  // the end of the call stopped the timer.
  advance(seconds(15));
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_EQ(heard(), (Names{"dlgState", "state"}));  // no media event
}

TEST_F(Requests, FirstMediaPortConnectsSoundWithTheMuteFlag) {
  auto call = confirmedCall(1);
  // Muted before any sound is connected, so the flag has to be remembered and sent along with the
  // later connectSound.
  on([call] { call->mute(true); });
  record(call);
  // Port 0 is passed over, 4 is the first usable one and is taken, and 5 is ignored. That gives
  // one connectSound, after the message sent for the mute.
  event(1, CallOp::mediaState,
        {{"mediaList",
          {{{"type", 1}, {"status", 1}, {"audioPort", 0}},
           {{"type", 1}, {"status", 1}, {"audioPort", 4}},
           {{"type", 1}, {"status", 1}, {"audioPort", 5}}}}});
  auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 2u);
  // The whole encoded message is compared, so an added or missing field fails as well.
  EXPECT_EQ(
      messages[1],
      pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::callOp,
                        {{"op", "connectSound"}, {"callId", 1}, {"port", 4}, {"muted", true}, {"loopback", false}}));
  EXPECT_EQ(heard(), (Names{"media"}));
}

TEST_F(Requests, HiddenCallIgnoresMedia) {
  auto map = announcement(1, Direction::outgoing, PjInvState::confirmed);
  map["hidden"] = true;
  announce(map);
  event(1, CallOp::mediaState, {{"mediaList", {{{"type", 1}, {"status", 1}, {"audioPort", 4}}}}});
  // Long enough for two rounds of the five-second audio check, so this also shows that no timer
  // was started.
  advance(seconds(10));
  EXPECT_TRUE(sent().empty());
}

TEST_F(Requests, RepeatedOrTextlessStateReportChangesNothing) {
  auto call = confirmedCall(1);
  record(call);
  state(1, PjInvState::confirmed);  // same state, same text
  // The state would be a real change, from confirmed to disconnected, but a report without a state
  // text is ignored as a whole.
  event(1, CallOp::callState,
        {{"state", "disconnected"}, {"lastStatus", {{"code", 180}, {"text", "Ringing"}}}});  // no text
  EXPECT_TRUE(heard().empty());
  EXPECT_EQ(on([call] { return call->invState; }), PjInvState::confirmed);
}

TEST_F(Requests, BlindTransferOfAHeldCallResumesThenTransfers242msAfterTheHoldEvent) {
  auto call = confirmedCall(1);
  // No echo from the SIP worker follows, so the hold requested here is by itself enough to make
  // the transfer resume first.
  on([call] { call->hold(true); });
  forgetSent();
  on([call] { call->transferTo(party("sip:300@pbx.example")); });
  EXPECT_EQ(sent(), (Names{"callOp resume"}));
  // The transfer waits 242 ms after the resume: at 241 only the resume is out, and one millisecond
  // later the transfer follows.
  advance(milliseconds(241));
  EXPECT_EQ(sent(), (Names{"callOp resume"}));
  advance(milliseconds(1));
  auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["op"], "transfer");
  EXPECT_EQ(messages[1]["method"], "transfer");
  // The target travels as JSON, so it is parsed back before the comparison.
  EXPECT_EQ(pj::NamedUri::fromJson(messages[1]["target"]).toString(), "sip:300@pbx.example");
  EXPECT_EQ(on([call] { return call->transferTarget->toString(); }), "sip:300@pbx.example");
}

TEST_F(Requests, UnansweredCallIsRedirectedAndADisconnectedOneRefused) {
  auto ringing = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  on([ringing] { ringing->transferTo(party("sip:300@pbx.example")); });
  auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  // A call not yet answered has no connection to transfer, so the caller is redirected with a
  // different method.
  EXPECT_EQ(messages[0]["method"], "movedTemporarily");
  state(1, PjInvState::disconnected);
  forgetSent();
  // Once disconnected, the same request sends nothing at all.
  on([ringing] { ringing->transferTo(party("sip:300@pbx.example")); });
  EXPECT_TRUE(sent().empty());
}

// A transfer target beyond what the engine parses quickly (a number of
// 20,000 digits, a 65-digit one) never goes to the SIP worker; the user is
// told. One at the bound goes.
TEST_F(Requests, ATransferTargetBeyondTheEngineBoundsIsRefusedWithAToast) {
  auto call = confirmedCall(1);
  forgetSent();
  // The text is looked up and not written out, so the test does not depend on the language in use.
  const std::string tooLong = on([] { return S::current().numberTooLongToCall(); });
  // Two different ways over the limit: a plain number of 20,000 digits, and a star followed by 65
  // digits, just one more than the 64 accepted below.
  for (const std::string& target : {"sip:" + std::string(20'000, '3') + "@pbx.example",
                                    "sip:*" + std::string(65, '3') + "@pbx.example"}) {
    on([call, target] { call->transferTo(party(target)); });
  }
  EXPECT_TRUE(sent().empty());
  // Each refused attempt shows its own toast for ten seconds, even though the text is the same.
  EXPECT_EQ(toasts(), (Names{tooLong + " / 10", tooLong + " / 10"}));
  on([call] { call->transferTo(party("sip:*" + std::string(64, '3') + "@pbx.example")); });
  EXPECT_EQ(sent(), (Names{"callOp transfer"}));
}

// Attended transfer of call A (id 1) to call B (id 2).
struct ReplacesRow {
  const char* name;
  Direction aDirection;
  PjInvState aState;
  Direction bDirection;
  PjInvState bState;
  std::int64_t hungUp;      // call hung up at once; 0: none
  std::int64_t redirected;  // call transferred 242 ms after the hung-up call changed
  // The method expected in the transfer message, which follows from the state of the call that is
  // kept.
  const char* method;
};

// Two connected calls are joined by a single transferReplaces and none is hung up. Otherwise one
// call is hung up and the other sent to its party. An incoming unanswered call is the one kept and
// is redirected with movedTemporarily, while an outgoing call still calling is the one hung up and
// the connected call gets a normal transfer. For example, in BCalling call 2 is hung up and call 1
// is transferred to 202.
const ReplacesRow kReplaces[] = {
    {"AIncoming", Direction::incoming, PjInvState::incoming, Direction::outgoing, PjInvState::confirmed, 2, 1,
     "movedTemporarily"},
    {"BIncoming", Direction::outgoing, PjInvState::confirmed, Direction::incoming, PjInvState::incoming, 1, 2,
     "movedTemporarily"},
    {"BCalling", Direction::outgoing, PjInvState::confirmed, Direction::outgoing, PjInvState::calling, 2, 1,
     "transfer"},
    {"BothConnected", Direction::outgoing, PjInvState::confirmed, Direction::outgoing, PjInvState::confirmed, 0, 0,
     "transferReplaces"},
    {"ACalling", Direction::outgoing, PjInvState::calling, Direction::outgoing, PjInvState::confirmed, 1, 2,
     "transfer"},
};

// Builds on Requests for its setup and helpers and adds only the table parameter.
class Replaces : public Requests, public ::testing::WithParamInterface<ReplacesRow> {};

TEST_P(Replaces, AttendedTransfer) {
  const auto& row = GetParam();
  auto a = announce(announcement(1, row.aDirection, row.aState, "sip:201@pbx.example"));
  auto b = announce(announcement(2, row.bDirection, row.bState, "sip:202@pbx.example"));
  on([a, b] { a->transferToReplaces(b); });
  auto messages = sentMessages();
  // Both calls count as ended on this side at once, before either of them reports a change.
  EXPECT_TRUE(on([a, b] { return a->callData.terminatedLocally == true && b->callData.terminatedLocally == true; }));
  if (!row.hungUp) {
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["callId"], 1);
    EXPECT_EQ(messages[0]["method"], "transferReplaces");
    // Here the target is the id of the other call and not an address as in the plain transfers.
    EXPECT_EQ(messages[0]["target"], 2);
    return;
  }
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["op"], "hangup");
  EXPECT_EQ(messages[0]["callId"], row.hungUp);
  EXPECT_EQ(messages[0]["reason"], "transferred");
  // No timer runs yet: the second message waits for the hung-up call to change, however long that
  // takes.
  advance(seconds(1));  // nothing until the hung-up call changes
  EXPECT_EQ(sent().size(), 1u);
  // This change starts the 242 ms, so again nothing is sent at 241 and the transfer follows one
  // millisecond later.
  state(row.hungUp, PjInvState::disconnected);
  advance(milliseconds(241));
  EXPECT_EQ(sent().size(), 1u);
  advance(milliseconds(1));
  messages = sentMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["op"], "transfer");
  EXPECT_EQ(messages[1]["callId"], row.redirected);
  EXPECT_EQ(messages[1]["method"], row.method);
  // The remaining call is sent to the party of the hung-up one: 201 if call 1 was hung up,
  // otherwise 202.
  EXPECT_EQ(pj::NamedUri::fromJson(messages[1]["target"]).toString(),
            row.hungUp == 1 ? "sip:201@pbx.example" : "sip:202@pbx.example");
}

INSTANTIATE_TEST_SUITE_P(Table, Replaces, ::testing::ValuesIn(kReplaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Requests, TransferStatusToastsOnlyWithAViewContext) {
  auto call = confirmedCall(1, "\"Alice\" <sip:201@pbx.example>");
  // Set directly, without a real transfer, because the toast takes Bob's name from here.
  on([call] { call->transferTarget = party("\"Bob\" <sip:202@pbx.example>"); });
  record(call);
  // Three kinds of answer: 100 is only progress and shows no toast, 202 reports success and 486
  // failure. All three are announced to the listeners.
  for (int code : {100, 202, 486})
    event(1, CallOp::transfer, {{"statusCode", code}, {"statusText", "x"}, {"final", false}});
  EXPECT_EQ(toasts(), (Names{"Alice was forwarded to Bob / 4", "Alice could not be forwarded to Bob / 4"}));
  EXPECT_EQ(heard(), (Names{"transferStatus", "transferStatus", "transferStatus"}));
  // Without a view context even the final 200, which would otherwise report success, shows
  // nothing, so the number of toasts stays at 2.
  control->withContext = false;
  event(1, CallOp::transfer, {{"statusCode", 200}, {"statusText", "OK"}, {"final", true}});
  EXPECT_EQ(toasts().size(), 2u);
}

TEST_F(Requests, ReplacedCallIsFoundUnderItsNewId) {
  auto call = confirmedCall(3);
  record(call);
  // The state is the same as before but the text is new, and that is enough for the dlgState
  // event. An identical text would change nothing.
  event(3, CallOp::replaced, {{"newId", 7}, {"state", "confirmed"}, {"stateText", "CONFIRMED again"}});
  EXPECT_EQ(heard(), (Names{"idChanged", "dlgState"}));
  // The old id stays valid next to the new one, so late events that still carry 3 reach the same
  // call.
  EXPECT_TRUE(on([this, call] { return repo->getCall(7) == call && repo->getCall(3) == call; }));
  on([call] { call->hangUp("bye"); });
  auto messages = sentMessages();
  ASSERT_EQ(messages.size(), 1u);
  // What the call sends after the replacement must carry the new id 7.
  EXPECT_EQ(messages[0]["callId"], 7);
  // A hang-up given only a reason sends code 0.
  EXPECT_EQ(messages[0]["code"], 0);
}

TEST_F(Requests, EventForAnUnknownCallIsDropped) {
  announce(announcement(1, Direction::incoming, PjInvState::incoming));
  // No call has id 9. The event must neither fail nor end call 1, the only one there is.
  state(9, PjInvState::disconnected);
  EXPECT_EQ(on([this] { return repo->getCall(1)->invState; }), PjInvState::incoming);
}

TEST_F(Requests, DtmfCarriesTheConfiguredMethodAndSpeakerGoesThroughCallControl) {
  // Set before the digits are sent, since the message carries the configured method along with
  // them.
  control->identity.dtmfMethod = DtmfMethod::sipInfo;
  auto call = confirmedCall(1);
  on([call] {
    call->sendDtmf("12#");
    call->activateSpeaker(true);
  });
  auto messages = sentMessages();
  // Only the digits go to the SIP worker. The speaker request reaches the call control instead and
  // names the call by its uuid, not by its numeric id.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["digits"], "12#");
  EXPECT_EQ(messages[0]["configured"], "sipInfo");
  EXPECT_EQ(control->speaker, (std::vector<std::pair<std::string, bool>>{{"uuid-1", true}}));
}

}  // namespace
