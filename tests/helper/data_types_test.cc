/*
 * Checks the names and predicates of two enums, and two singletons that are used from worker
 * threads. The enum tests call plain functions, while the others start workers and run each step
 * on them with runOn, so that state is set and read on the worker it belongs to.
 */
#include "helper/data_types.h"

#include <gtest/gtest.h>

#include "helper/app_state.h"
#include "helper/boot_timing.h"
#include "worker_test_util.h"

namespace {

TEST(IsolateIdTest, Names) {
  EXPECT_EQ(isolateIdFromJson(std::string("pj")), IsolateId::pj);
  EXPECT_EQ(isolateIdFromJson(std::nullopt), std::nullopt);
  EXPECT_THROW(isolateIdFromJson(std::string("sip")), std::invalid_argument);
  EXPECT_STREQ(isolateIdName(IsolateId::callkeep), "callkeep");
}

TEST(FeatureStateTest, Predicates) {
  struct Row {
    FeatureState s;
    bool onish, unsure, matchesTrue, matchesFalse;
  };
  // A change under way counts as the state it leads to: turningOn is unsure and still matches
  // true, turningOff matches false. Only unknown matches neither.
  const Row rows[] = {
      {FeatureState::unknown, false, true, false, false},  {FeatureState::off, false, false, false, true},
      {FeatureState::on, true, false, true, false},        {FeatureState::fixedOn, true, false, true, false},
      {FeatureState::turningOn, true, true, true, false},  {FeatureState::turningOff, false, true, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(featureStateName(r.s));
    EXPECT_EQ(isOnish(r.s), r.onish);
    EXPECT_EQ(isUnsure(r.s), r.unsure);
    EXPECT_EQ(matchesBoolish(r.s, true), r.matchesTrue);
    EXPECT_EQ(matchesBoolish(r.s, false), r.matchesFalse);
  }
}

TEST(AppStateTest, AnnouncesFocusAndLifecycleAsKinds) {
  ScopedWorker w("main");
  std::vector<int> kinds;
  runOn(*w, [&] {
    auto& state = AppState::instance();
    EXPECT_EQ(state.lifecycleState(), AppLifecycleState::detached);
    EXPECT_FALSE(state.hasFocus());
    state.registerCallback({&kinds}, [&](const auto& events) {
      for (auto& e : events) kinds.push_back(e.uniqueType());
    });
    state.setHasFocus(true);
    state.setCurrentState(AppLifecycleState::resumed);
  });
  // The exact list also proves the order, focus (0) before lifecycle (1), and that each change was
  // announced once.
  runOn(*w, [&] {
    EXPECT_EQ(kinds, (std::vector<int>{0, 1}));
    EXPECT_TRUE(AppState::instance().hasFocus());
    // The callback holds a reference to the local kinds, so it must be gone before the test
    // returns.
    AppState::instance().deregisterAll();
  });
}

TEST(BootTimingTest, StepsPerWorkerInOrder) {
  ScopedWorker a("a"), b("b");
  runOn(*a, [] {
    BootTiming::instance().setStep("created");
    BootTiming::instance().setStep("initAll");
  });
  EXPECT_EQ(runOn(*a, [] { return BootTiming::instance().steps().size(); }), 2u);
  // Worker b set no step, so the two steps of a must not show up here.
  EXPECT_EQ(runOn(*b, [] { return BootTiming::instance().steps().size(); }), 0u);
}

}  // namespace
