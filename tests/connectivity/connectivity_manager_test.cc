// The connectivity manager's ranking and timing on a worker with the
// virtual clock and a scripted platform source.
#include <gtest/gtest.h>

#include <tuple>

#include "connectivity/connectivity_manager.h"
#include "logging/logger.h"
#include "runtime/clock.h"
#include "scripted_connectivity.h"
#include "worker_test_util.h"

using namespace std::chrono_literals;
using K = ConnectivityKind;
using Call = std::tuple<bool, bool, bool>;  // disconnected, noticed, initial

namespace {

using ScriptedSource = ScriptedConnectivity;

// A list from the platform, or a wait.
struct Step {
  // Played only while waitMs is negative; an empty list is still a list from the platform, not a
  // wait.
  ConnectivityList list;
  // The default -1 lets a step built from a list alone, such as {{K::wifi}}, take the platform
  // branch of play(); 0 would already count as a wait.
  int waitMs = -1;  // >= 0: advance the clock instead
};
Step wait(int ms) { return Step{{}, ms}; }

// The manager, its source and the recorded calls are touched on the worker only, so the tests
// reach them through runOn(). The virtual clock is moved from the test thread by play().
class ConnectivityTest : public ::testing::Test {
 protected:
  // The virtual clock goes in before make() builds a manager, so the 2 s delay passes only when a
  // step advances it.
  void SetUp() override { rt::Clock::setInstance(clock); }
  void TearDown() override {
    // The manager goes first, on its own worker and with the virtual clock still set; its callback
    // also captures this fixture.
    runOn(*worker, [this] { manager.reset(); });
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }
  void make(pj::Mode mode, ConnectivityList checkAnswer = {}) {
    runOn(*worker, [this, mode, checkAnswer] {
      auto owned = std::make_unique<ScriptedSource>();
      owned->checkAnswer = checkAnswer;
      // The raw pointer is taken before ownership moves to the manager, so it is valid only as
      // long as that manager lives.
      source = owned.get();
      manager = std::make_unique<ConnectivityManager>(
          std::move(owned),
          [this](bool d, bool n, bool i) {
            calls.emplace_back(d, n, i);
            // False keeps this listener registered; true would have it removed after the first
            // applied change.
            return false;
          },
          [mode] { return mode; });
    });
  }
  void play(const Step& step) {
    if (step.waitMs >= 0) {
      clock->advance(std::chrono::milliseconds(step.waitMs));
    } else {
      runOn(*worker, [this, step] { source->listener(step.list); });
    }
    // An empty task serves as a barrier: what the list or the clock queued on the worker before it
    // has run when play() returns.
    runOn(*worker, [] {});
  }
  std::vector<Call> takeCalls() {
    // Taking the calls also empties the record, so each expectation covers only what came since
    // the previous take.
    return runOn(*worker, [this] { return std::exchange(calls, {}); });
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  ScopedWorker worker{"main"};
  ScriptedSource* source = nullptr;
  std::unique_ptr<ConnectivityManager> manager;
  std::vector<Call> calls;  // on the worker
};

}  // namespace

// Each row pairs a step with the exact calls it must cause, and an empty list means silence. With
// wifi applied, adding ethernet gives (false, true, false) at once; 1999 ms later there is still
// nothing, and 1 ms more brings the applied (false, false, false).
TEST_F(ConnectivityTest, ChangesAsTheListenersHearThem) {
  struct Row {
    const char* name;
    pj::Mode mode;
    std::vector<std::pair<Step, std::vector<Call>>> steps;
  } rows[] = {
      {"first wifi is applied at once, initial", pj::Mode::registered, {{{{K::wifi}}, {{false, false, true}}}}},
      {"first none changes nothing; the next one is still initial",
       pj::Mode::registered,
       {{{{K::none}}, {}}, {{{K::wifi}}, {{false, false, true}}}}},
      {"worse while registered: at once",
       pj::Mode::registered,
       {{{{K::ethernet}}, {{false, false, true}}}, {{{K::wifi}}, {{false, false, false}}}}},
      {"better while registered: noticed, applied 2 s later",
       pj::Mode::registered,
       {{{{K::wifi}}, {{false, false, true}}},
        {{{K::wifi, K::ethernet}}, {{false, true, false}}},
        {wait(1999), {}},
        {wait(1), {{false, false, false}}}}},
      {"the better one goes within 2 s: nothing applied",
       pj::Mode::registered,
       {{{{K::wifi}}, {{false, false, true}}},
        {{{K::wifi, K::ethernet}}, {{false, true, false}}},
        {{{K::wifi}}, {}},
        {wait(2000), {}}}},
      {"better while idle: at once",
       pj::Mode::idle,
       {{{{K::wifi}}, {{false, false, true}}}, {{{K::ethernet}}, {{false, false, false}}}}},
      {"wifi then none: disconnected",
       pj::Mode::registered,
       {{{{K::wifi}}, {{false, false, true}}}, {{{K::none}}, {{true, false, false}}}}},
      {"equal rank changes nothing",
       pj::Mode::registered,
       {{{{K::mobile}}, {{false, false, true}}}, {{{K::mobile, K::bluetooth}}, {}}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The previous row's manager is gone before the next one is built. The clock is not reset
    // between rows, which does no harm because waits are relative.
    runOn(*worker, [this] { manager.reset(); });
    make(r.mode);
    for (const auto& [step, expected] : r.steps) {
      play(step);
      EXPECT_EQ(takeCalls(), expected);
    }
  }
}

TEST_F(ConnectivityTest, CheckAnswerCountsWhenNothingCameYet) {
  make(pj::Mode::registered, {K::wifi});
  // No list is played here, so this barrier gives the answer of the source's check time to arrive.
  runOn(*worker, [] {});
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(takeCalls(), (std::vector<Call>{{false, false, true}}));
  EXPECT_EQ(runOn(*worker, [this] { return manager->currentBest(); }), K::wifi);
}

// Log lines are counted because listener calls would not show the difference: a list of equal rank
// causes no call anyway. The first wifi and the final none make the two lines.
TEST_F(ConnectivityTest, RepeatedListsDoNotReachTheManager) {
  std::vector<std::string> lines;
  runOn(*worker, [&lines] {
    logging::setWorkerRecordSink([&lines](const logging::LogRecord& r) {
      if (r.message.starts_with("connectivity changed from")) lines.push_back(r.message);
    });
  });
  make(pj::Mode::registered);
  play({{K::wifi}});
  play({{K::wifi}});
  play({{K::wifi}});
  play({{K::none}});
  EXPECT_EQ(runOn(*worker, [&lines] { return lines.size(); }), 2u);
  // The sink refers to the local vector, so it is removed before that goes out of scope.
  runOn(*worker, [] { logging::setWorkerRecordSink({}); });
}

TEST_F(ConnectivityTest, ListenersThatAnswerTrueLeaveAfterAnAppliedChange) {
  make(pj::Mode::registered);
  // Wifi is applied before the extra listener joins, so its count starts with the ethernet change.
  play({{K::wifi}});
  int heard = 0;
  runOn(*worker, [this, &heard] {
    manager->addCallback([&heard](bool, bool, bool) {
      ++heard;
      return true;
    });
  });
  play({{K::wifi, K::ethernet}});  // noticed: it stays
  EXPECT_EQ(runOn(*worker, [&heard] { return heard; }), 1);
  play(wait(2000));  // applied: heard, then removed
  EXPECT_EQ(runOn(*worker, [&heard] { return heard; }), 2);
  // Back to wifi is a worse connection and applied at once; the removed listener stays at 2.
  play({{K::wifi}});
  EXPECT_EQ(runOn(*worker, [&heard] { return heard; }), 2);
  // The four are wifi initial, ethernet noticed, ethernet applied and wifi applied.
  EXPECT_EQ(takeCalls().size(), 4u) << "call control stays";
}

TEST_F(ConnectivityTest, DisconnectedWhileWaitingAppliesAtOnceAndDisposeStopsAll) {
  make(pj::Mode::registered);
  play({{K::wifi}});
  // Ethernet outranks wifi, so it is only noticed here and its 2 s timer is left pending for the
  // next call to cut short.
  play({{K::ethernet}});
  takeCalls();
  runOn(*worker, [this] { manager->onDisconnectedWhileWaiting(); });
  EXPECT_EQ(takeCalls(), (std::vector<Call>{{false, false, false}}));
  EXPECT_EQ(runOn(*worker, [this] { return manager->currentBest(); }), K::ethernet);
  play(wait(2000));
  EXPECT_TRUE(takeCalls().empty()) << "the timer was cancelled";
  // A second pending change is set up, so that dispose() has a running timer to stop.
  play({{K::wifi}});
  play({{K::ethernet}});
  takeCalls();
  runOn(*worker, [this] { manager->dispose(); });
  EXPECT_TRUE(runOn(*worker, [this] { return source->cancelled; }));
  play(wait(2000));
  EXPECT_TRUE(takeCalls().empty());
}

// The order of these values explains the rows above: ethernet (10) replaces wifi (9), while
// bluetooth (2) next to mobile (6) leaves the best unchanged.
TEST(ConnectivityPriority, Table) {
  EXPECT_EQ(ConnectivityManager::priority(K::ethernet), 10);
  EXPECT_EQ(ConnectivityManager::priority(K::wifi), 9);
  EXPECT_EQ(ConnectivityManager::priority(K::mobile), 6);
  EXPECT_EQ(ConnectivityManager::priority(K::vpn), 5);
  EXPECT_EQ(ConnectivityManager::priority(K::other), 4);
  EXPECT_EQ(ConnectivityManager::priority(K::bluetooth), 2);
  EXPECT_EQ(ConnectivityManager::priority(K::none), 0);
}
