// The call log's model on a real "calllog" box: tabs, marking as seen,
// deleting one record or a tab, the monitor, the missed-call notice.
#include "calllog/calllog_monitor.h"
#include "call_log_fixture.h"
#include "config/cfg_tools.h"
#include "config/config_listening.h"
#include "helper/app_state.h"
#include "notifications/notification.h"
#include "recording_context.h"
#include "recording_facility.h"
#include "ui/call_log/call_log_view_state.h"

using namespace call_log_test;

namespace {

// Reduces records to their start values in the order given, so that a test can compare a whole
// list with a short literal such as {1, 2}.
std::vector<std::int64_t> starts(const std::vector<CallData>& records) {
  std::vector<std::int64_t> out;
  for (const auto& r : records) out.push_back(r.start);
  return out;
}

// Model and context are made, used and destroyed on the worker; the test thread reaches them only
// through on(), onModel() and startOn(). Tests that never call open() leave both null, which the
// clean-up accepts.
class CallLogModelTest : public CallLogFixture {
 protected:
  void cleanUpOnWorker() override {
    // The model was built on *context, so it has to go first.
    model.reset();
    context.reset();
  }
  // Opens the view's model (as the view does when it is built).
  void open() {
    // Returning from here means only that initState() has run; the records arrive later, hence the
    // wait for loaded() below.
    on([this] {
      context = std::make_unique<RecordingContext>();
      model = std::make_unique<CallLogViewState>(*context);
      model->initState();
    });
    ASSERT_TRUE(waitUntil([&] { return on([this] { return model->loaded(); }); }));
  }
  // Waits until the model lists exactly `count` records.
  bool listed(std::size_t count) {
    // records() counts hidden records too: the hidden feature code case below waits for 1 although
    // no tab shows the record. Each poll is a separate trip to the worker, which leaves it free to
    // take in box changes in between.
    return waitUntil([&] { return on([this] { return model->records().size(); }) == count; });
  }
  // fn gets the model by reference on the worker, but its result is used on the test thread, so
  // callers return copies such as starts(...) and not references into the model.
  template <typename F>
  auto onModel(F fn) {
    return on([this, fn] { return fn(*model); });
  }

  std::unique_ptr<RecordingContext> context;
  std::unique_ptr<CallLogViewState> model;
};

// Each case gives the starts expected on tab 0 (all), 1 (missed) and 2 (outgoing). A missed
// outgoing call belongs to outgoing and not to missed; a pickup shows up under all alone.
TEST_F(CallLogModelTest, TabsListTheirRecordsAndEnableTheirDelete) {
  struct Case {
    const char* name;
    std::vector<CallData> records;
    std::vector<std::int64_t> all, missed, outgoing;
  };
  // Without the hidden flag this record would be listed like the missed incoming case, under both
  // all and missed.
  CallData hidden = record(5, Direction::incoming, CallRecordState::missed);
  hidden.hidden = true;
  const Case cases[] = {
      {"empty box", {}, {}, {}, {}},
      {"missed outgoing", {record(1, Direction::outgoing, CallRecordState::missed)}, {1}, {}, {1}},
      {"pickup", {record(2, Direction::pickup, CallRecordState::established)}, {2}, {}, {}},
      {"hidden feature code", {hidden}, {}, {}, {}},
      {"missed incoming", {record(3, Direction::incoming, CallRecordState::missed)}, {3}, {3}, {}},
  };
  open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Four of the cases hold one record each. Without the clear and the wait for 0, the wait for 1
    // could be met by the record of the case before.
    awaitOn(**worker, [] { return ZelvatHelper::instance().clearZelvatBox(ZelvatBoxes::calllog); });
    ASSERT_TRUE(listed(0));
    add(c.records);
    ASSERT_TRUE(listed(c.records.size()));
    // The order follows the tab index, as expected[tab] is read with the number given to setTab().
    const std::vector<std::int64_t>* expected[] = {&c.all, &c.missed, &c.outgoing};
    for (int tab = 0; tab < 3; ++tab) {
      SCOPED_TRACE(tab);
      auto [shown, enabled] = onModel([tab](CallLogViewState& m) {
        m.setTab(tab);
        // Old and new entries are joined, so a record counts as shown whichever group it is in.
        auto all = m.oldEntries(m.tab());
        for (const auto& r : m.newEntries(m.tab())) all.push_back(r);
        return std::make_pair(starts(all), m.canDeleteCategory());
      });
      EXPECT_EQ(shown, *expected[tab]);
      // Delete is enabled exactly when the tab lists something: with only the hidden record in the
      // box it stays disabled on all three tabs.
      EXPECT_EQ(enabled, !expected[tab]->empty());
    }
  }
}

