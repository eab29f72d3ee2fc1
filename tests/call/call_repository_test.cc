// The call repository on a worker with the virtual clock.
#include <gtest/gtest.h>

#include "call/call_repository.h"
#include "runtime/clock.h"
#include "test_call.h"
#include "worker_test_util.h"

using pj::CallState;
using pj::PjInvState;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Runs the repository on a worker thread whose timers follow a clock moved by hand, and records
// each list of events it delivers as texts such as "callAdded 3".
class Repository : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the worker and the repository exist, so that no timer starts on the real
    // clock.
    rt::Clock::setInstance(clock);
    worker = std::make_unique<ScopedWorker>("main");
    runOn(**worker, [this] {
      repo = std::make_unique<CallRepository<TestCall>>();
      repo->registerCallback({this}, [this](const std::vector<RepoEvent<TestCall>>& events) {
        std::vector<std::string> batch;
        for (const auto& e : events) batch.push_back(enumName(e.change) + " " + std::to_string(e.call->callId));
        batches.push_back(batch);
      });
    });
  }
  void TearDown() override {
    // The repository goes on its own thread, then the worker ends, and only then does the real
    // clock return.
    runOn(**worker, [this] { repo.reset(); });
    worker.reset();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  std::shared_ptr<TestCall> add(std::int64_t id, Direction direction, PjInvState inv, bool hidden = false) {
    auto call = std::make_shared<TestCall>(id, direction, inv, hidden);
    runOn(**worker, [&] { repo->add(call); });
    return call;
  }
  // Moves the virtual time and lets the worker run what fell due.
  void advance(milliseconds by) {
    clock->advance(by);
    runOn(**worker, [] {});
  }
  // Runs fn on the worker and hands back its result, so that the repository and the calls are
  // touched on their own thread.
  template <typename F>
  auto on(F fn) {
    return runOn(**worker, fn);
  }
  std::vector<std::int64_t> ids(const std::vector<std::shared_ptr<TestCall>>& calls) {
    std::vector<std::int64_t> out;
    for (const auto& c : calls) out.push_back(c->callId);
    return out;
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<ScopedWorker> worker;
  std::unique_ptr<CallRepository<TestCall>> repo;
  std::vector<std::vector<std::string>> batches;  // touched on the worker only
};

}  // namespace

// In virtual time: the report at 0.9 s is heard, the one at 1.1 s is not, the call is still found
// at 9.1 s and is gone at 10.1 s.
TEST_F(Repository, DisconnectedCallLeavesAtOnceStaysFindableFor10sAndLosesListenersAfter1s) {
  auto call = add(1, Direction::outgoing, PjInvState::confirmed);
  // Atomic because the worker counts and the test thread reads.
  std::atomic<int> heard{0};
  on([&] { call->registerVoid({&heard}, [&] { ++heard; }); });
  on([&] {
    // The state is set before the report, so that whoever hears it already sees the call as
    // disconnected.
    call->invState = PjInvState::disconnected;
    call->report(CallChange::dlgState);
  });
  // A separate task, since the events of the previous one are delivered after it has ended.
  on([&] {
    EXPECT_TRUE(repo->getAll().empty());
    EXPECT_EQ(repo->getCall(1), call);
    EXPECT_EQ(batches.back(), std::vector<std::string>{"callObsoleted 1"});
  });
  EXPECT_EQ(heard, 1);
  advance(milliseconds(900));
  on([&] { call->report(CallChange::state); });
  on([] {});
  EXPECT_EQ(heard, 2);
  advance(milliseconds(200));
  on([&] { call->report(CallChange::state); });
  on([] {});
  EXPECT_EQ(heard, 2);  // no listeners after 1 s
  advance(seconds(8));
  on([&] { EXPECT_EQ(repo->getCall(1), call); });
  advance(seconds(1));
  on([&] { EXPECT_EQ(repo->getCall(1), nullptr); });
}

