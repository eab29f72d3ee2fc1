// Call control's dispatch, registration handling, actions, main call,
// ringing, boot completion and exit against a test "pjsipPort".
#include "call_control_fixture.h"
#include "config/general_settings.h"
#include "config/live_config.h"
#include "config/message_data.h"

namespace call_control_test {
namespace {

using pj::PjInvState;

// The announcement goes out without a uuid, so call control has to supply one; 36 is the length of
// a UUID in text form with its hyphens.
TEST_F(CallControlTest, NewCallIsAckedAndTakesDefaults) {
  Json m = main_call_test::announcement(7, Direction::incoming, PjInvState::incoming);
  m.erase("uuid");
  fromPj(m);
  auto acks = sentOf("ack");
  ASSERT_EQ(acks.size(), 1u);
  // Compared as a whole object, so an additional field in the ack would fail the test too.
  EXPECT_EQ(acks[0], (Json{{"what", "ack"}, {"acked", "newCall"}, {"callId", 7}, {"accId", 0}}));
  auto call = on([this] { return cc().callRepository().getCall(7); });
  ASSERT_TRUE(call);
  EXPECT_EQ(call->uuid.size(), 36u);
  EXPECT_FALSE(call->hidden);
  EXPECT_EQ(call->stateText, "");
}

// Feeds malformed and unmatched messages through the intake and checks that each leaves its one
// log line at the stated level. The second half covers kinds that arrive without data, and the
// account's end.
TEST_F(CallControlTest, DispatchTable) {
  struct Case {
    Json message;
    std::string logged;  // a line the message leaves
    logging::Level level;
  };
  std::vector<Case> cases{
      {Json(42), "message not handled", logging::Level::FINE},
      {Json{{"x", 1}}, "what is null", logging::Level::FINE},
      {Json{{"what", 3}}, "no what found", logging::Level::FINE},
      {Json{{"what", "callOp"}, {"callId", 1}}, " : callOp is null", logging::Level::WARNING},
      {Json{{"what", "callOp"}, {"callId", 1}, {"op", 5}}, " : callOp has wrong type", logging::Level::WARNING},
      {Json{{"what", "notify"},
            {"identifier", "u@h#dialog"},
            {"lastVersion", 1},
            {"version", 1},
            {"originalBody", ""},
            {"headers", Json::object()},
            {"body", Json::object()}},
       "found no container to handle NOTIFY for id: u@h#dialog", logging::Level::FINE},
      {Json{{"what", "subscriptionState"}, {"identifier", "u@h#dialog"}, {"stateName", "TERMINATED"}},
       "found no container to handle terminated for id: u@h#dialog", logging::Level::FINE},
      {Json{{"what", "callFailed"}, {"uri", {{"uriString", "sip:9@pbx.example"}}}, {"status", 404}},
       "call to sip:9@pbx.example failed status: 404", logging::Level::INFO},
  };
  for (const auto& c : cases) {
    fromPj(c.message);
    // The count covers the log since SetUp, so the texts in the table must stay distinct: a text
    // matching another case's line as well would give 2.
    EXPECT_EQ(countLogged(c.logged, c.level), 1) << c.message.dump();
  }
  // Bare kinds: logged, nothing else; a completed exit ends the account.
  on([this] {
    // These are passed as enum values, straight to the intake, because fromPj can deliver only
    // JSON text.
    for (auto what : {pj::What::registrationChanged, pj::What::newCall, pj::What::exitRequested}) {
      cc().onMessageFromPj(what);
    }
  });
  EXPECT_EQ(countLogged("state is null/null", logging::Level::FINE), 1);
  EXPECT_EQ(countLogged("got new call data null", logging::Level::FINE), 1);
  EXPECT_TRUE(sentOf("ack").empty());
  EXPECT_EQ(on([this] { return cc().mode(); }), std::nullopt);
  // Registered after the bare kinds have run, so the list compared below starts with
  // accountCreated. Events come in batches, hence the loop.
  on([this] { cc().registerCallback({this, 1}, [this](const CallControl::Events& e) {
    for (const auto& ev : e) events.push_back(ev.change);
  }); });
  fromPj({{"what", "accountCreated"}, {"accId", 0}});
  // Unlike the bare kind above, this one carries the status completed, and that is what moves the
  // mode to destroyed.
  fromPj({{"what", "exitRequested"}, {"status", "completed"}, {"accId", 0}});
  EXPECT_EQ(on([this] { return cc().mode(); }), pj::Mode::destroyed);
  EXPECT_EQ(on([this] { return events; }),
            (std::vector<CcChange>{CcChange::creatingAccount, CcChange::terminatingAccount}));
  fromPj({{"what", "missedCall"}, {"callerName", "Bob"}});
  EXPECT_EQ(onNotifications([](auto& n) { return n.missedCalls.size() == 1 && n.missedCalls[0].count == 1 &&
                                                  n.missedCalls[0].callerName == "Bob"; }),
            true);
}

// Checks which text a failed call shows. Two status values have their own sentence, others fall
// back to the general one with the code in it, and a message without a status shows -1. A hidden
// call that fails shows nothing, even with a code that toasts otherwise.
TEST_F(CallControlTest, CallFailedToasts) {
  struct Case {
    Json fields;
    std::optional<std::string> toast;
  };
  std::vector<Case> cases{
      {{{"status", 450001}}, "Please activate the authorisation to access the microphone for the Softphone App."},
      {{{"status", 70010}}, "The maximum number of simultaneous calls has already been reached."},
      {{{"status", 404}}, "The call was not successful (errorcode=404)."},
      {{{"status", 404}, {"hidden", true}}, std::nullopt},
      {Json::object(), "The call was not successful (errorcode=-1)."},
  };
  // SetUp loads German; the expected texts are English.
  on([] { S::load("en"); });
  // The toast list keeps growing, so this tracks the expected length. It is raised only by cases
  // that toast, and a silent case must leave the length as it was.
  std::size_t before = 0;
  for (const auto& c : cases) {
    Json m{{"what", "callFailed"}, {"uri", {{"uriString", "sip:9@pbx.example"}}}};
    for (auto& [k, v] : c.fields.items()) m[k] = v;
    fromPj(m);
    auto shown = toasts();
    if (c.toast) {
      ASSERT_EQ(shown.size(), before + 1) << m.dump();
      EXPECT_EQ(shown.back().text, *c.toast);
      EXPECT_EQ(shown.back().seconds, 10);
      before++;
    } else {
      EXPECT_EQ(shown.size(), before) << m.dump();
    }
  }
}

// Walks one call control through a series of registration messages, so the order matters: the
// notices and the tray icons checked at the end are the sum of the steps before.
TEST_F(CallControlTest, RegStateTable) {
  // Incomplete: flag and version taken, nothing else.
  fromPj({{"what", "registrationChanged"}, {"mode", "registered"}, {"isAtBastrion", true},
          {"pbxVersion", Version::parse("2.6.1").toJson()}});
  EXPECT_EQ(on([this] { return cc().mode(); }), std::nullopt);
  EXPECT_TRUE(on([this] { return cc().isAtBastrion(); }));
  EXPECT_EQ(on([this] { return cc().pbxVersion()->toString(); }), Version::parse("2.6.1").toString());
  EXPECT_TRUE(onWindow([](auto& w) { return w.trayIcons; }).empty());

  registered();
  // The complete message sets the mode and, as the helper sends the flag as false, also takes back
  // the bastion flag set above.
  EXPECT_EQ(on([this] { return cc().mode(); }), pj::Mode::registered);
  EXPECT_FALSE(on([this] { return cc().isAtBastrion(); }));
  // A failure without an applied network change raises no notice.
  fromPj(regChanged("failure", 503));
  EXPECT_EQ(onNotifications([](auto& n) { return n.registerNotifications.size(); }), 0u);
  // After an applied change: one notice; the same code again: none; a
  // status without code gives 501. The first list is the initial one.
  auto change = [this](ConnectivityKind kind) { on([this, kind] { connectivity->listener({kind}); }); };
  change(ConnectivityKind::wifi);
  EXPECT_TRUE(sentOf("networkChanged").empty());
  change(ConnectivityKind::mobile);
  // Two lists went in but one message comes out: wifi is taken as the starting point, and mobile
  // is the first real change.
  EXPECT_EQ(sentOf("networkChanged"),
            (std::vector<Json>{{{"what", "networkChanged"}, {"noticed", false}, {"disconnected", false}}}));
  // First failure after the change to mobile: notice one, with code 408. The vpn change that
  // follows would permit another, but the code is again 408, so the count stays at 1.
  fromPj(regChanged("failure", 408));
  change(ConnectivityKind::vpn);
  fromPj(regChanged("failure", 408));
  EXPECT_EQ(onNotifications([](auto& n) { return n.registerNotifications.size(); }), 1u);
  change(ConnectivityKind::other);
  // The status is there but has no code, so it counts as 501. That differs from 408 and raises the
  // second notice.
  fromPj({{"what", "registrationChanged"}, {"mode", "failure"}, {"status", {{"text", "no code"}}}});
  auto notices = onNotifications([](auto& n) {
    std::vector<std::pair<std::string, int>> out;
    for (auto& r : n.registerNotifications) out.emplace_back(r->title, r->dismissed);
    return out;
  });
  ASSERT_EQ(notices.size(), 2u);
  // The older notice has been dismissed once by now, so the two do not stand side by side.
  EXPECT_EQ(notices[0], std::make_pair(std::string("408"), 1));
  EXPECT_EQ(notices[1].first, "501");
  registered();
  // Registering successfully takes the remaining notice down.
  EXPECT_EQ(onNotifications([](auto& n) { return n.registerNotifications[1]->dismissed; }), 1);
  fromPj(regChanged("noNetwork"));
  fromPj(regChanged("registering"));
  // Traced: registered gives online; the failures 503, 408, 408 and the one without a code give
  // four times offline; registered gives online again. The last two messages, noNetwork and
  // registering, add a single offline between them.
  EXPECT_EQ(onWindow([](auto& w) { return w.trayIcons; }),
            (std::vector<std::string>{"online", "offline", "offline", "offline", "offline", "online", "offline"}));
}

// Losing the registration on purpose ends the hidden calls as well as the visible ones, but the
// user hears and reads about it only if a visible call was among them.
TEST_F(CallControlTest, UnregisteringHangsUpAllCallsToastOnlyForVisible) {
  struct Case {
    bool visible;
    std::size_t toasts;
    std::size_t busyTones;
  };
  // Round one has just the hidden call: one hangup, no toast, no tone. Round two adds a visible
  // call: two hangups, yet still one toast and one tone, so they are given per event and not per
  // call.
  for (auto c : {Case{false, 0, 0}, Case{true, 1, 1}}) {
    registered();
    forgetSent();
    auto hidden = newCall(1, Direction::outgoing, PjInvState::confirmed, {{"hidden", true}});
    if (c.visible) newCall(2, Direction::incoming, PjInvState::incoming);
    // Toasts are kept across rounds and compared by difference, whereas the sent messages were
    // cleared at the top of the round.
    std::size_t before = toasts().size();
    fromPj(regChanged("unregistering"));
    std::size_t hangups = 0;
    for (const auto& m : sentOf("callOp")) hangups += m.value("op", "") == "hangup";
    EXPECT_EQ(hangups, c.visible ? 2u : 1u);
    EXPECT_EQ(toasts().size() - before, c.toasts);
    EXPECT_EQ(sentOf("playTone").size(), c.busyTones);
    if (c.toasts) {
      EXPECT_EQ(toasts().back().seconds, 15);
    }
    // Both ids are used again in the next round, so the calls have to be over by then. In the
    // first round call 2 was not announced, and its state message finds no call.
    pjState(1, PjInvState::disconnected);
    pjState(2, PjInvState::disconnected);
  }
}

// Follows dialling from refusal to success: not registered, then a URI dial that waits for its
// announcement, then a second dial while the first call is still calling, and last a dial without
// a target.
TEST_F(CallControlTest, DoCallTable) {
  // Not registered: no call; a toast only for a visible dial with a context.
  struct Unregistered {
    bool hidden;
    bool withContext;
    std::size_t toasts;
  };
  // The result is null in all three cases and the refusal is logged each time, which gives the
  // count of 3 below. A toast needs both a visible dial and a context to show it in.
  for (auto c : {Unregistered{false, true, 1}, Unregistered{true, true, 0}, Unregistered{false, false, 0}}) {
    std::size_t before = toasts().size();
    auto call = awaitOn(**worker, [this, c] {
      call_control::DialOptions options;
      options.hidden = c.hidden;
      options.ctx = c.withContext ? &control->context : nullptr;
      return cc().doCall(std::string("200"), options);
    });
    EXPECT_EQ(call, nullptr);
    EXPECT_EQ(toasts().size() - before, c.toasts);
  }
  EXPECT_EQ(countLogged("cannot make a call, not registered", logging::Level::INFO), 3);
  EXPECT_TRUE(sentOf("newCall").empty());

  registered();
  // A URI takes the identity's domain, without port, parameters, headers.
  auto uri = pj::NamedUri::parse1("<sip:300;x=y@other.example:5070;transport=tcp?Subject=hi>");
  ASSERT_TRUE(uri);
  // startOn hands back a future without waiting. Using awaitOn here would block, because the dial
  // ends only after the announcement that this test sends further down.
  auto dial = startOn(**worker, [this, uri] {
    call_control::DialOptions options;
    options.uri = *uri;
    options.headers = Json{{"Replaces", "abc"}};
    return cc().doCall(std::nullopt, options);
  });
  auto sentCalls = sentOf("newCall");
  ASSERT_EQ(sentCalls.size(), 1u);
  // Of the given URI only the user part 300 is kept: host, port, the x and transport parameters
  // and the Subject header are gone, and the domain is the identity's.
  EXPECT_EQ(pj::NamedUri::fromJson(sentCalls[0]["target"]).uri->toString(), "sip:300@pbx.example");
  EXPECT_EQ(sentCalls[0]["headers"], (Json{{"Replaces", "abc"}}));
  EXPECT_EQ(sentCalls[0]["hidden"], false);
  // An incoming call meanwhile leaves the dial waiting; the outgoing one ends it.
  newCall(5, Direction::incoming, PjInvState::incoming);
  // A zero wait just asks whether the future is ready. The direction of the announced call is what
  // tells the dial's own call from a foreign one.
  EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout);
  newCall(6, Direction::outgoing, PjInvState::calling);
  // These 5 s are real time, a bound for the worker to deliver the result; the virtual clock does
  // not move here.
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dial.get()->callId, 6);

