// The call log's tabs and its monitor: whether calls are recorded at all.
#include "ui/call_log/call_log_view_state.h"
#include "main_call_fixture.h"

using main_call_test::announcement;
using main_call_test::MainCallTest;
using pj::PjInvState;

namespace {

// The defaults describe a visible record that the user has not seen yet, so a test names only what
// differs.
CallData record(const std::string& uri, Direction direction, CallRecordState state, bool hidden = false,
                bool isNew = true) {
  CallData r(uri, direction);
  r.state = state;
  r.hidden = hidden;
  r.isNew = isNew;
  return r;
}

std::vector<std::string> uris(const std::vector<CallData>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.uri);
  return out;
}

// The records differ in one respect each: "d" is hidden, "e" was already seen, "b" is missed but
// outgoing and so belongs to the outgoing tab, and "g" is a pickup that appears under all alone.
TEST(CallLogTabs, EachTabListsItsRecordsInOrderWithoutHiddenOnes) {
  const std::vector<CallData> records = {
      record("a", Direction::incoming, CallRecordState::missed),
      record("b", Direction::outgoing, CallRecordState::missed),
      record("c", Direction::incoming, CallRecordState::established),
      record("d", Direction::incoming, CallRecordState::missed, true),
      record("e", Direction::incoming, CallRecordState::missed, false, false),
      record("f", Direction::outgoing, CallRecordState::established),
      record("g", Direction::pickup, CallRecordState::established),
  };
  struct Case {
    const char* name;
    TabCategory tab;
    // nullopt means no filtering by new or seen; true and false split the missed tab into "a" and
    // "e".
    std::optional<bool> newEntries;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all", TabCategory::all, std::nullopt, {"a", "b", "c", "e", "f", "g"}},
      {"missed", TabCategory::missed, std::nullopt, {"a", "e"}},
      {"missed new", TabCategory::missed, true, {"a"}},
      {"missed seen", TabCategory::missed, false, {"e"}},
      {"outgoing", TabCategory::outgoing, std::nullopt, {"b", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uris(CallLogViewState::filterFor(c.tab, records, c.newEntries)), c.expected);
  }
}

rt::Task<std::int64_t> callLogLength() {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  auto counting = box->length();
  co_return co_await counting;
}

class Monitor : public MainCallTest {};

TEST_F(Monitor, OffUntilTheSectionIsKnownAndHidingClearsTheCallLog) {
  // Started without the fixture's store, because that option also applies default settings and
  // would switch the monitor on. The store is therefore set up by hand below.
  start(false);
  std::string path = dir.path().string();
  on([path] {
    ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
  });
  EXPECT_FALSE(on([] { return CalllogMonitor::instance().enabled(); }));
  // Off: a call makes no record.
  auto before = announce(announcement(1, Direction::incoming, PjInvState::incoming));
  // The wait also ends when no record is made. Without it, a key of -1 could simply mean that
  // storing was not finished.
  awaitOn(**worker, [before] { return before->whenRecordStored(); });
  EXPECT_EQ(on([before] { return before->callLogKey(); }), -1);

  // Default settings show the call log, so applying them turns recording on.
  awaitOn(**worker, [] { return CalllogMonitor::instance().apply(PuiSettings()); });
  EXPECT_TRUE(on([] { return CalllogMonitor::instance().enabled(); }));
  auto recorded = announce(announcement(2, Direction::incoming, PjInvState::incoming));
  awaitOn(**worker, [recorded] { return recorded->whenRecordStored(); });
  // Keys may start at 0, so 0 already counts as stored, in contrast to the -1 above.
  EXPECT_GE(on([recorded] { return recorded->callLogKey(); }), 0);

  PuiSettings hiding;
  hiding.visibleMenus->callLog = false;
  // Hiding the section does two things: it stops recording and empties the box, which holds the
  // record of call 2 at this point.
  awaitOn(**worker, [hiding] { return CalllogMonitor::instance().apply(hiding); });
  EXPECT_FALSE(on([] { return CalllogMonitor::instance().enabled(); }));
  // The clearing may end later than apply(), so the length is polled until it is 0.
  EXPECT_TRUE(waitUntil([&] { return awaitOn(**worker, [] { return callLogLength(); }) == 0; }));
}

}  // namespace
