// The PBX page's model on the real relay and configuration managers against
// the PBX mock, on a virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "feature_handling/pbx_setup_managers.h"
#include "l10n/s.h"
#include "pbx_features_fixture.h"
#include "recording_context.h"
#include "ui/pbx/pbx_page_model.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using namespace pbxpage;
using pbxtest::jsonAnswer;

// Three entries, in spite of the name: the last two share the name "Nacht" and differ in id, for
// the test on equal names.
const std::string kTwoConfigs = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true},
                                    {"id": 2, "bezeich": "Nacht", "identnummer": "2", "current": false},
                                    {"id": 3, "bezeich": "Nacht", "identnummer": "3", "current": false}])";
const std::string kRelay = R"([{"id": 7, "name": "Door", "identnummer": 41, "modus": 1}])";

// Runs a PbxPageModel against the mock's answers. Tests start with open() or openTaking(), then
// act on the model inside run() and move the virtual clock with advanceUntil() or drain() to let
// requests and timers go on.
class PbxPageModelTest : public pbxtest::PbxFeaturesTest {
 protected:
  void TearDown() override {
    // The page goes first, inside run() as it was made, while what the base class set up is still
    // there.
    run([this] { model_.reset(); });
    PbxFeaturesTest::TearDown();
  }
  // The mock, a registered account and the page, once both lists are read.
  void open(const std::string& configs, const std::string& relays, Json extra = Json::object()) {
    // Expects every listed entry to be taken; tests with lists beyond the bound call openTaking
    // with their own counts.
    openTaking(configs, relays, Json::parse(configs).size(), Json::parse(relays).size(), extra);
  }
  // The same, once the managers hold `configCount` and `relayCount` entries.
  void openTaking(const std::string& configs, const std::string& relays, std::size_t configCount,
                  std::size_t relayCount, Json extra = Json::object()) {
    Json routes = {{"/app_konfig_get", jsonAnswer(configs)}, {"/app_relais_list", jsonAnswer(relays)}};
    // Copied after the two lists, so an extra answer for the same path replaces the default one.
    for (auto& [path, answer] : extra.items()) routes[path] = answer;
    servePbx(routes);
    setMode(pj::Mode::registered);
    // Made only after the mode is registered, so the page opens on an account that is already
    // there.
    run([this] { model_ = std::make_unique<PbxPageModel>(context_); });
    ASSERT_TRUE(advanceUntil(
        [this, configCount, relayCount] {
          // The counts of requests matter when a list is expected to be empty: its size is 0
          // before any answer too. The sizes matter otherwise, because a request seen by the mock
          // is not yet an answer taken by the manager.
          return count("/app_konfig_get") >= 2 && count("/app_relais_list") >= 1 &&
                 ConfigManager::instance().currentConfigList().size() == configCount &&
                 RelaisManager::instance().currentRelaisList().size() == relayCount;
        },
        3000ms));
    drain();
  }
  int count(const std::string& path) {
    int n = 0;
    for (const auto& p : server_->requests())
      if (p["path"] == path) n++;
    return n;
  }
  // Moves the clock on by 20 steps of 10 ms, 200 ms in all, with an empty run() after each. Tests
  // call it before they check that something did not happen, so that a late request or toast has
  // time to show up.
  void drain() {
    for (int i = 0; i < 20; i++) {
      clock_->advance(10ms);
      run([] {});
    }
  }
  // Asks the model inside run() and hands the answer out as a T, which the caller has to name
  // because it cannot be deduced from f.
  template <typename T, typename F>
  T on(F f) {
    return run([this, f] { return f(*model_); });
  }

  // Declared before model_, which is built on it, so it is also destroyed after it.
  RecordingContext context_;
  std::unique_ptr<PbxPageModel> model_;
};

TEST(PbxRelayIcon, ByModus) {
  EXPECT_EQ(relayIcon(1), RelayIcon::door);
  EXPECT_EQ(relayIcon(2), RelayIcon::bulb);
  EXPECT_EQ(relayIcon(5), RelayIcon::computer);
  // 7 and 0 have no icon of their own here and both give the handle.
  EXPECT_EQ(relayIcon(7), RelayIcon::handle);
  EXPECT_EQ(relayIcon(0), RelayIcon::handle);
}