  // A visible dial ends the call still calling; a hidden one does not.
  forgetSent();
  // Call 6 is still in the calling state, and the hidden dial leaves it alone. The future is
  // dropped, since only the messages sent matter.
  startOn(**worker, [this] { return cc().doCall(std::string("*21#"), {std::nullopt, true, std::nullopt, false}); });
  EXPECT_TRUE(sentOf("callOp").empty());
  // Same situation, but visible: call 6 is hung up to make room, and this is logged as SEVERE.
  startOn(**worker, [this] { return cc().doCall(std::string("201"), {}); });
  auto ops = sentOf("callOp");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["op"], "hangup");
  EXPECT_EQ(ops[0]["callId"], 6);
  EXPECT_EQ(countLogged("to start new call to", logging::Level::SEVERE), 1);

  // No target.
  auto none = awaitOn(**worker, [this] {
    call_control::DialOptions options;
    options.ctx = &control->context;
    return cc().doCall(std::nullopt, options);
  });
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(toasts().back().text, "Cannot make a call, missing target.");
  EXPECT_EQ(toasts().back().seconds, 10);
}

// Compares two visible dials beside a connected call. They differ in the last option: false leaves
// the connected call as it is, while the default puts it on hold first.
TEST_F(CallControlTest, DoCallHoldsConnectedCallsUnlessAsked) {
  registered();
  newCall(1, Direction::outgoing, PjInvState::confirmed);
  forgetSent();
  startOn(**worker, [this] { return cc().doCall(std::string("201"), {std::nullopt, false, std::nullopt, false}); });
  EXPECT_TRUE(sentOf("callOp").empty());
  auto dial = startOn(**worker, [this] { return cc().doCall(std::string("202"), {}); });
  auto ops = sentOf("callOp");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["op"], "hold");
  // Nothing announced: no call after 6 s.
  advance(5999ms);
  EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout);
  advance(1ms);
  ASSERT_EQ(dial.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(dial.get(), nullptr);
}

