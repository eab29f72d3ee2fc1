// The registration gating of the PBX features across a lost registration
// and repeated registration reports, on the virtual clock: a registration
// that comes back within a minute neither stops nor restarts the managers
// (the web API is not asked again), one that stays away longer stops them,
// and a registrar whose connection drops again and again brings at most one
// start every ten minutes.
#include <gtest/gtest.h>

#include "feature_handling/pbx_setup_managers.h"
#include "helper/reg_state_mixin.h"
#include "pbx_features_fixture.h"

namespace {

using namespace std::chrono_literals;
using feature_handling::RelaisManager;
using pbxtest::jsonAnswer;
using pbxtest::PbxFeaturesTest;
using pj::Mode;

struct RegProbe : RegStateMixin {
  int starts = 0, stops = 0;
};

class RegStateGatingTest : public PbxFeaturesTest {
 protected:
  void SetUp() override {
    PbxFeaturesTest::SetUp();
    servePbx({{"/app_relais_list", jsonAnswer(R"([{"id": 4, "name": "Tor", "identnummer": "42", "modus": 1}])")}});
    probe_ = run([] {
      auto p = std::make_shared<RegProbe>();
      p->listenForRegState([raw = p.get()] { raw->starts++; }, [raw = p.get()] { raw->stops++; });
      return p;
    });
  }
  void TearDown() override {
    run([p = std::move(probe_)]() mutable { p.reset(); });
    PbxFeaturesTest::TearDown();
  }
  // Modes one after the other, each delivered.
  void modes(std::initializer_list<Mode> list) {
    for (Mode mode : list) {
      setMode(mode);
      run([] {});
    }
  }
  std::pair<int, int> counts() {
    return run([p = probe_] { return std::pair<int, int>{p->starts, p->stops}; });
  }
  void pass(std::chrono::milliseconds time) {
    clock_->advance(time);
    run([] {});
  }

  std::shared_ptr<RegProbe> probe_;
};

TEST_F(RegStateGatingTest, ALossOfLessThanAMinuteNeitherStopsNorRestarts) {
  ASSERT_EQ(counts(), (std::pair<int, int>{0, 1}));  // nothing registered at first
  modes({Mode::registering, Mode::registered});
  ASSERT_EQ(counts(), (std::pair<int, int>{1, 1}));
  // Lost, retried after a few seconds through idle, registered again.
  modes({Mode::registering, Mode::failure});
  pass(5s);
  modes({Mode::idle, Mode::registering});
  pass(RegStateMixin::kLossGrace - 6s);
  modes({Mode::registered});
  pass(RegStateMixin::kLossGrace);
  EXPECT_EQ(counts(), (std::pair<int, int>{1, 1}));
}

TEST_F(RegStateGatingTest, ALongerLossStopsAfterAMinuteAndTheReturnStarts) {
  modes({Mode::registering, Mode::registered, Mode::registering, Mode::failure});
  pass(RegStateMixin::kLossGrace - 1s);
  modes({Mode::idle});
  EXPECT_EQ(counts(), (std::pair<int, int>{1, 1}));
  pass(1s);
  EXPECT_EQ(counts(), (std::pair<int, int>{1, 2}));
  modes({Mode::registering, Mode::registered});
  EXPECT_EQ(counts(), (std::pair<int, int>{2, 2}));
  // An identity given up goes through idle without failure: stopped at once.
  modes({Mode::unregistering, Mode::idle});
  EXPECT_EQ(counts(), (std::pair<int, int>{2, 3}));
}

TEST_F(RegStateGatingTest, RepeatedRegistrationsStartAtMostEveryTenMinutes) {
  modes({Mode::registered});
  for (int again = 0; again < 50; ++again) {
    modes({Mode::registering, Mode::registered});
    pass(1s);
  }
  EXPECT_EQ(counts(), (std::pair<int, int>{1, 1}));
  pass(RegStateMixin::kRepeatedStart);
  modes({Mode::registering, Mode::registered});
  EXPECT_EQ(counts(), (std::pair<int, int>{2, 1}));
}

// A manager that reads the web API at each start: a registrar that drops
// the phone's connection again and again does not have it asked again.
TEST_F(RegStateGatingTest, TheRelayListIsNotReadAgainForEachNewRegistration) {
  modes({Mode::registered});
  run([] { RelaisManager::instance(); });
  // The answer is taken before the virtual clock passes the request's time
  // limit (10 s to connect): on a loaded machine it takes real time, and a
  // request timed out is asked again.
  auto listed = [] { return RelaisManager::instance().hasRelais(); };
  ASSERT_TRUE(advanceUntil(listed, 5s) || waitUntil([&] { return run(listed); }, 60s));
  ASSERT_EQ(requests().size(), 1u);
  for (int again = 0; again < 20; ++again) {
    modes({Mode::registering, Mode::failure});
    pass(2s);
    modes({Mode::idle, Mode::registering, Mode::registered});
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
