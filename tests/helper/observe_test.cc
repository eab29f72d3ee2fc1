/*
 * Exercises a notifier that collects the events of one worker turn and hands them to its callbacks
 * as a batch afterwards. The tests register and notify inside turns on a worker, then compare what
 * the callbacks recorded in local variables. Those locals are captured by reference, so a delivery
 * has to be finished before they are read, which the fixture's extra empty turn ensures. Covered
 * are filters, changes made during a delivery, replacing and removing callbacks, and callbacks
 * that throw.
 */
#include "helper/observe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "worker_test_util.h"

namespace {

enum class Kind { a, b, c };
using Event = ChangeEvent<Kind, int>;

class Model : public Notifier<Event> {
 public:
  // Gives the groups {0}, {1} and {2}, one for each value of Kind; a new kind needs a higher count
  // here.
  Model() : Notifier(oneCbPerEvtType(3)) {}
};

using Batches = std::vector<std::vector<int>>;  // values per delivered batch

std::vector<int> values(const std::vector<Event>& events) {
  std::vector<int> v;
  for (auto& e : events) v.push_back(e.value);
  return v;
}

class NotifierTest : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it outlives the models and result variables declared in the test
  // bodies.
  ScopedWorker worker{"notifier"};
  // Runs `first` as one turn and then an empty turn, so deliveries of the first are done.
  template <typename F>
  void turn(F first) {
    runOn(*worker, first);
    runOn(*worker, [] {});
  }
};

TEST_F(NotifierTest, OneTurnGivesOneBatchInNotifyOrderWithNothingFiltered) {
  Model model;
  Batches batches;
  turn([&] {
    model.registerCallback({&batches}, [&](const auto& events) { batches.push_back(values(events)); });
    model.notify({Kind::a, 1});
    model.notify({Kind::a, 2});  // the same kind twice is kept
    model.notify({Kind::b, 3});
    EXPECT_TRUE(batches.empty()) << "delivered inside notify";
  });
  turn([&] { model.notify({Kind::c, 4}); });
  // The three events of the first turn share a batch, and the 4 of the next turn comes in its own.
  runOn(*worker, [&] { EXPECT_EQ(batches, (Batches{{1, 2, 3}, {4}})); });
}

TEST_F(NotifierTest, NothingIsKeptWhileNobodyListens) {
  Model model;
  Batches batches;
  // Nobody is registered yet, so the 1 is discarded, not queued for the callback that arrives one
  // turn later.
  turn([&] { model.notify({Kind::a, 1}); });
  turn([&] {
    model.registerCallback({&batches}, [&](const auto& events) { batches.push_back(values(events)); });
  });
  turn([&] { model.notify({Kind::b, 2}); });
  runOn(*worker, [&] { EXPECT_EQ(batches, (Batches{{2}})); });
}

TEST_F(NotifierTest, KindFiltersForListAndVoidCallbacks) {
  Model model;
  Batches onlyB;
  int voidAll = 0, voidC = 0, emptySet = 0;
  turn([&] {
    // The filter removes events from the batch: of 1, 2 and 3 only the two of kind b are passed
    // on, still together as {2, 3}.
    model.registerFor({&onlyB}, [&](const auto& events) { onlyB.push_back(values(events)); },
                      {static_cast<int>(Kind::b)});
    model.registerVoid({&voidAll}, [&] { voidAll++; });
    model.registerVoidFor({&voidC}, [&] { voidC++; }, {static_cast<int>(Kind::c)});
    // An empty filter matches nothing, unlike a registration without a filter, which gets every
    // kind.
    model.registerFor({&emptySet}, [&](const auto&) { emptySet++; }, {});
    model.notify({Kind::a, 1});
    model.notify({Kind::b, 2});
    model.notify({Kind::b, 3});
  });
  turn([&] { model.notify({Kind::a, 4}); });
  turn([&] { model.notify({Kind::c, 5}); });
  runOn(*worker, [&] {
    EXPECT_EQ(onlyB, (Batches{{2, 3}}));
    // A void callback runs once per batch, not per event: three events in the first turn and one
    // in each of the next two make 3 calls, not 5.
    EXPECT_EQ(voidAll, 3);
    EXPECT_EQ(voidC, 1);
    EXPECT_EQ(emptySet, 0);
  });
}