// Covers a dial asked for before registration. It is held back until the registration comes, and
// given up if that takes too long.
TEST_F(CallControlTest, DoCallWaitForRegister) {
  auto late = startOn(**worker, [this] { return cc().doCallWaitForRegister("200"); });
  advance(4000ms);
  // After 4 s nothing has been sent, and the registration then releases the dial at once, without
  // a further step of the clock.
  EXPECT_TRUE(sentOf("newCall").empty());
  registered();
  EXPECT_EQ(sentOf("newCall").size(), 1u);
  // This announces the call from the engine's side, which completes the dial; it is not the
  // newCall message counted above.
  newCall(3, Direction::outgoing);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(late.get()->callId, 3);

  // Takes the registration away again, so that the second dial has to wait.
  fromPj(regChanged("idle"));
  auto never = startOn(**worker, [this] { return cc().doCallWaitForRegister("200"); });
  // The wait ends at 10 s: still pending at 9999 ms, null one millisecond later.
  advance(9999ms);
  EXPECT_EQ(never.wait_for(0s), std::future_status::timeout);
  advance(1ms);
  ASSERT_EQ(never.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(never.get(), nullptr);
  EXPECT_EQ(countLogged("still not registered after some waiting time", logging::Level::INFO), 1);
  registered();
  // Still 1, from the first dial: sent messages were not cleared, and a registration after the
  // limit must not revive the dial that gave up.
  EXPECT_EQ(sentOf("newCall").size(), 1u);
}

// An answer may be asked for by uuid before the call is known. The wish is kept, passes over call
// 3, whose uuid differs, and is carried out when call 4 is announced.
TEST_F(CallControlTest, AnswerUuidBeforeTheAnnouncement) {
  on([this] { cc().answerUuid("uuid-4"); });
  newCall(3, Direction::incoming, PjInvState::incoming);
  EXPECT_TRUE(sentOf("callOp").empty());
  newCall(4, Direction::incoming, PjInvState::incoming);
  auto ops = sentOf("callOp");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["op"], "answer");
  EXPECT_EQ(ops[0]["callId"], 4);
  // Sending the answer does not yet make the call the main one; no connected state has come in.
  EXPECT_EQ(on([this] { return cc().mainCall(); }), nullptr);
}