// The two lists the PBX answers with, as JSON text, and what the page should then show. activeLine
// stands for a selection being there.
struct BodyCase {
  const char* name;
  std::string configs;
  std::string relays;
  bool configsCard, relaysCard, emptyText, activeLine;
};

const std::string kOne = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true}])";
// Enough configurations for a card, but no current one, so nothing is selected.
const std::string kNoneCurrent = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": false},
                                     {"id": 2, "bezeich": "Nacht", "identnummer": "2", "current": false}])";

class PbxPageBodyTest : public PbxPageModelTest, public ::testing::WithParamInterface<BodyCase> {};

// The four answers are checked apart, since a selection can exist without a card for the
// configurations.
TEST_P(PbxPageBodyTest, ByWhatThePbxHas) {
  const auto& c = GetParam();
  open(c.configs, c.relays);
  EXPECT_EQ(on<bool>([](PbxPageModel& m) { return m.showsConfigs(); }), c.configsCard);
  EXPECT_EQ(on<bool>([](PbxPageModel& m) { return m.showsRelays(); }), c.relaysCard);
  EXPECT_EQ(on<bool>([](PbxPageModel& m) { return m.showsEmptyText(); }), c.emptyText);
  EXPECT_EQ(on<bool>([](PbxPageModel& m) { return m.selection().has_value(); }), c.activeLine);
}