TEST_F(CallLogModelTest, TooltipsAndQuestionsFollowTheTab) {
  add({record(1, Direction::incoming, CallRecordState::missed)});
  open();
  const std::pair<const char*, const char*> expected[] = {
      {"Deletes the entire call list", "Do you really want to delete the entire call list?"},
      {"Deletes the missed calls", "Do you really want to delete all missed calls?"},
      {"Deletes the outgoing calls", "Do you really want to delete all outgoing calls?"},
  };
  for (int tab = 0; tab < 3; ++tab) {
    // The press is not awaited, since its question is answered only further down. The outgoing tab
    // is empty here and the press still asks, so the question does not depend on
    // canDeleteCategory().
    auto tooltip = onModel([tab](CallLogViewState& m) {
      m.setTab(tab);
      (void)m.pressDeleteCategory();
      return m.deleteCategoryTooltip();
    });
    EXPECT_EQ(tooltip, expected[tab].first);
    auto dialog = on([this] { return context->dialogs.back(); });
    EXPECT_EQ(dialog.title, "Delete");
    EXPECT_EQ(dialog.text, expected[tab].second);
    EXPECT_EQ(dialog.buttons, (std::vector<std::string>{"Cancel", "Confirm"}));
    on([dialog] { dialog.onAnswer(std::nullopt); });  // dismissed: nothing changes
  }
  // Three questions were dismissed and the one record is still stored.
  EXPECT_EQ(storedStarts().size(), 1u);
}

// Missed lists 1 and 4, outgoing lists 3 and 5. Record 3 is missed but outgoing, and 7 is missed
// but hidden, so both must outlive the delete on the missed tab.
TEST_F(CallLogModelTest, TabDeleteAsksAndRemovesExactlyWhatTheTabLists) {
  CallData hiddenMissed = record(7, Direction::incoming, CallRecordState::missed);
  hiddenMissed.hidden = true;
  add({record(1, Direction::incoming, CallRecordState::missed, true),
       record(2, Direction::incoming, CallRecordState::established),
       record(3, Direction::outgoing, CallRecordState::missed), record(4, Direction::incoming, CallRecordState::missed),
       record(5, Direction::outgoing, CallRecordState::established),
       record(6, Direction::pickup, CallRecordState::established), hiddenMissed});
  open();
  ASSERT_TRUE(listed(7));

  // Escape and Cancel keep everything.
  for (std::optional<int> answer : {std::optional<int>(), std::optional<int>(0)}) {
    // startOn() hands back a future instead of waiting: the press ends only after its dialog is
    // answered, and this same thread gives the answer.
    auto pressing = startOn(**worker, [this] {
      model->setTab(1);
      return model->pressDeleteCategory();
    });
    // The answer is the index of the button, 0 for Cancel and 1 for Confirm; an empty optional
    // stands for a dialog closed without a button.
    on([this, answer] { context->dialogs.back().onAnswer(answer); });
    pressing.get();
    EXPECT_EQ(storedStarts().size(), 7u);
  }

  // The missed tab is still selected from the loop above.
  auto missed = startOn(**worker, [this] { return model->pressDeleteCategory(); });
  on([this] { context->dialogs.back().onAnswer(1); });
  missed.get();
  EXPECT_EQ(storedStarts(), (std::vector<std::int64_t>{2, 3, 5, 6, 7}));
  // Lets the model catch up with the box before the next delete starts from it.
  ASSERT_TRUE(listed(5));

  auto outgoing = startOn(**worker, [this] {
    model->setTab(2);
    return model->pressDeleteCategory();
  });
  on([this] { context->dialogs.back().onAnswer(1); });
  outgoing.get();
  EXPECT_EQ(storedStarts(), (std::vector<std::int64_t>{2, 6, 7}));

  // Deleting on the all tab empties the box, the hidden record 7 included, although that tab does
  // not list it.
  auto all = startOn(**worker, [this] {
    model->setTab(0);
    return model->pressDeleteCategory();
  });
  on([this] { context->dialogs.back().onAnswer(1); });
  all.get();
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(listed(0)) << "the view follows the cleared box";
  // The box is opened afresh and still followed.
  add({record(9, Direction::outgoing, CallRecordState::established)});
  EXPECT_TRUE(listed(1));
}

