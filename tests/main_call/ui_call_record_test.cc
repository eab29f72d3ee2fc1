// The call's record as the real "calllog" box holds it after a sequence of
// the SIP worker's call events, and the missed-call notification.
#include "main_call_fixture.h"

using main_call_test::announcement;
using main_call_test::MainCallTest;
using pj::CallOp;
using pj::PjInvState;
using std::chrono::milliseconds;

namespace {

// One action of a table row. The kind decides which other fields count: state uses inv and code,
// cancel uses reason, wait uses ms, and the rest keep neutral values.
struct Step {
  enum Kind { state, cancel, hangUp, wait } kind;
  PjInvState inv = PjInvState::nullState;
  int code = 0;
  std::string reason;
  int ms = 0;
};
Step to(PjInvState inv, int code) { return {Step::state, inv, code, "", 0}; }
Step cancelWith(std::string reason) { return {Step::cancel, PjInvState::nullState, 0, std::move(reason), 0}; }
Step hangUp() { return {Step::hangUp, PjInvState::nullState, 0, "", 0}; }
Step wait(int ms) { return {Step::wait, PjInvState::nullState, 0, "", ms}; }

// The first six fields drive the test and the others are the expected result. The rows below are
// filled by position, so a new or moved field has to be changed in every row too.
struct Row {
  const char* name;
  Direction direction;
  PjInvState initial;
  bool appActive;
  bool endAtCreation;  // disconnected in the same turn as the announcement
  std::vector<Step> steps;
  // The record read back.
  CallRecordState state;
  // An offset and not a time, as the creation time is known only when the test runs.
  std::int64_t startAfterCreation;  // ms
  std::int64_t duration;
  std::optional<int> lastCode;
  bool endedHere;
  std::optional<int> notifiedCount;  // the missed-call notification's count
};

// An answered call starts at the answer and lasts until its first end: with 1000 ms of ringing and
// 3000 ms of talk the start is 1000 after creation and the duration 3000. In HangUpNotConfirmed
// the second end only replaces the last code, 200 by 502. An unanswered call keeps its creation
// time as start and has duration 0, even after 2000 ms of ringing. A cancel counts as answered
// elsewhere for SIP cause 200 or Q.850 cause 26, and any other cause in the table leaves the call
// missed.
const Row kRows[] = {
    {"AnsweredAndEndedHere", Direction::incoming, PjInvState::incoming, false, false,
     {wait(1000), to(PjInvState::confirmed, 200), wait(3000), hangUp(), to(PjInvState::disconnected, 200)},
     CallRecordState::established, 1000, 3000, 200, true, std::nullopt},
    // The engine tells the end again once the hang-up's BYE failed.
    {"HangUpNotConfirmed", Direction::incoming, PjInvState::incoming, false, false,
     {wait(1000), to(PjInvState::confirmed, 200), wait(3000), hangUp(), to(PjInvState::disconnected, 200),
      to(PjInvState::disconnected, 502)},
     CallRecordState::established, 1000, 3000, 502, true, std::nullopt},
    {"MissedWhileAway", Direction::incoming, PjInvState::incoming, false, false,
     {wait(2000), to(PjInvState::disconnected, 487)},
     CallRecordState::missed, 0, 0, 487, false, 1},
    {"MissedWhileActiveRaisesNothing", Direction::incoming, PjInvState::incoming, true, false,
     {to(PjInvState::disconnected, 487)},
     CallRecordState::missed, 0, 0, 487, false, std::nullopt},
    {"OutgoingRejected", Direction::outgoing, PjInvState::calling, false, false,
     {to(PjInvState::early, 180), wait(500), to(PjInvState::disconnected, 486)},
     CallRecordState::missed, 0, 0, 486, false, std::nullopt},
    {"AnsweredElsewhere", Direction::incoming, PjInvState::incoming, false, false,
     {cancelWith("SIP ;cause=200;text=\"Call completed elsewhere\""), to(PjInvState::disconnected, 487)},
     CallRecordState::answeredElsewhere, 0, 0, 487, false, std::nullopt},
    {"AnsweredElsewhereByQ850", Direction::incoming, PjInvState::incoming, false, false,
     {cancelWith("Q.850; cause=26"), to(PjInvState::disconnected, 487)},
     CallRecordState::answeredElsewhere, 0, 0, 487, false, std::nullopt},
    {"CancelWithOtherCauseStaysMissed", Direction::incoming, PjInvState::incoming, false, false,
     {cancelWith("SIP;cause=487"), to(PjInvState::disconnected, 487)},
     CallRecordState::missed, 0, 0, 487, false, 1},
    {"DisconnectedRightAfterCreation", Direction::incoming, PjInvState::incoming, false, true,
     {},
     CallRecordState::missed, 0, 0, 603, false, 1},
};

// The key is passed by value, so the coroutine owns it across both waits, first for the box and
// then for the entry.
rt::Task<std::optional<CallData>> readRecord(std::int64_t key) {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  auto reading = box->get(zelvat::Key(key));
  auto value = co_await reading;
  co_return fromStoredValue<CallData>(value);
}

class RecordTable : public MainCallTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RecordTable, RecordReadBackFromTheCallLog) {
  const Row& row = GetParam();
  // The second true goes with a call log that is really stored; the request tests, which store
  // nothing, leave it out.
  start(true, true);
  // Taken before the call is made. The clock is virtual and moves only when a step advances it, so
  // the start can be compared to the exact millisecond.
  const std::int64_t created = clock->now().time_since_epoch() / milliseconds(1);
  on([&row] {
    // With the app in the foreground a missed call is still recorded as missed but raises no
    // notification.
    if (row.appActive) AppState::instance().setCurrentState(AppLifecycleState::resumed);
  });
  auto map = announcement(7, row.direction, row.initial);
  std::shared_ptr<pj::UiCall> call;
  if (row.endAtCreation) {
    // Creation, adding and the end share one worker turn, so nothing else on the worker can run
    // between them. Going through announce and state would split them into separate turns.
    call = on([this, map] {
      auto made = pj::UiCall::fromAnnouncement(control, map);
      repo->add(made);
      made->onCallState(PjInvState::disconnected, "DISCONNECTED", SipStatus(603, "Decline"));
      return made;
    });
  } else {
    call = announce(map);
  }
  for (const auto& step : row.steps) {
    switch (step.kind) {
      case Step::state: state(7, step.inv, step.code); break;
      case Step::cancel:
        // The CANCEL only supplies the reason. It does not end the call here, so each such row
        // adds a disconnected step, which is where the record gets its final state.
        event(7, CallOp::callTsxState,
              {{"type", 3}, {"message", sipMessageMap(0, {{"From", "<sip:200@pbx.example>"}, {"Reason", step.reason}},
                                                      "CANCEL")}});
        break;
      // Marks the call as ended on this side. The end itself is still reported by the state step
      // that follows in the row.
      case Step::hangUp: on([call] { call->hangUp(); }); break;
      case Step::wait: advance(milliseconds(step.ms)); break;
    }
  }
  // Storing runs asynchronously, so the key and the entry may only be read once this task is done.
  awaitOn(**worker, [call] { return call->whenRecordStored(); });
  std::int64_t key = on([call] { return call->callLogKey(); });
  // Zero is a valid key; only a negative one stops the test before it reads.
  ASSERT_GE(key, 0);
  auto record = awaitOn(**worker, [key] { return readRecord(key); });
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, row.state);                                  // field 2
  EXPECT_EQ(record->start, created + row.startAfterCreation);           // field 3
  EXPECT_EQ(record->duration, row.duration);                            // field 4
  // Asserted and not just expected, because the next check dereferences it.
  ASSERT_TRUE(record->lastStatus);                                      // field 8
  EXPECT_EQ(record->lastStatus->code, row.lastCode);
  // Compared as an optional, so a flag that was never set fails and does not pass as false.
  EXPECT_EQ(record->terminatedLocally, std::optional<bool>(row.endedHere));  // field 9
  EXPECT_EQ(record->hidden, std::optional<bool>(false));
  // The notifications are read on the worker and only their counts are handed back to the test
  // thread.
  auto counts = on([] {
    std::vector<int> out;
    auto* notes = dynamic_cast<pj::RecordingNotifications*>(pj::CallServices::instance().notifications.get());
    for (const auto& n : notes->missedCalls) {
      // The announced address has no display name, so the user 200 stands in as the caller's name,
      // and that does not count as nameless.
      EXPECT_EQ(n.callerName, "200");
      EXPECT_FALSE(n.nameless);
      out.push_back(n.count);
    }
    return out;
  });
  if (row.notifiedCount) {
    // Comparing the whole list also rules out a second notification for the same call.
    EXPECT_EQ(counts, std::vector<int>{*row.notifiedCount});
  } else {
    EXPECT_TRUE(counts.empty());
  }
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Sequences, RecordTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A hidden call's record is stored with its hidden flag; the missed-call tab
// and its count leave it out.
TEST_F(MainCallTest, HiddenMissedCallIsNotCounted) {
  start(true, true);
  auto map = announcement(3, Direction::incoming, PjInvState::incoming);
  // The flag belongs to the announcement, so it must be in the map before the call is created from
  // it.
  map["hidden"] = true;
  auto call = announce(map);
  state(3, PjInvState::disconnected, 487);
  // Without this wait a count of 0 could merely mean that the record was not stored yet.
  awaitOn(**worker, [call] { return call->whenRecordStored(); });
  auto count = awaitOn(**worker, [call] { return call->getMissedCallCount(); });
  EXPECT_EQ(count, 0);
}

// A caller who hides its identity is named by the anonymous-call text.
TEST_F(MainCallTest, MissedAnonymousCallIsNamedAnonymous) {
  start(true, true);
  auto call = announce(
      announcement(4, Direction::incoming, PjInvState::incoming, "\"Anonymous\" <sip:anonymous@anonymous.invalid>"));
  state(4, PjInvState::disconnected, 487);
  awaitOn(**worker, [call] { return call->whenRecordStored(); });
  auto notes = on([] {
    // Returns a copy of the list, so the checks below run on the test thread's own data. The
    // reference cast throws if another kind of notifications is installed.
    return dynamic_cast<pj::RecordingNotifications&>(*pj::CallServices::instance().notifications).missedCalls;
  });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].count, 1);
  EXPECT_EQ(notes[0].callerName, "Anonymous call");
  EXPECT_TRUE(notes[0].nameless);
}

}  // namespace