// Splitting takes a conference of two apart: the first call stays the main call and the second is
// put on hold.
TEST_F(CallControlTest, SplitConferenceSendsTwoDestroys) {
  auto first = newCall(1, Direction::outgoing, PjInvState::confirmed);
  auto second = newCall(2, Direction::outgoing, PjInvState::confirmed);
  on([this, first, second] {
    cc().setNewMain(first, second);
    // Registered after the conference is set up, because the list compared below is to hold just
    // the one change from the split.
    cc().registerCallback({this, 2}, [this](const CallControl::Events& e) {
      for (const auto& ev : e) events.push_back(ev.change);
    });
  });
  forgetSent();
  on([this] { cc().splitConference(); });
  int destroys = 0;
  // Adds a bool per message, so this counts the destroy operations; one is expected for each of
  // the two calls.
  for (const auto& m : sentOf("conference")) destroys += m["op"] == "destroy";
  EXPECT_EQ(destroys, 2);
  EXPECT_EQ(on([this] { return cc().conference(); }), nullptr);
  EXPECT_EQ(on([this] { return cc().mainCall()->callId; }), 1);
  EXPECT_TRUE(on([second] { return second->isHeld; }));
  EXPECT_EQ(on([this] { return events; }), std::vector<CcChange>{CcChange::newMainCall});
  // The conference is gone by now, so a second split must end in a warning and not touch the
  // calls.
  on([this] { cc().splitConference(); });
  EXPECT_EQ(countLogged("Cannot find conference to split", logging::Level::WARNING), 1);
}

// The tone's country comes from the loaded locale: de_DE gives its region, DE, and en, which has
// no region, gives the language itself.
TEST_F(CallControlTest, BusyToneCountryAndStop) {
  struct Case {
    const char* locale;
    const char* country;
  };
  for (auto c : {Case{"de_DE", "DE"}, Case{"en", "en"}}) {
    forgetSent();
    // Loaded and played in one task on the worker, so the tone sees the locale of this round.
    on([c, this] {
      S::load(c.locale);
      cc().playBusyTone();
    });
    auto tones = sentOf("playTone");
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0], (Json{{"what", "playTone"}, {"tone", "busy"}, {"country", c.country}}));
    // The tone is stopped by a timer after 3 s: nothing at 2999 ms, the stop message one
    // millisecond later.
    advance(2999ms);
    EXPECT_TRUE(sentOf("stopTone").empty());
    advance(1ms);
    EXPECT_EQ(sentOf("stopTone"), (std::vector<Json>{{{"what", "stopTone"}, {"tone", "busy"}}}));
  }
}

// An outgoing call that ends before it was connected tells the user why, by the status code, and
// plays the busy tone. The 200 in the texts is the other party's number, not a status.
TEST_F(CallControlTest, OutgoingCallRejectedToastsAndBusyTone) {
  on([] { S::load("en"); });
  struct Case {
    int code;
    std::string text;
  };
  int id = 10;
  for (const auto& c : {Case{486, "200 is busy"}, Case{480, "200 is not available"},
                        Case{404, "Call terminated by 200"}}) {
    forgetSent();
    // The increment comes first, so the rounds use ids 11, 12 and 13, and the call hung up here
    // gets 14. A fresh id per round keeps ended calls out of the next check.
    newCall(++id, Direction::outgoing, PjInvState::calling);
    pjState(id, PjInvState::disconnected, c.code);
    EXPECT_EQ(toasts().back().text, c.text);
    EXPECT_EQ(toasts().back().seconds, 5);
    EXPECT_EQ(sentOf("playTone").size(), 1u);
  }
  // Hung up here: no toast, no tone.
  auto before = toasts().size();
  forgetSent();
  auto mine = newCall(++id, Direction::outgoing, PjInvState::calling);
  // The hang-up comes before the disconnected state. The 487 that follows is then the result of
  // the user's own act and stays silent.
  on([mine] { mine->hangUp(); });
  pjState(id, PjInvState::disconnected, 487);
  EXPECT_EQ(toasts().size(), before);
  EXPECT_TRUE(sentOf("playTone").empty());
}

// The user hung up a connected call and its BYE failed (a second challenge
// the engine refused): the engine tells the end again with that failure,
// and the user is told the other side may still be in the call, once, in
// each language.
TEST_F(CallControlTest, AHangUpNotConfirmedIsToasted) {
  const struct {
    const char* language;
    std::string text;
  } rows[] = {
      {"en", "The hang-up of the call with 200 may not have reached the other side"},
      {"de", "Das Auflegen des Anrufs mit 200 hat die Gegenseite möglicherweise nicht erreicht"},
      {"el", "Ο τερματισμός της κλήσης με 200 ίσως δεν έφτασε στο άλλο άκρο"},
  };
  int id = 40;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.language);
    on([&row] { S::load(row.language); });
    auto call = newCall(++id, Direction::outgoing, PjInvState::calling);
    pjState(id, PjInvState::confirmed, 200);
    on([call] { call->hangUp(); });
    pjState(id, PjInvState::disconnected, 200);
    // Taken after the first, successful end, so that a toast from that step is not counted. Only
    // the repeated end with 502 may add one.
    const auto before = toasts().size();
    pjState(id, PjInvState::disconnected, 502);
    ASSERT_EQ(toasts().size(), before + 1);
    EXPECT_EQ(toasts().back().text, row.text);
    // The same failure told a third time must add nothing: the notice is given once per call.
    pjState(id, PjInvState::disconnected, 502);
    EXPECT_EQ(toasts().size(), before + 1) << "told twice";
  }
  // Ended by the far end: its failures are no hang-up of the user's.
  on([] { S::load("en"); });
  // No hangUp here, so the user did not end this call.
  newCall(++id, Direction::outgoing, PjInvState::calling);
  pjState(id, PjInvState::confirmed, 200);
  pjState(id, PjInvState::disconnected, 200);
  const auto before = toasts().size();
  pjState(id, PjInvState::disconnected, 502);
  // Looks at the texts of the new toasts instead of their number, as the late failure may toast
  // something else; only the hang-up notice is ruled out.
  for (std::size_t i = before; i < toasts().size(); ++i) EXPECT_EQ(toasts()[i].text.find("hang-up"), std::string::npos);
}