TEST_F(CallLogModelTest, DeletingATwinRemovesTheFirstStoredOneOnly) {
  CallData twin = record(1, Direction::incoming, CallRecordState::missed);
  CallData laterTwin = twin;
  laterTwin.state = CallRecordState::established;  // equal all the same: direction, start, uri
  auto keys = add({record(0, Direction::outgoing, CallRecordState::established), twin, laterTwin});
  awaitOn(**worker, [twin] { return CallLogViewState::deleteItem(twin); });
  auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  // Keys tell the twins apart where starts could not, both being 1: keys[1] is gone and the later
  // twin at keys[2] stays.
  EXPECT_EQ(left[0].first, keys[0]);
  EXPECT_EQ(left[1].first, keys[2]);
}

// Both tasks are created before the first is awaited. A second delete that went by a position
// found earlier would hit a neighbour, so records 1 and 3 must both remain.
TEST_F(CallLogModelTest, TwoDeletesOfOneCardInOneTurnRemoveOneRecord) {
  CallData card = record(2, Direction::incoming, CallRecordState::missed);
  add({record(1, Direction::outgoing, CallRecordState::established), card,
       record(3, Direction::outgoing, CallRecordState::established)});
  auto both = startOn(**worker, [card]() -> rt::Task<void> {
    auto first = CallLogViewState::deleteItem(card);
    auto second = CallLogViewState::deleteItem(card);
    co_await first;
    co_await second;
  });
  both.get();
  EXPECT_EQ(storedStarts(), (std::vector<std::int64_t>{1, 3}));
}