TEST_F(NotifierTest, ChangesDuringDelivery) {
  Model model;
  std::vector<std::string> log;
  int lateCalls = 0;
  turn([&] {
    // The first callback notifies again, registers a new callback and
    // removes the third; the third must not see this batch.
    model.registerCallback({&log, 1}, [&](const auto& events) {
      log.push_back("first " + std::to_string(events.front().value));
      // Without this condition the delivery of 2 would notify again, and so would each one after
      // it.
      if (events.front().value == 1) {
        model.notify({Kind::a, 2});
        model.registerVoid({&lateCalls}, [&] { lateCalls++; });
        model.deregister({&log, 3});
      }
    });
    // The key is an address with a number, so several registrations can share &log and still be
    // removed one by one.
    model.registerCallback({&log, 2}, [&](const auto& events) {
      log.push_back("second " + std::to_string(events.front().value));
    });
    model.registerCallback({&log, 3}, [&](const auto&) { log.push_back("third"); });
    model.notify({Kind::a, 1});
  });
  runOn(*worker, [&] {
    // The 2 notified during delivery waits for a batch of its own: "second 1" comes before "first
    // 2", so notify does not deliver from within a callback.
    EXPECT_EQ(log, (std::vector<std::string>{"first 1", "second 1", "first 2", "second 2"}));
    EXPECT_EQ(lateCalls, 1);  // only the batch after its registration
  });
}

TEST_F(NotifierTest, RegisteringTwiceReplacesAndDeregisterCleansUp) {
  Model model;
  int calls = 0;
  Batches seen;
  turn([&] {
    model.registerFor({&seen}, [&](const auto& e) { seen.push_back(values(e)); calls++; }, {0});
    // The same key as the line before, so this filter replaces {0}: event 1 no longer matches, and
    // only 2 arrives, once.
    model.registerFor({&seen}, [&](const auto& e) { seen.push_back(values(e)); calls++; }, {1});
    model.deregister({&calls});  // never registered: nothing changes
    model.notify({Kind::a, 1});
    model.notify({Kind::b, 2});
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, (Batches{{2}}));

  // The only callback leaves before delivery: the pending event is dropped.
  turn([&] {
    model.notify({Kind::b, 3});
    model.deregister({&seen});
    // Registering again in the same turn does not bring the 3 back; otherwise {3} would stand
    // between {2} and {4} below.
    model.registerCallback({&seen}, [&](const auto& e) { seen.push_back(values(e)); });
  });
  turn([&] { model.notify({Kind::a, 4}); });
  EXPECT_EQ(seen, (Batches{{2}, {4}}));

  turn([&] {
    model.deregisterAll();
    model.notify({Kind::a, 5});
  });
  EXPECT_EQ(seen, (Batches{{2}, {4}}));
  EXPECT_FALSE(model.hasListeners());
}

TEST_F(NotifierTest, ThrowingCallbackDoesNotStopTheOthers) {
  Model model;
  int second = 0;
  std::string reported;
  turn([&] {
    // Set from inside a turn because current() refers to the worker that is running this code.
    rt::Worker::current()->setUncaughtErrorHandler([&](std::exception_ptr e) { reported = rt::describeError(e); });
    // Registered before the counting callback, so the count reaches 1 only if delivery goes on
    // after the exception.
    model.registerVoid({&model}, [] { throw std::runtime_error("listener broke"); });
    model.registerVoid({&second}, [&] { second++; });
    model.notify({Kind::a, 1});
  });
  EXPECT_EQ(second, 1);
  EXPECT_EQ(reported, "listener broke");
}

TEST(NotifierGroups, OneCbPerEvtType) {
  EXPECT_EQ(Notifier<Event>::oneCbPerEvtType(3), (Notifier<Event>::Groups{{0}, {1}, {2}}));
  EXPECT_TRUE(Notifier<Event>::oneCbPerEvtType(0).empty());
}

}  // namespace