// Calls coming and going without a waiting call never played the knock tone:
// nothing is sent to stop it.
TEST_F(CallControlTest, NoKnockStopWithoutAKnock) {
  forgetSent();
  newCall(1, Direction::outgoing, PjInvState::confirmed);
  pjState(1, PjInvState::disconnected);
  EXPECT_TRUE(sentOf("stopTone").empty());
}

// An incoming call rings when no call is in progress and knocks when there is one. The test goes
// through both, and checks that the end of the incoming call stops the sound.
TEST_F(CallControlTest, RingingAndKnockFollowTheIncomingCalls) {
  auto ringtone = [this] {
    return on([] {
      return std::static_pointer_cast<call_control::RecordingRingtone>(call_control::DesktopShell::instance().ringtone)
          ->playing;
    });
  };
  auto first = newCall(1, Direction::outgoing, PjInvState::confirmed);
  // With a connected main call in place, the next incoming call is a waiting one and must not
  // start the ringtone.
  on([this, first] { cc().setNewMain(first); });
  forgetSent();
  newCall(2, Direction::incoming, PjInvState::incoming);
  EXPECT_FALSE(ringtone());
  EXPECT_EQ(sentOf("playTone"), (std::vector<Json>{{{"what", "playTone"}, {"tone", "knock"}}}));
  pjState(2, PjInvState::disconnected, 487);
  EXPECT_FALSE(ringtone());
  EXPECT_FALSE(sentOf("stopTone").empty());
  // The main call ends too, so call 3 arrives with no other call and rings instead of knocking.
  pjState(1, PjInvState::disconnected);
  newCall(3, Direction::incoming, PjInvState::incoming);
  EXPECT_TRUE(ringtone());
  pjState(3, PjInvState::disconnected, 487);
  EXPECT_FALSE(ringtone());
}

// Boot completion needs the SIP worker's port. While the name is not registered, call control
// tries again every 500 ms and logs SEVERE on every tenth miss, not on each.
TEST_F(CallControlTest, BootMissesAreSevereEveryTenth) {
  on([] { rt::removePortNameMapping("pjsipPort"); });
  forgetSent();
  on([this] { cc().setBootCompleted(); });
  auto steps = [this](int n) {
    // The clock goes forward one retry interval at a time, so one step stands for one more try.
    for (int i = 0; i < n; i++) advance(500ms);
  };
  // The first try is made by setBootCompleted itself, at 0 s. Eight steps therefore make nine
  // misses, one short of the first SEVERE line.
  steps(8);
  EXPECT_EQ(countLogged("got no isolate", logging::Level::SEVERE), 0);
  steps(1);  // 4.5 s: the tenth miss
  EXPECT_EQ(countLogged("got no isolate", logging::Level::SEVERE), 1);
  // Misses 11 to 19 stay quiet; the step after them is the twentieth.
  steps(9);
  EXPECT_EQ(countLogged("got no isolate", logging::Level::SEVERE), 1);
  steps(1);  // 9.5 s
  EXPECT_EQ(countLogged("got no isolate", logging::Level::SEVERE), 2);
  EXPECT_FALSE(on([this] { return cc().bootCompleted(); }));
  // With the port back under its name, the next retry finds it and completes the boot.
  on([this] { rt::registerPortWithName(port->sendPort(), "pjsipPort"); });
  advance(500ms);
  EXPECT_TRUE(on([this] { return cc().bootCompleted(); }));
  std::vector<std::string> expected{"provisoningDone", "appState"};
  // The order is checked as well: the boot message goes out before the app state.
  EXPECT_EQ(sent(), expected);
  EXPECT_EQ(sentOf("appState")[0]["state"], "resumed");
}