// A single configuration gets no card, as there is nothing to choose between: alone it leaves the
// empty text, though it is still the selection. Two or more get the card even when none is
// current.
INSTANTIATE_TEST_SUITE_P(Cases, PbxPageBodyTest,
                         ::testing::Values(BodyCase{"nothing", "[]", "[]", false, false, true, false},
                                           BodyCase{"oneConfigOnly", kOne, "[]", false, false, true, true},
                                           BodyCase{"oneConfigAndRelays", kOne, kRelay, false, true, false, true},
                                           BodyCase{"twoConfigs", kTwoConfigs, "[]", true, false, false, true},
                                           BodyCase{"noneCurrent", kNoneCurrent, kRelay, true, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PBX answering with more relays or configurations than a PBX has: the
// first of the bound are taken in the answer's order, the rest left out
// with one warning per answer read.
struct BoundCase {
  const char* name;
  bool relays;  // else configurations
  // Entries in the mock's answer, and below it how many of them the manager should keep; listed
  // must not be less than taken.
  std::size_t listed;
  std::size_t taken;
};

// `count` relays "R00000"... or configurations "C00000"... (the first current).
std::string longList(std::size_t count, bool relays) {
  // Entry 12 of the configurations becomes id 12, name "C00012", current false. Names differ by
  // position, so the first and last name shown tell which part of the list was taken.
  std::string list = "[";
  for (std::size_t i = 0; i < count; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "%c%05zu", relays ? 'R' : 'C', i);
    list += std::string(i ? "," : "") + R"({"id": )" + std::to_string(i) +
            (relays ? R"(, "name": ")" + std::string(name) + R"(", "identnummer": 41, "modus": 1})"
                    : R"(, "bezeich": ")" + std::string(name) + R"(", "identnummer": "1", "current": )" +
                          (i == 0 ? "true" : "false") + "}");
  }
  return list + "]";
}

class PbxPageBoundTest : public PbxPageModelTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(PbxPageBoundTest, TakesTheFirstUpToTheBound) {
  const auto& c = GetParam();
  // Only one list is long; the other is a short one of known size, three configurations or one
  // relay. The macro is needed because a failed ASSERT inside openTaking leaves only that
  // function, not this test.
  ASSERT_NO_FATAL_FAILURE(openTaking(c.relays ? kTwoConfigs : longList(c.listed, false),
                                     c.relays ? longList(c.listed, true) : kRelay, c.relays ? 3 : c.taken,
                                     c.relays ? c.taken : 1));
  const char prefix = c.relays ? 'R' : 'C';
  // Has to build names the way longList does.
  auto name = [prefix](std::size_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%c%05zu", prefix, i);
    return std::string(text);
  };
  std::vector<std::string> shown;
  if (c.relays) {
    for (const auto& relay : on<std::vector<Relais>>([](PbxPageModel& m) { return m.relays(); }))
      shown.push_back(relay.name);
  } else {
    shown = on<std::vector<std::string>>([](PbxPageModel& m) { return m.configNames(); });
  }
  // Fatal, because front() and back() below need a list that is not empty.
  ASSERT_EQ(shown.size(), c.taken);
  EXPECT_EQ(shown.front(), name(0));
  EXPECT_EQ(shown.back(), name(c.taken - 1));
  // With long relays the configurations are kTwoConfigs, whose current one is "Tag"; otherwise the
  // first of the long list is current.
  EXPECT_EQ(on<std::string>([](PbxPageModel& m) { return m.selection() ? m.selection()->bezeich : ""; }),
            c.relays ? "Tag" : name(0));

  const std::string logger = c.relays ? "RelaisManager" : "ConfigManager";
  const std::string start = c.relays ? "the relais list has more than " : "the config list has more than ";
  const std::size_t leftOut = c.listed - c.taken;
  // The whole text, with the bound and the number left out: 700 for the long relay list, 50 for
  // the long configuration list.
  const std::string warning =
      start + (c.relays ? std::to_string(RelaisManager::kMaxRelais) + " relais, "
                        : std::to_string(ConfigManager::kMaxConfigs) + " configs, ") +
      std::to_string(leftOut) + " left out";
  int warnings = 0;
  for (const auto& r : records()) {
    // Matches by the start alone, so a warning with wrong numbers is still counted and then fails
    // the comparison below.
    if (r.loggerName != logger || r.message.rfind(start, 0) != 0) continue;
    warnings++;
    EXPECT_EQ(r.level, logging::Level::WARNING);
    EXPECT_EQ(r.message, warning);
  }
  // A list exactly as long as the bound is taken whole and must not warn.
  if (leftOut == 0) {
    EXPECT_EQ(warnings, 0);
  } else {
    // One per answer: the registration's read and the page's.
    EXPECT_GE(warnings, 1);
    EXPECT_LE(warnings, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PbxPageBoundTest,
    ::testing::Values(BoundCase{"relaysAtTheBound", true, RelaisManager::kMaxRelais, RelaisManager::kMaxRelais},
                      BoundCase{"relaysBeyond", true, RelaisManager::kMaxRelais + 700, RelaisManager::kMaxRelais},
                      BoundCase{"configsAtTheBound", false, ConfigManager::kMaxConfigs, ConfigManager::kMaxConfigs},
                      BoundCase{"configsBeyond", false, ConfigManager::kMaxConfigs + 50, ConfigManager::kMaxConfigs}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PbxPageModelTest, RelayOnIsDisabledUntilTheReset) {
  open("[]", kRelay, {{"/app_relais_set", jsonAnswer(R"({"successful": true})")}});
  // The tap names the relay by its id, 7, not by its identnummer, 41.
  run([this] { model_->tapRelay(7); });
  ASSERT_TRUE(advanceUntil([this] { return !PbxPageModel::relayEnabled(model_->relays().at(0)); }));
  // A tap on a relay that is on sends nothing.
  run([this] { model_->tapRelay(7); });
  drain();
  // Checked after the drain, so a request from the second tap would have been counted.
  EXPECT_EQ(count("/app_relais_set"), 1);
  // Virtual time, so the wait for the reset costs the test no real seconds.
  clock_->advance(5s);
  drain();
  EXPECT_TRUE(on<bool>([](PbxPageModel& m) { return PbxPageModel::relayEnabled(m.relays().at(0)); }));
  EXPECT_TRUE(run([this] { return context_.toasts.empty(); }));
}

TEST_F(PbxPageModelTest, RefusedRelayToastsOnlyWhileShown) {
  // Two refusals, one for each tap.
  open("[]", kRelay,
       {{"/app_relais_set", Json::array({jsonAnswer(R"({"successful": false})"),
                                         jsonAnswer(R"({"successful": false})")})}});
  run([this] { model_->tapRelay(7); });
  ASSERT_TRUE(advanceUntil([this] { return !context_.toasts.empty(); }));
  EXPECT_EQ(run([this] { return context_.toasts; }), std::vector<std::string>{S::current().relayNotSet()});
  clock_->advance(5s);
  drain();
  run([this] {
    // Set before the tap, in the same run(), so the page already counts as gone when the refusal
    // arrives.
    context_.isMounted = false;
    model_->tapRelay(7);
  });
  // Waits for the second request first: without it, a missing toast could just mean that nothing
  // was sent.
  ASSERT_TRUE(advanceUntil([this] { return count("/app_relais_set") == 2; }));
  drain();
  EXPECT_EQ(run([this] { return context_.toasts.size(); }), 1u);
}

TEST_F(PbxPageModelTest, ChosenConfigurationIsSentAndTheFirstOfEqualNamesWins) {
  open(kTwoConfigs, "[]", {{"/app_konfig_set", jsonAnswer(R"({"successful": true})")}});
  EXPECT_EQ(on<std::string>([](PbxPageModel& m) { return m.selection()->bezeich; }), "Tag");
  EXPECT_EQ(on<std::vector<std::string>>([](PbxPageModel& m) { return m.configNames(); }),
            (std::vector<std::string>{"Tag", "Nacht", "Nacht"}));
  run([this] { model_->chooseConfig("Nacht"); });
  // Read before the clock is moved on: the choice shows at once, ahead of the PBX's answer.
  EXPECT_EQ(on<int>([](PbxPageModel& m) { return m.selection()->id; }), 2);
  ASSERT_TRUE(advanceUntil([this] { return count("/app_konfig_set") == 1; }));
  drain();
  bool sent = false;
  for (const auto& r : server_->requests())
    if (r["path"] == "/app_konfig_set") sent = r["query"].get<std::string>().find("configId=2") != std::string::npos;
  EXPECT_TRUE(sent);
  EXPECT_EQ(on<int>([](PbxPageModel& m) { return m.selection()->id; }), 2);
  EXPECT_TRUE(run([this] { return context_.toasts.empty(); }));
}

TEST_F(PbxPageModelTest, RefusedConfigurationPutsTheOldNameBack) {
  open(kTwoConfigs, "[]", {{"/app_konfig_set", jsonAnswer(R"({"successful": false})")}});
  run([this] { model_->chooseConfig("Nacht"); });
  // The toast marks that the refusal has been handled; only then is the selection expected to be
  // "Tag" again.
  ASSERT_TRUE(advanceUntil([this] { return !context_.toasts.empty(); }));
  EXPECT_EQ(on<std::string>([](PbxPageModel& m) { return m.selection()->bezeich; }), "Tag");
  EXPECT_EQ(run([this] { return context_.toasts; }), std::vector<std::string>{S::current().configNotSet()});
}

TEST_F(PbxPageModelTest, DoubleToggleOfTheAutomaticSwitchSendsOnce) {
  Json slow = jsonAnswer(R"({"successful": true})");
  slow["delayMs"] = 300;
  open(kTwoConfigs, "[]", {{"/app_konfig_set", slow}});
  // Both toggles in one run(), so the second finds the first still busy.
  run([this] {
    model_->toggleAutoSwitch();
    model_->toggleAutoSwitch();
  });
  EXPECT_TRUE(on<bool>([](PbxPageModel& m) { return m.autoSwitchBusy(); }));
  // Ends with the switch on: a second toggle that counted would have sent another request.
  ASSERT_TRUE(advanceUntil([this] { return model_->autoSwitch() && !model_->autoSwitchBusy(); }, 3000ms));
  drain();
  EXPECT_EQ(count("/app_konfig_set"), 1);
  EXPECT_TRUE(run([this] { return context_.toasts.empty(); }));
}

TEST_F(PbxPageModelTest, RegistrationLostShowsTheEmptyText) {
  // Opens with both lists filled, so the empty text seen later can only come from the lost
  // registration.
  open(kTwoConfigs, kRelay);
  EXPECT_FALSE(on<bool>([](PbxPageModel& m) { return m.showsEmptyText(); }));
  setMode(pj::Mode::idle);
  ASSERT_TRUE(advanceUntil([this] { return model_->showsEmptyText(); }));
  EXPECT_FALSE(on<bool>([](PbxPageModel& m) { return m.selection().has_value(); }));
}

}  // namespace