TEST_F(CallLogModelTest, OpeningListsNewCallsFirstThenMarksEverythingSeen) {
  add({record(1, Direction::incoming, CallRecordState::established),
       record(2, Direction::outgoing, CallRecordState::established), record(3, Direction::incoming, CallRecordState::missed, true),
       record(4, Direction::outgoing, CallRecordState::missed, true)});
  open();
  ASSERT_TRUE(listed(4));
  // This is read before build(), while the new marks are still in place. An outgoing record can be
  // new as well, hence 4 beside 3.
  auto first = onModel([](CallLogViewState& m) {
    return std::make_pair(starts(m.newEntries(TabCategory::all)), starts(m.oldEntries(TabCategory::all)));
  });
  EXPECT_EQ(first.first, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(first.second, (std::vector<std::int64_t>{1, 2}));

  // Building the view is what sets off the marking; the model then follows the box, so the result
  // is waited for.
  on([this] { model->build(); });
  EXPECT_TRUE(waitUntil([&] {
    return onModel([](CallLogViewState& m) { return m.newEntries(TabCategory::all).empty(); });
  }));
  EXPECT_EQ(onModel([](CallLogViewState& m) { return starts(m.oldEntries(TabCategory::all)); }),
            (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The marks have to be in the box too, not just in the model.
  for (const auto& [key, r] : stored()) EXPECT_EQ(r.isNew, false) << r.start;
}

TEST_F(CallLogModelTest, CallControlsFinalWriteDuringAMarkingPassSurvives) {
  CallData ringing = record(1, Direction::incoming, CallRecordState::unknown, true);
  auto keys = add({record(0, Direction::outgoing, CallRecordState::established, true), ringing});
  // The copy keeps isNew set, so call control's write itself still says new.
  CallData ended = ringing;
  ended.state = CallRecordState::established;
  ended.duration = 83000;
  const std::int64_t key = keys[1];
  // The pass reads the box first; call control's write lands before its put.
  auto pass = startOn(**worker, [ended, key]() -> rt::Task<void> {
    auto marking = CallLogViewState::setAllCallLogEntriesToOld();
    auto opening = ZelvatHelper::instance().callLog();
    auto box = co_await opening;
    auto writing = box->put(zelvat::Key(key), toStoredValue(ended));
    co_await writing;
    co_await marking;
  });
  pass.get();
  auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  // A pass that put back the copy it had read would restore the unknown state and lose the
  // duration of 83000.
  EXPECT_EQ(left[1].second.state, CallRecordState::established);
  EXPECT_EQ(left[1].second.duration, 83000);
  // Only the marking pass can have cleared this, as the write in between carried true.
  EXPECT_EQ(left[1].second.isNew, false);
  EXPECT_EQ(left[0].second.isNew, false);
}

TEST_F(CallLogModelTest, FocusWithdrawsTheMissedCallNoticeOnlyWhileTheViewIsOpen) {
  auto facility = std::make_shared<RecordingFacility>();
  auto cancelled = [&] { return on([facility] { return facility->cancelled.size(); }); };
  on([facility] {
    auto& manager = notifications::NotificationManager::installForTesting(facility);
    (void)manager.init(notifications::getWithLocale(S::current()));
    manager.createMissedCallNotification(1, "Bob", false)->show();
    AppState::instance().setHasFocus(true);  // another screen: no view
  });
  // An empty trip gives the worker a turn to run what the focus change queued. That nothing was
  // cancelled cannot be polled for, as the count is 0 from the start.
  on([] {});
  EXPECT_EQ(cancelled(), 0u);
  // Focus is taken away so that setting it below is a change again.
  on([] { AppState::instance().setHasFocus(false); });

  open();
  on([] { AppState::instance().setHasFocus(true); });
  EXPECT_TRUE(waitUntil([&] { return cancelled() == 1u; }));

  // The view left the screen: its context is no longer mounted.
  on([this] {
    // The model still exists here; only the mounted flag tells it that the view is gone, so the
    // second notice must stay and the count remain 1.
    context->isMounted = false;
    notifications::NotificationManager::instance().createMissedCallNotification(2, "Bob", false)->show();
    AppState::instance().setCurrentState(AppLifecycleState::resumed);
  });
  on([] {});
  EXPECT_EQ(cancelled(), 1u);
}

// The monitor on the stored user-interface section (needs the config box).
class MonitorTest : public CallLogFixture {};

TEST_F(MonitorTest, HidingTheMenuEntryEmptiesTheLogAndStopsRecordingShowingRestoresNothing) {
  if (!withKeyring()) GTEST_SKIP() << "needs with_keyring.sh";
  add({record(1, Direction::incoming, CallRecordState::missed)});
  awaitOn(**worker, [] { return CalllogMonitor::instance().start(); });
  EXPECT_TRUE(on([] { return CalllogMonitor::instance().enabled(); }));

  // Stores the whole section with one flag changed. Settings must be ready first, or the section
  // read and written back might not be the stored one.
  auto storeMenus = [&](bool callLog) {
    awaitOn(**worker, [callLog]() -> rt::Task<bool> {
      auto ready = Settings::instance().ready();
      co_await ready;
      PuiSettings section = Settings::instance().getPui();
      section.visibleMenus->callLog = callLog;
      auto storing = CfgTools::store(ConfigValue(section));
      co_return co_await storing;
    });
  };
  storeMenus(false);
  // Once enabled() is false the box is checked without further waiting, so the clear has to come
  // before the switch.
  EXPECT_TRUE(waitUntil([&] { return !on([] { return CalllogMonitor::instance().enabled(); }); }));
  EXPECT_TRUE(stored().empty()) << "the clear is done before recording stops";

  // Another change while hidden clears again.
  add({record(2, Direction::incoming, CallRecordState::missed)});
  // add() writes straight to the box, past the monitor, so record 2 lands although recording is
  // off. enabled() is already false and tells nothing here, so the box itself is polled.
  awaitOn(**worker, []() -> rt::Task<bool> {
    PuiSettings section = Settings::instance().getPui();
    section.showOldCardviews = false;
    auto storing = CfgTools::store(ConfigValue(section));
    co_return co_await storing;
  });
  EXPECT_TRUE(waitUntil([&] { return stored().empty(); }));

  storeMenus(true);
  EXPECT_TRUE(waitUntil([&] { return on([] { return CalllogMonitor::instance().enabled(); }); }));
  EXPECT_TRUE(stored().empty());
}

}  // namespace