// Exit when there is no registration to give up. No enabledChanged is sent, and the exit goes
// straight to ending the engine's account, or skips that too if it has already ended.
TEST_F(CallControlTest, ExitWithoutWaitsWhereNoneIsNeeded) {
  struct Case {
    std::optional<std::string> mode;
    bool completedFirst;
    std::size_t exitRequests;
  };
  // The first two cases, no mode at all and a failed registration, each send one exit request. In
  // the third the completed message came beforehand, so there is nothing left to ask for.
  for (auto c : {Case{std::nullopt, false, 1}, Case{"failure", false, 1}, Case{std::nullopt, true, 0}}) {
    if (c.mode) fromPj(regChanged(*c.mode, 503));
    if (c.completedFirst) fromPj({{"what", "exitRequested"}, {"status", "completed"}});
    forgetSent();
    auto exit = startOn(**worker, [this] { return cc().exitRequested(false); });
    EXPECT_EQ(sentOf("exitRequested").size(), c.exitRequests);
    EXPECT_TRUE(sentOf("enabledChanged").empty());
    // Answered only where a request went out. The exit then finishes 100 ms later on the virtual
    // clock.
    if (c.exitRequests) fromPj({{"what", "exitRequested"}, {"status", "completed"}});
    advance(100ms);
    ASSERT_EQ(exit.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(countLogged("took too long"), 0);
    // Call control stays: its network watcher, stopped for the exit, listens again.
    EXPECT_TRUE(on([this] { return connectivity->cancelled && connectivity->listener != nullptr; }));
    // Back to a fresh call control for the next case.
    on([] { CallControl::existing()->dispose(); });
    on([this] {
      auto source = std::make_unique<ScriptedSource>();
      connectivity = source.get();
      CallControl::create(std::move(source)).setViewContext(&control->context);
    });
    awaitOn(**worker, [] { return CallControl::existing()->configReady(); });
  }
}

// The long way out, with an engine that does not answer: first the identity is disabled and the
// unregistration awaited, then the account's end, each for 60 s at most. The exit has to finish
// all the same.
TEST_F(CallControlTest, ExitWhileRegisteredWaitsForBothAndGivesUpAfter60s) {
  registered();
  forgetSent();
  auto exit = startOn(**worker, [this] { return cc().exitRequested(); });
  EXPECT_EQ(sentOf("enabledChanged"), (std::vector<Json>{{{"what", "enabledChanged"}, {"enabled", false}}}));
  // The exit request is held back as long as the unregistration is pending; it follows after the
  // first 60 s.
  EXPECT_TRUE(sentOf("exitRequested").empty());
  advance(60000ms);
  EXPECT_EQ(countLogged("unregistration took too long, exiting now.", logging::Level::WARNING), 1);
  EXPECT_EQ(sentOf("exitRequested").size(), 1u);
  // The second wait starts when the first has run out, so this exit takes 120 s and the closing
  // 100 ms.
  advance(60000ms);
  EXPECT_EQ(countLogged("termination took too long, exiting now.", logging::Level::WARNING), 1);
  advance(100ms);
  ASSERT_EQ(exit.wait_for(5s), std::future_status::ready);
  // Called without an argument, the exit removes call control, whereas exitRequested(false) in the
  // test above leaves it in place.
  EXPECT_EQ(on([] { return CallControl::existing(); }), nullptr);
  EXPECT_EQ(sentOf("deregister").size(), 1u);
  // The flag sits in LiveConfig and not in call control, so it is switched on again by hand.
  on([] { LiveConfig::instance().setEnableIdentity(true); });
}

// A plain test without a worker, since the body is built from its three arguments and the loaded
// language.
TEST(RingingBody, Table) {
  struct Case {
    std::string subtitle, group, exchange, body;
  };
  S::load("en");
  // Parts left empty drop out together with their word, and the first remaining word is
  // capitalised: "To Sales", "Via Main". A SIP address is cut to its user part, 100, while other
  // text such as "Reception desk" stays. In the last two rows U+202C closes the override, and
  // U+2068 and U+2069 isolate the name.
  std::vector<Case> cases{
      {"sip:100@pbx.example", "Sales", "Main", "100 to Sales via Main"},
      {"", "Sales", "Main", "To Sales via Main"},
      {"", "Sales", "", "To Sales"},
      {"", "", "Main", "Via Main"},
      {"sip:100@pbx.example", "", "", "100"},
      {"Reception desk", "", "", "Reception desk"},
      {"", "", "", ""},
      // A right-to-left override in a name is isolated and closed: the
      // words after it read as they should.
      {"", "\u202ESales", "Main", "To \u200E\u2068\u202ESales\u202C\u2069 via Main"},
      {"", "", "\u202EMain", "Via \u200E\u2068\u202EMain\u202C\u2069"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_control::ringingBody(c.subtitle, c.group, c.exchange), c.body) << c.subtitle;
  }
}

TEST_F(CallControlTest, RingingNotificationShownAnsweredAndSuppressed) {
  on([] {
    S::load("en");
    // Paused stands for an app that is not in front; it is the condition for showing a
    // notification at all.
    AppState::instance().setCurrentState(AppLifecycleState::paused);
  });
  newCall(4, Direction::incoming, PjInvState::incoming);
  Json ringing{{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", 4},
               {"uuid", "uuid-4"}, {"name", "sip:200@pbx.example"}, {"subtitle", "sip:100@pbx.example"},
               {"group", "Sales"}};
  fromPj(ringing);
  // Title, body and show count are joined into one string, so a single comparison covers them, and
  // a wrong number of notifications reads as "none".
  auto titleBody = onNotifications([](auto& n) {
    return n.callNotifications.size() == 1
               ? n.callNotifications[0]->title + "|" + n.callNotifications[0]->body + "|" +
                     std::to_string(n.callNotifications[0]->shown)
               : std::string("none");
  });
  EXPECT_EQ(titleBody, "200|100 to Sales|1");
  // Resumed: nothing shown.
  on([] { AppState::instance().setCurrentState(AppLifecycleState::resumed); });
  // The same message again, now in front. The count stays at 1, so no second notification object
  // is made.
  fromPj(ringing);
  EXPECT_EQ(onNotifications([](auto& n) { return n.callNotifications.size(); }), 1u);
  // The answer action answers the call and focuses the window.
  forgetSent();
  on([] {
    auto& n = *std::static_pointer_cast<pj::RecordingNotifications>(pj::CallServices::instance().notifications);
    n.callNotifications[0]->onAnswer(std::nullopt);
  });
  // Advancing by nothing still lets the work that the answer action started run on before the
  // messages are read.
  advance(0ms);
  auto ops = sentOf("callOp");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["op"], "answer");
  EXPECT_EQ(onWindow([](auto& w) { return w.focused; }), 1);
  EXPECT_EQ(on([this] { return cc().mainCall()->callId; }), 4);
  // An action for a call that is gone.
  fromPj({{"what", "ringingNotification"}, {"delegated", false}, {"show", false}, {"callId", 99},
          {"action", "decline"}});
  EXPECT_EQ(countLogged("act on notification call for 99 not found action=decline"), 1);
}

// A minimised or hidden window is not seen: its calls are announced, also
// where the window manager left the focus on it (resumed and focused).
TEST_F(CallControlTest, RingingWhileTheWindowCannotBeSeenNotifiesWhateverHasTheFocus) {
  on([] {
    S::load("en");
    AppState::instance().setCurrentState(AppLifecycleState::resumed);
    AppState::instance().setHasFocus(true);
    AppState::instance().setWindowSeen(false);
  });
  // The state says resumed and focused, so only the unseen window can be the reason for the
  // notification expected here.
  newCall(4, Direction::incoming, PjInvState::incoming);
  fromPj({{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", 4}, {"uuid", "uuid-4"},
          {"name", "Bob"}});
  EXPECT_EQ(onNotifications([](auto& n) { return n.callNotifications.size(); }), 1u);
  // Seen again: in front, nothing is announced.
  on([] { AppState::instance().setWindowSeen(true); });
  fromPj({{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", 4}, {"uuid", "uuid-4"},
          {"name", "Bob"}});
  EXPECT_EQ(onNotifications([](auto& n) { return n.callNotifications.size(); }), 1u);
  // AppState is reached through a shared instance, so focus and state are set back after the test.
  on([] {
    AppState::instance().setHasFocus(false);
    AppState::instance().setCurrentState(AppLifecycleState::paused);
  });
}

TEST_F(CallControlTest, NoticesReachTheNotifierInstalledAfterCallControl) {
  // Late start-up installs the desktop's notices after call control exists.
  auto installed = on([] {
    S::load("en");
    AppState::instance().setCurrentState(AppLifecycleState::paused);
    auto fresh = std::make_shared<pj::RecordingNotifications>();
    pj::CallServices::instance().notifications = fresh;
    return fresh;
  });
  newCall(4, Direction::incoming, PjInvState::incoming);
  fromPj({{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", 4}, {"name", "Bob"}});
  registered();
  auto change = [this](ConnectivityKind kind) { on([this, kind] { connectivity->listener({kind}); }); };
  // Two changes are needed: the first list is taken as the initial state, and a failure raises a
  // notice only after a real change.
  change(ConnectivityKind::wifi);
  change(ConnectivityKind::mobile);
  fromPj(regChanged("failure", 408));
  fromPj({{"what", "missedCall"}, {"callerName", "Bob"}});
  on([] {});
  auto counts = on([installed] {
    return std::vector<std::size_t>{installed->callNotifications.size(), installed->registerNotifications.size(),
                                    installed->missedCalls.size()};
  });
  // One ringing call, one failed registration and one missed call, each shown by the new notifier.
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 1, 1}));
  EXPECT_EQ(on([installed] { return installed->callNotifications.empty() ? 0 : installed->callNotifications[0]->shown; }),
            1);
}

// A call that starts ringing while the exit question is open: the question
// gives way (as a "No"), in front or not, so the ringing screen is usable.
TEST_F(CallControlTest, ACallRingingClosesTheExitQuestion) {
  int callId = 4;
  // Runs in front and in the background, because a ringing notification is shown in only one of
  // these while the question must close in both.
  for (auto state : {AppLifecycleState::resumed, AppLifecycleState::paused}) {
    SCOPED_TRACE(static_cast<int>(state));
    on([state] { AppState::instance().setCurrentState(state); });
    onWindow([](auto& w) { return w.exitIsPending = true; });
    newCall(callId, Direction::incoming, PjInvState::incoming);
    fromPj({{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", callId}, {"name", "Bob"}});
    EXPECT_FALSE(onWindow([](auto& w) { return w.exitIsPending; }));
    // The call of the first round is not ended, so the second needs an id of its own.
    ++callId;
  }
}

// Unlocking the session shows a ringing notification afresh: it is dismissed at once and shown
// again one second later. A request to suppress cancels the showing, not the dismissal.
TEST_F(CallControlTest, UnlockRefreshAndItsSuppression) {
  on([] { AppState::instance().setCurrentState(AppLifecycleState::paused); });
  newCall(4, Direction::incoming, PjInvState::incoming);
  fromPj({{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", 4}, {"name", "Bob"}});
  // The pair is the show count and the dismiss count. It runs (1, 0) after ringing, (1, 1) at the
  // unlock, (2, 1) one second later, and (2, 2) after the suppressed unlock.
  auto shownDismissed = [this] {
    return onNotifications([](auto& n) {
      return std::make_pair(n.callNotifications[0]->shown, n.callNotifications[0]->dismissed);
    });
  };
  on([this] { cc().refreshRingingNotificationOnUnlock(); });
  EXPECT_EQ(shownDismissed(), std::make_pair(1, 1));
  advance(1000ms);
  EXPECT_EQ(shownDismissed(), std::make_pair(2, 1));
  // Asked for before the unlock arrives, so the wish has to be remembered until then.
  on([this] { cc().suppressPendingUnlockNotificationRefresh(); });
  on([this] { cc().refreshRingingNotificationOnUnlock(); });
  advance(1000ms);
  EXPECT_EQ(shownDismissed(), std::make_pair(2, 2));
  EXPECT_EQ(countLogged("[NotifDiag] session unlock: suppressed by an earlier notification tap"), 1);
}

}  // namespace
}  // namespace call_control_test

namespace call_control_test {
namespace {

// The result of a sent text message is silent on success and toasts on failure, with status and
// reason in the text.
TEST_F(CallControlTest, SentMessageResults) {
  on([] { S::load("en"); });
  MessageData data;
  data.text = "hi";
  struct Case {
    int status;
    bool withData;
    std::optional<std::string> toast;
  };
  // 200 and 202 pass as success when the pending message comes back with the result. The last case
  // has status 200 but a null pending message, and is reported as failed.
  for (const auto& c : {Case{202, true, std::nullopt}, Case{200, true, std::nullopt},
                        Case{404, true, "Send failed (404/Not Found)"}, Case{200, false, "Send failed (200/Not Found)"}}) {
    auto before = toasts().size();
    Json m{{"what", "sendMessage"}, {"to", "sip:bob@pbx.example"}, {"status", c.status}, {"reason", "Not Found"}};
    m["pendingMessage"] = c.withData ? data.toJson() : Json();
    fromPj(m);
    auto shown = toasts();
    if (c.toast) {
      ASSERT_EQ(shown.size(), before + 1) << c.status;
      EXPECT_EQ(shown.back().text, *c.toast);
      EXPECT_EQ(shown.back().seconds, 15);
    } else {
      EXPECT_EQ(shown.size(), before) << c.status;
    }
  }
}

// Going to detached closes call control's port and takes its name away. A later send must open a
// new port and register it, or answers could not come back.
TEST_F(CallControlTest, DetachedClosesThePortAndTheNextSendOpensIt) {
  // Keeps the first port's handle, so that its id can be compared with that of the port opened
  // later.
  auto first = on([this] {
    rt::registerPortWithName(cc().port().sendPort(), "callControlPort");
    return cc().port().sendPort();
  });
  on([this] { cc().appStateChanged(AppLifecycleState::detached); });
  EXPECT_EQ(sentOf("appState")[0]["state"], "detached");
  EXPECT_FALSE(rt::lookupPortByName("callControlPort"));
  // Any send would do to open the port; this one is easy to recognise by its message.
  on([this] { cc().reRegister(); });
  on([] {});
  auto again = rt::lookupPortByName("callControlPort");
  ASSERT_TRUE(again);
  EXPECT_NE(again->id(), first.id());
  EXPECT_EQ(sentOf("reregister").size(), 1u);
  // Messages reach call control through the new port.
  rt::sendToPortName("callControlPort", Json(regChanged("registered").dump()));
  EXPECT_TRUE(waitUntil([this] { return on([this] { return cc().mode() == pj::Mode::registered; }); }));
  on([] { rt::removePortNameMapping("callControlPort"); });
}

// Two subscriptions to the same address and event have the same identifier. The engine hears of
// them as one: a single subscribe for both, and a single unsubscribe once both are removed.
TEST_F(CallControlTest, SubscriptionsShareOneContainerPerIdentifier) {
  auto a = std::make_shared<pj::Subscription>("a", *pj::NamedUri::parse1("sip:200@pbx.example"), "dialog");
  auto b = std::make_shared<pj::Subscription>("b", *pj::NamedUri::parse1("sip:200@pbx.example"), "dialog");
  on([this, a, b] {
    callControl().addSubscription(a);
    callControl().addSubscription(b);
  });
  EXPECT_EQ(sentOf("subscribe").size(), 1u);
  EXPECT_TRUE(on([this, a] { return callControl().getSubscription(a->identifier()) != nullptr; }));
  on([this, a, b] {
    callControl().removeSubscription(a);
    callControl().removeSubscription(b);
  });
  EXPECT_EQ(sentOf("unsubscribe").size(), 1u);
  // A completed exit drops what is left, so the identifier finds nothing afterwards.
  fromPj({{"what", "exitRequested"}, {"status", "completed"}});
  EXPECT_FALSE(on([this, a] { return callControl().getSubscription(a->identifier()) != nullptr; }));
}

// Before the boot is complete, switching the identity on counts as the end of provisioning and
// sends the boot message in place of enabledChanged. Switching it off sends enabledChanged and
// leaves the boot open.
TEST_F(CallControlTest, IdentityToggleBeforeBootCompletesTheBoot) {
  on([] { LiveConfig::instance().setEnableIdentity(false); });
  EXPECT_EQ(sentOf("enabledChanged"), (std::vector<Json>{{{"what", "enabledChanged"}, {"enabled", false}}}));
  EXPECT_TRUE(sentOf("provisoningDone").empty());
  on([] { LiveConfig::instance().setEnableIdentity(true); });
  EXPECT_EQ(sentOf("provisoningDone"), (std::vector<Json>{{{"what", "provisoningDone"}, {"enabled", true}}}));
  EXPECT_TRUE(on([this] { return cc().bootCompleted(); }));
  // Once booted, a toggle only tells the SIP worker.
  on([] { LiveConfig::instance().setEnableIdentity(false); });
  on([] { LiveConfig::instance().setEnableIdentity(true); });
  EXPECT_EQ(sentOf("provisoningDone").size(), 1u);
  // Traced: off before the boot makes one, and off and on after it make two more. The switching on
  // that completed the boot is not among them.
  EXPECT_EQ(sentOf("enabledChanged").size(), 3u);
}

// With this setting an incoming call in the background raises the window, and that takes the place
// of the notification.
TEST_F(CallControlTest, FocusSettingOnlyBringsTheWindowUp) {
  // The setting is stored first and call control then created anew, because the one from SetUp has
  // already loaded its configuration.
  ASSERT_TRUE(awaitOn(**worker, [] {
    GeneralSettings settings;
    settings.focusWindowOnIncomingCall = true;
    return CfgTools::store(settings);
  }));
  on([] { CallControl::existing()->dispose(); });
  on([this] {
    // This source is not put into connectivity, so the test cannot drive network changes from here
    // on.
    CallControl::create(std::make_unique<ScriptedSource>()).setViewContext(&control->context);
    AppState::instance().setCurrentState(AppLifecycleState::paused);
  });
  awaitOn(**worker, [] { return CallControl::existing()->configReady(); });
  ASSERT_TRUE(on([this] { return cc().focusOnIncomingCall(); }));
  newCall(4, Direction::incoming, PjInvState::incoming);
  fromPj({{"what", "ringingNotification"}, {"delegated", true}, {"show", true}, {"callId", 4}, {"name", "Bob"}});
  EXPECT_EQ(onWindow([](auto& w) { return w.focused; }), 1);
  EXPECT_EQ(onNotifications([](auto& n) { return n.callNotifications.size(); }), 0u);
}

}  // namespace
}  // namespace call_control_test

namespace call_control_test {

// The worker's number selection follows call control's calls: it ends when
// the call it was started for is disconnected.
TEST_F(CallControlTest, NumberSelectionEndsWithItsCall) {
  newCall(6, Direction::outgoing, PjInvState::calling);
  pjState(6, PjInvState::confirmed);
  on([] {
    // The selection is tied to the call by the id as text, "6". The chosen-target callback only
    // returns nothing, as no number is picked in this test.
    contacts::NrSearch::instance().start(contacts::PhoneNrSearch{
        "choose", [](contacts::ChosenTarget) -> rt::Task<std::optional<std::string>> { co_return std::nullopt; },
        std::string("6")});
  });
  // Checked while the call is up, so that the empty result below can come only from the call's
  // end.
  EXPECT_TRUE(on([] { return contacts::NrSearch::instance().pending().has_value(); }));
  pjState(6, PjInvState::disconnected);
  EXPECT_FALSE(on([] { return contacts::NrSearch::instance().pending().has_value(); }));
}

}  // namespace call_control_test