TEST_F(Repository, ReplacementRefilesWithoutObsoleting) {
  auto call = add(3, Direction::incoming, PjInvState::confirmed);
  on([&] {
    call->callId = 7;
    // The call already carries 7, so the report brings the old id 3, under which the repository
    // had filed it.
    call->report(CallChange::idChanged, std::int64_t{3});
  });
  on([&] {
    EXPECT_EQ(repo->getCall(7), call);
    // The old id keeps leading to the same call for a while, yet the list holds the call once,
    // under 7.
    EXPECT_EQ(repo->getCall(3), call);
    EXPECT_EQ(ids(repo->getAll()), std::vector<std::int64_t>{7});
    // Still just the first event: a new id is announced neither as an added nor as an obsoleted
    // call.
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"callAdded 3"}}));
  });
  advance(seconds(10));
  on([&] {
    EXPECT_EQ(repo->getCall(3), nullptr);
    EXPECT_EQ(repo->getCall(7), call);
  });
}

TEST_F(Repository, EventsOfOneTurnArriveAsOneList) {
  // All three adds share one task, so their events are collected into one list, which the next
  // task can check.
  on([&] {
    repo->add(std::make_shared<TestCall>(1, Direction::outgoing, PjInvState::calling));
    repo->add(std::make_shared<TestCall>(2, Direction::incoming, PjInvState::incoming));
    repo->add(std::make_shared<TestCall>(1, Direction::incoming, PjInvState::incoming));  // duplicate id: ignored
  });
  on([&] {
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"callAdded 1", "callAdded 2"}}));
    // The first call with id 1 stays; the incoming one did not replace it.
    EXPECT_EQ(repo->getCall(1)->callData.direction, Direction::outgoing);
  });
}

TEST_F(Repository, ListsByStateHiddenAndHolding) {
  auto connected = add(1, Direction::outgoing, PjInvState::confirmed);
  auto calling = add(2, Direction::outgoing, PjInvState::calling);
  auto hidden = add(3, Direction::outgoing, PjInvState::confirmed, true);
  auto held = add(4, Direction::incoming, PjInvState::confirmed);
  auto ringing = add(5, Direction::incoming, PjInvState::incoming);
  auto gone = add(6, Direction::incoming, PjInvState::disconnected);
  on([&] {
    // Holding takes call 4 out of the connected ones, as the lists by state below show.
    held->isHeld = true;
    // Without an argument the hidden call 3 is left out; with false it is included. Call 6 was
    // added already disconnected and stays listed.
    EXPECT_EQ(ids(repo->getAll()), (std::vector<std::int64_t>{1, 2, 4, 5, 6}));
    EXPECT_EQ(ids(repo->getAll(false)), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    // The result follows the order of the states asked for, then that of adding: connected 1 and
    // 3, then calling 2. Hidden calls count here.
    EXPECT_EQ(ids(repo->getByState({CallState::connected, CallState::calling})),
              (std::vector<std::int64_t>{1, 3, 2}));
    // With no states given, the order is calling 2, incoming 5, connected 1 and 3, held 4; the
    // disconnected call 6 is left out.
    EXPECT_EQ(ids(repo->getByState()), (std::vector<std::int64_t>{2, 5, 1, 3, 4}));
    EXPECT_EQ(repo->getByUuid("uuid-4"), held);
    EXPECT_EQ(repo->getByUuid("nobody"), nullptr);
    // Only connected calls that are not yet held get the command, the hidden one included.
    repo->holdActiveCalls();
    EXPECT_EQ(connected->sent, std::vector<std::string>{"hold"});
    EXPECT_EQ(hidden->sent, std::vector<std::string>{"hold"});
    EXPECT_TRUE(calling->sent.empty());
    EXPECT_TRUE(held->sent.empty());
    EXPECT_TRUE(ringing->sent.empty());
    EXPECT_TRUE(gone->sent.empty());
  });
}

TEST(RemoveCalls, LeavesOutThePresentCallsOfTheList) {
  auto a = std::make_shared<TestCall>(1, Direction::outgoing, PjInvState::confirmed);
  auto b = std::make_shared<TestCall>(2, Direction::outgoing, PjInvState::confirmed);
  auto c = std::make_shared<TestCall>(3, Direction::outgoing, PjInvState::confirmed);
  // A null among the calls to remove is skipped, and the rest keep their order: a, b, c without a
  // leaves b, c.
  auto rest = removeCalls<TestCall>({nullptr, a}, {a, b, c});
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], b);
  EXPECT_EQ(rest[1], c);
}
