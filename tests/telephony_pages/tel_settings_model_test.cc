// The telephony settings page's model on the real feature managers against
// the PBX mock, the call-control stand-in registered, on a virtual clock.
#include <gtest/gtest.h>

#include "feature_handling/fwd_manager.h"
#include "feature_handling/group_managers.h"
#include "feature_handling/switch_managers.h"
#include "feature_handling/vmb_manager.h"
#include "pbx_features_fixture.h"
#include "recording_context.h"
#include "ui/tel_settings/tel_settings_model.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using namespace telsettings;
using pbxtest::jsonAnswer;

// Short names keep one table row per line. kFixed appears only in the forwarding and group tables;
// the do-not-disturb, call waiting and signalling tables leave it out.
constexpr FeatureState kUnknown = FeatureState::unknown, kOff = FeatureState::off, kOn = FeatureState::on,
                       kFixed = FeatureState::fixedOn, kTurningOn = FeatureState::turningOn,
                       kTurningOff = FeatureState::turningOff;
// The telephone settings the mock gives unless a test brings its own: call waiting on, the three
// forwardings off. Tests rely on it, for example where the busy tile must start with an editable
// field and its switch off.
const std::string kTnGet = R"({"cw": 1, "cfu": 0, "cfb": 0, "cfnr": 0})";

// `active` is Json and not bool so that a test can choose the type sent as well as the value: the
// number 1 reads as an active box, the text "true" does not.
Json vmbBox(int id, const std::string& number, const Json& active) {
  return {{"id", id}, {"name", "Box"}, {"active", active}, {"type", 0}, {"callnumber", number}};
}

// ---- tables ----

TEST(TelSettingsLooks, DndAndCallWaitingTakeInputOnlyWhileOnOrOff) {
  // A SwitchLook is the shown value followed by whether it takes input. A state in transition
  // already shows its target but is insensitive: turningOn gives {true, false}, turningOff {false,
  // false}, the same look as unknown.
  struct Row {
    FeatureState state;
    SwitchLook look;
  } rows[] = {{kUnknown, {false, false}}, {kOff, {false, true}},      {kOn, {true, true}},
              {kTurningOn, {true, false}}, {kTurningOff, {false, false}}};
  // All rows are checked on this one line, so the state's name is what tells a failing row from
  // the others.
  for (const auto& r : rows) EXPECT_EQ(featureSwitch(r.state), r.look) << featureStateName(r.state);
}

// Covers five call waiting states times two stored values. The stored value is shown unchanged
// even when the switch is disabled: stored true with call waiting off gives {true, false}, so the
// user's choice doesn't seem lost.
TEST(TelSettingsLooks, SignallingFollowsItsValueAndIsEnabledOnlyWithCallWaitingOn) {
  for (FeatureState cw : {kUnknown, kOff, kOn, kTurningOn, kTurningOff}) {
    for (bool stored : {false, true}) {
      EXPECT_EQ(signallingSwitch(stored, cw), (SwitchLook{stored, cw == kOn})) << featureStateName(cw);
    }
  }
}

TEST(TelSettingsLooks, ForwardingTileByState) {
  // `field` says whether the target can be edited, `on` and `enabled` are the switch. The field is
  // open in the off state alone. fixedOn looks just like on here, whereas a group line in that
  // state becomes a green lock.
  struct Row {
    FeatureState state;
    bool field, on, enabled;
  } rows[] = {{kUnknown, false, false, false}, {kOff, true, false, true},        {kOn, false, true, true},
              {kFixed, false, true, true},      {kTurningOn, false, true, false}, {kTurningOff, false, false, false}};
  for (const auto& r : rows) {
    EXPECT_EQ(fwdTileLook(r.state), (FwdTileLook{r.field, {r.on, r.enabled}})) << featureStateName(r.state);
  }
}

// Three rules meet here. A line fixed on itself shows the green lock whatever the other groups do.
// Another fixed group turns the remaining outgoing lines into secondary locks. Incoming lines
// ignore that other group, as the last row shows.
TEST(TelSettingsLooks, GroupLinesWithAndWithoutAnotherGroupFixedOnForOutgoing) {
  using E = GroupLineEnd;
  // `locked` and `end` are separate results: an off outgoing line beside a fixed group ends in a
  // secondary lock yet has locked false, while an unknown line is locked though it still ends in a
  // toggle. Rows ending in a lock expect a default toggle.
  struct Row {
    FeatureState state;
    bool incoming, anyFixed;
    bool locked;
    E end;
    SwitchLook toggle;
  } rows[] = {
      {kOff, true, false, false, E::toggle, {false, true}},     {kOn, true, false, false, E::toggle, {true, true}},
      {kUnknown, true, false, true, E::toggle, {false, false}}, {kTurningOn, true, false, true, E::toggle, {true, false}},
      {kTurningOff, true, false, true, E::toggle, {false, false}}, {kFixed, true, false, true, E::greenLock, {}},
      {kOff, false, false, false, E::toggle, {false, true}},    {kOn, false, false, false, E::toggle, {true, true}},
      {kFixed, false, false, true, E::greenLock, {}},
      // Another group leaves calls under its number: outgoing lines show a lock.
      {kOff, false, true, false, E::secondaryLock, {}},         {kOn, false, true, false, E::secondaryLock, {}},
      {kUnknown, false, true, true, E::secondaryLock, {}},      {kFixed, false, true, true, E::greenLock, {}},
      {kOff, true, true, false, E::toggle, {false, true}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(groupLineLook(r.state, r.incoming, r.anyFixed), (GroupLineLook{r.locked, r.end, r.toggle}))
        << featureStateName(r.state) << " incoming " << r.incoming << " anyFixed " << r.anyFixed;
  }
}

// The list holds F1 to F12, and a stored key is compared and shown in upper case: "f5" selects
// "F5" and adds nothing.
TEST(TelSettingsLooks, CallStartKeys) {
  auto keys = callStartKeys("f5");
  EXPECT_EQ(keys.current, "F5");
  ASSERT_EQ(keys.keys.size(), 12u);
  EXPECT_EQ(keys.keys.front(), "F1");
  EXPECT_EQ(keys.keys.back(), "F12");
  keys = callStartKeys("Pause");
  // A stored key outside F1 to F12 is appended as a thirteenth entry, so the menu can still show
  // it as the current choice: "Pause" lands at index 12, after "F12".
  ASSERT_EQ(keys.keys.size(), 13u);
  EXPECT_EQ(keys.keys[11], "F12");
  EXPECT_EQ(keys.keys[12], "PAUSE");
  EXPECT_EQ(keys.current, "PAUSE");
  // An empty key means that none is chosen. It must not be appended as a blank entry, so the list
  // stays at twelve.
  keys = callStartKeys("");
  EXPECT_EQ(keys.keys.size(), 12u);
  EXPECT_EQ(keys.current, "");
}

// ---- the model ----

class TelSettingsModelTest : public pbxtest::PbxFeaturesTest {
 protected:
  void SetUp() override {
    PbxFeaturesTest::SetUp();
    run([this] { cc_->identityValue.extension = "20"; });
  }
  // The model goes first, inside run() like its creation, while the managers, store and clock of
  // the base fixture are still up. The base is torn down after it.
  void TearDown() override {
    run([this] { model_.reset(); });
    PbxFeaturesTest::TearDown();
  }
  // The mock, registered, (with `vmb`: an own box number "70" known to the
  // voicemail manager), then the page once its sections have loaded.
  void open(Json routes, OpenTelSection section = OpenTelSection::none, bool vmb = false) {
    // Filled in only when the test has no route of its own for this path, so a test can override
    // the default settings.
    if (!routes.contains("/app_tn_get")) routes["/app_tn_get"] = jsonAnswer(kTnGet);
    servePbx(routes);
    if (vmb) {
      // The box number has to be in the stored identity before the registration below, because the
      // wait for the personal box id depends on it.
      Identity id = identity("localhost:" + std::to_string(server_->port()));
      id.vmb = "70";
      store_->put("identity", id);
    }
    setMode(pj::Mode::registered);
    // Both managers are fetched before the waits below, which need them to be at work on the
    // registration.
    run([] {
      VmbManager::instance();
      FwdStdManager::instance();
    });
    if (vmb) {
      ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().personalBoxId().has_value(); }, 3000ms));
    }
    // The model is built only once the forwarding states are known. Otherwise a test could meet
    // tiles in the unknown look, which have neither an open field nor an enabled switch.
    ASSERT_TRUE(advanceUntil([] { return !FwdStdManager::instance().isUnknown(); }, 3000ms));
    run([this, section] { model_ = std::make_unique<TelSettingsModel>(context_, section); });
    // Until loaded() holds, the setters store nothing, so a test acting earlier would see its
    // changes dropped.
    ASSERT_TRUE(advanceUntil([this] { return model_->loaded(); }));
    // The group list the page asked for, and the automatic switch's read.
    ASSERT_TRUE(advanceUntil([this] { return count("/app_group_logstate") >= 1 && count("/app_konfig_get") >= 1; }));
    settle();
  }
  // Lets everything outstanding finish, which is needed before a check that something did not
  // happen. Twenty steps of 10 ms move the virtual clock by 200 ms, and the empty run() after each
  // step lets work that came due be carried out before the next.
  void settle() {
    for (int i = 0; i < 20; i++) {
      clock_->advance(10ms);
      run([] {});
    }
    // The predicate never holds, so this spends the full 50 ms, leaving time for answers of the
    // mock still on their way. The last run() then flushes what they queued.
    waitUntil([] { return false; }, 50ms);
    run([] {});
  }
  // Counts requests whose path is equal and whose query contains `query`; the empty default is
  // found in every query. Being a substring match, "grpId=1" would also count grpId=12, so the
  // callers go on to the next parameter, as in "grpId=1&gehend=1".
  int count(const std::string& path, const std::string& query = "") {
    int n = 0;
    for (const auto& r : requests())
      if (r["path"] == path && r["query"].get<std::string>().find(query) != std::string::npos) n++;
    return n;
  }
  // Calls f with the model inside run() and hands back its result. The plain auto return type
  // drops references, so a test gets its own copy and not a view into the model.
  template <typename F>
  auto on(F f) {
    return run([this, f] { return f(*model_); });
  }
  // Reads the store and not the model, so the tests check what was really saved. Nothing stored
  // gives default settings; a value of another type under the key would make any_cast throw.
  PuiSettings pui() { return std::any_cast<PuiSettings>(store_->get("userInterface").value_or(PuiSettings())); }
  Telephony telephony() { return std::any_cast<Telephony>(store_->get("telephony").value_or(Telephony())); }

  // Declared before the model that is built with it, so it is also destroyed after it.
  RecordingContext context_;
  std::unique_ptr<TelSettingsModel> model_;
};

// At most one section is open, and at most one group within the group section. A close report
// counts only when it names the one that is open, since the newly opened block may report before
// the old one closes.
TEST_F(TelSettingsModelTest, EachSectionOpensOnlyItsBlockAndGroupsForgetTheirOpenBlock) {
  open({}, OpenTelSection::incomingCalls);
  auto openSection = [this] { return on([](TelSettingsModel& m) { return m.openSection(); }); };
  auto expanded = [this] { return on([](TelSettingsModel& m) { return m.expandedGroup(); }); };
  EXPECT_EQ(openSection(), OpenTelSection::incomingCalls);
  on([](TelSettingsModel& m) { return (m.switchExpansion(true, OpenTelSection::outgoingCalls), 0); });
  EXPECT_EQ(openSection(), OpenTelSection::outgoingCalls);
  // The block that was open reports closing after the other opened.
  on([](TelSettingsModel& m) { return (m.switchExpansion(false, OpenTelSection::incomingCalls), 0); });
  EXPECT_EQ(openSection(), OpenTelSection::outgoingCalls);
  on([](TelSettingsModel& m) { return (m.switchExpansion(false, OpenTelSection::outgoingCalls), 0); });
  EXPECT_EQ(openSection(), OpenTelSection::none);

  // Groups follow the same rule by index: 2 opens, 3 replaces it, and the late closing of 2 is
  // ignored, which leaves 3.
  on([](TelSettingsModel& m) {
    m.switchExpansion(true, OpenTelSection::groupLogin);
    m.switchGroupExpansion(true, 2);
    m.switchGroupExpansion(true, 3);
    m.switchGroupExpansion(false, 2);  // no longer the open one
    return 0;
  });
  EXPECT_EQ(expanded(), std::optional<std::size_t>(3));
  // Closing the group section forgets the open group, so the section doesn't come back with an old
  // block expanded.
  on([](TelSettingsModel& m) { return (m.switchExpansion(false, OpenTelSection::groupLogin), 0); });
  EXPECT_EQ(expanded(), std::nullopt);
  // Opening another section must forget the group too, even though no closing of the group section
  // was reported.
  on([](TelSettingsModel& m) {
    m.switchExpansion(true, OpenTelSection::groupLogin);
    m.switchGroupExpansion(true, 1);
    m.switchExpansion(true, OpenTelSection::forwarding);
    return 0;
  });
  EXPECT_EQ(expanded(), std::nullopt);
  EXPECT_EQ(openSection(), OpenTelSection::forwarding);
}

TEST_F(TelSettingsModelTest, ForwardingOrGroupsOpenedFromTheTopBar) {
  servePbx({{"/app_tn_get", jsonAnswer(kTnGet)}});
  for (OpenTelSection section : {OpenTelSection::forwarding, OpenTelSection::groupLogin, OpenTelSection::none}) {
    // The section is taken from the constructor argument and is readable at once, without waiting
    // for the settings to load. Each round replaces the previous model, which is destroyed after
    // the new one is built.
    run([this, section] { model_ = std::make_unique<TelSettingsModel>(context_, section); });
    EXPECT_EQ(on([](TelSettingsModel& m) { return m.openSection(); }), section);
  }
}

TEST_F(TelSettingsModelTest, AClickBeforeLoadingStoresNothing) {
  PuiSettings stored;
  stored.clickToDialKey = "F7";
  store_->put("userInterface", stored);
  servePbx({{"/app_tn_get", jsonAnswer(kTnGet)}});
  // The baseline is taken after the test's own put, so only writes by the model can change the
  // size.
  const std::size_t before = store_->putLog().size();
  // Construction and clicks share one run(), so the load can't complete in between and each setter
  // meets a model that isn't loaded yet.
  run([this] {
    model_ = std::make_unique<TelSettingsModel>(context_, OpenTelSection::outgoingCalls);
    EXPECT_FALSE(model_->loaded());
    model_->setDialWithoutCheck(true);
    model_->tapAnonymousLine();
    model_->chooseCallStartKey("F3");
    model_->setShowQuickAccessDnd(false);
    model_->setGroupShowIcon(0, false);
  });
  ASSERT_TRUE(advanceUntil([this] { return model_->loaded(); }));
  settle();
  // Checked after loading has finished as well: the early clicks must be dropped, not kept back
  // and stored later. A write from the unloaded defaults would have overwritten the F7.
  EXPECT_EQ(store_->putLog().size(), before);
  EXPECT_EQ(pui().clickToDialKey, "F7");
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.callStartKeys().current; }), "F7");
}

TEST_F(TelSettingsModelTest, EachRowStoresItsFieldAndKeepsTheOthers) {
  PuiSettings storedPui;
  storedPui.clickToDialKey = "f5";
  storedPui.showQuickAccessFwd = false;
  store_->put("userInterface", storedPui);
  Telephony storedTel;
  storedTel.callAnonymous = true;
  storedTel.ringThroughApp = true;
  store_->put("telephony", storedTel);
  open({});
  // The upper case is for display only. The store keeps "f5", which is checked again after another
  // row of the same record is saved.
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.callStartKeys().current; }), "F5");

  run([this] { model_->setShowQuickAccessDnd(false); });
  ASSERT_TRUE(waitUntil([this] { return !pui().showQuickAccessDnd; }));
  EXPECT_EQ(pui().clickToDialKey, "f5");
  EXPECT_FALSE(pui().showQuickAccessFwd);

  run([this] { model_->chooseCallStartKey(""); });  // "---"
  ASSERT_TRUE(waitUntil([this] { return pui().clickToDialKey == ""; }));
  EXPECT_FALSE(pui().showQuickAccessDnd);

  run([this] { model_->setGroupShowIcon(3, false); });
  ASSERT_TRUE(waitUntil([this] { return !pui().showQuickAccessGroupList[3]; }));
  // Only entry 3 may change. The loop checks the whole list, as the row saves the complete record
  // and could disturb its neighbours.
  for (std::size_t i = 0; i < PuiSettings::kGroupListLength; i++) EXPECT_EQ(pui().showQuickAccessGroupList[i], i != 3);

  run([this] { model_->setDialWithoutCheck(true); });
  ASSERT_TRUE(waitUntil([this] { return telephony().dialWithoutCheck == true; }));
  EXPECT_EQ(telephony().callAnonymous, true);
  EXPECT_EQ(telephony().ringThroughApp, true);
  // A tap on the anonymous line stores the inverse.
  run([this] { model_->tapAnonymousLine(); });
  ASSERT_TRUE(waitUntil([this] { return telephony().callAnonymous == false; }));
  EXPECT_EQ(telephony().dialWithoutCheck, true);
  // The same value again stores nothing.
  settle();
  // Counted after settling, so late writes of the changes above aren't taken for writes of the
  // repeated values below.
  const std::size_t puts = store_->putLog().size();
  run([this] {
    model_->setDialWithoutCheck(true);
    model_->chooseCallStartKey("");
    model_->setShowQuickAccessFwd(false);
  });
  settle();
  EXPECT_EQ(store_->putLog().size(), puts);
}

// Rows changed faster than the page's copy of the settings is reloaded: each
// keeps the fields the rows before it stored, and a change undone at once
// is undone.
TEST_F(TelSettingsModelTest, RowsChangedQuicklyKeepEachOthersFields) {
  PuiSettings storedPui;
  storedPui.clickToDialKey = "F5";
  store_->put("userInterface", storedPui);
  open({});
  // One run() for all changes leaves no room for a reload between them, so each must build on the
  // one before. The three taps on the anonymous line go true, false, true, and the forwarding
  // symbol ends where it began.
  run([this] {
    model_->setShowQuickAccessDnd(false);
    model_->setGroupShowIcon(1, false);
    model_->setShowQuickAccessFwd(false);
    model_->setShowQuickAccessFwd(true);
    model_->setDialWithoutCheck(true);
    model_->tapAnonymousLine();
    model_->tapAnonymousLine();
    model_->tapAnonymousLine();
    model_->chooseCallStartKey("F9");
  });
  // The key is the last change made, so waiting for F9 means the earlier ones should be in the
  // store when they are checked.
  ASSERT_TRUE(waitUntil([this] { return pui().clickToDialKey == "F9"; }));
  EXPECT_FALSE(pui().showQuickAccessDnd);
  EXPECT_EQ(pui().clickToDialKey, "F9");
  EXPECT_FALSE(pui().showQuickAccessGroupList[1]);
  EXPECT_TRUE(pui().showQuickAccessGroupList[0]);
  EXPECT_TRUE(pui().showQuickAccessFwd);
  EXPECT_EQ(telephony().dialWithoutCheck, true);
  EXPECT_EQ(telephony().callAnonymous, true);
  // The page shows what was stored once the reloads are in.
  EXPECT_TRUE(waitUntil([this] { return on([](TelSettingsModel& m) { return m.callStartKeys().current; }) == "F9"; }));
  EXPECT_TRUE(on([](TelSettingsModel& m) { return m.callAnonymous() && m.dialWithoutCheck(); }));
}

TEST_F(TelSettingsModelTest, CallWaitingIsReadAgainAtEachRebuildOfTheReachabilityOnly) {
  open({{"/app_tn_set", jsonAnswer("{}")}}, OpenTelSection::outgoingCalls);
  const int reads = count("/app_tn_get");
  // With the outgoing section open a redraw asks the PBX nothing. The same call with the
  // reachability section open, below, costs exactly one read.
  run([this] { model_->beginDraw(); });
  settle();
  EXPECT_EQ(count("/app_tn_get"), reads);
  run([this] {
    model_->switchExpansion(true, OpenTelSection::incomingCalls);
    model_->beginDraw();
  });
  ASSERT_TRUE(advanceUntil([&] { return count("/app_tn_get") == reads + 1; }));
  // Paints are no rebuilds: reading what the page shows asks nothing.
  settle();
  const std::size_t all = requests().size();
  run([this] {
    // Fifty rounds of all the getters stand for repeated painting. A single request from any of
    // them would raise the total, whatever its path.
    for (int i = 0; i < 50; i++) {
      (void)model_->dnd();
      (void)model_->callWaiting();
      (void)model_->signalCallWaiting();
      for (FwdType t : {FwdType::immediate, FwdType::busy, FwdType::timeout}) (void)model_->fwdTile(t);
      (void)model_->groupBlocks();
    }
  });
  settle();
  EXPECT_EQ(requests().size(), all) << ::testing::PrintToString(paths());
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.callWaiting(); }), (SwitchLook{true, true}));
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.signalCallWaiting(); }), (SwitchLook{true, true}));
}

TEST_F(TelSettingsModelTest, DoNotDisturbUnknownTogglesNothing) {
  open({{"/app_tn_set", jsonAnswer("{}")}}, OpenTelSection::incomingCalls);
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.dnd(); }), (SwitchLook{false, false}));
  // There is no known value to invert, so the toggle sends no request and leaves the state unknown
  // instead of guessing a direction.
  run([this] { model_->toggleDnd(); });
  settle();
  EXPECT_EQ(count("/app_tn_set"), 0);
  EXPECT_EQ(run([] { return DndManager::instance().status(); }), kUnknown);
  // The long press's option: shown and hidden, nothing switched.
  run([this] { model_->toggleDndShowIcon(); });
  EXPECT_TRUE(on([](TelSettingsModel& m) { return m.dndShowIconShown(); }));
  EXPECT_EQ(count("/app_tn_set"), 0);
}

TEST_F(TelSettingsModelTest, OwnBoxAbsentWithoutAPersonalBox) {
  // The mock does list box 70, but without a box number in the identity it isn't taken as the
  // user's own. The row stays hidden and toggling it sends nothing.
  open({{"/app_vmf_box_list", jsonAnswer(Json::array({vmbBox(5, "70", 1)}).dump())}});
  EXPECT_FALSE(on([](TelSettingsModel& m) { return m.ownVmbShown(); }));
  run([this] { model_->toggleOwnVmb(); });
  settle();
  EXPECT_EQ(count("/app_vmf_box_state"), 0);
}

TEST_F(TelSettingsModelTest, OwnBoxTextTrueKeepsItOffAndADoubleClickSendsOnce) {
  Json ok = jsonAnswer(R"({"successful": true})");
  // The delay keeps the first change pending, so that the second click below meets a busy box.
  ok["delayMs"] = 300;
  open({{"/app_vmf_box_list", jsonAnswer(Json::array({vmbBox(5, "70", "true")}).dump())}, {"/app_vmf_box_state", ok}},
       OpenTelSection::incomingCalls, true);
  ASSERT_TRUE(advanceUntil([this] { return count("/app_vmf_box_list") >= 2; }));
  settle();
  EXPECT_TRUE(on([](TelSettingsModel& m) { return m.ownVmbShown(); }));
  EXPECT_FALSE(on([](TelSettingsModel& m) { return m.ownVmbActive(); }));
  // Both clicks fall into one run(). The first sends activate=1, as the text "true" counted as
  // off; the second is dropped while the first is pending and doesn't switch the box back.
  run([this] {
    model_->toggleOwnVmb();
    model_->toggleOwnVmb();
  });
  EXPECT_TRUE(on([](TelSettingsModel& m) { return m.ownVmbBusy(); }));
  ASSERT_TRUE(advanceUntil([this] { return !model_->ownVmbBusy(); }, 3000ms));
  settle();
  EXPECT_EQ(count("/app_vmf_box_state"), 1);
  EXPECT_EQ(count("/app_vmf_box_state", "activate=1"), 1);
  EXPECT_TRUE(on([](TelSettingsModel& m) { return m.ownVmbActive(); }));
  EXPECT_TRUE(logged(logging::Level::FINER, "set vmb state - true", "TelephonyPui"));
}

TEST_F(TelSettingsModelTest, OwnBoxActiveAndARefusedChangeLeavesIt) {
  open({{"/app_vmf_box_list", jsonAnswer(Json::array({vmbBox(5, "70", 1)}).dump())},
        {"/app_vmf_box_state", jsonAnswer(R"({"successful": false})")}},
       OpenTelSection::incomingCalls, true);
  ASSERT_TRUE(advanceUntil([this] { return model_->ownVmbActive(); }));
  run([this] { model_->toggleOwnVmb(); });
  // Waits for the request and for the end of the busy state. The request alone would let the
  // checks below run before the refusal was handled.
  ASSERT_TRUE(advanceUntil([this] { return count("/app_vmf_box_state", "activate=0") == 1 && !model_->ownVmbBusy(); }));
  EXPECT_TRUE(on([](TelSettingsModel& m) { return m.ownVmbActive(); }));
  EXPECT_TRUE(logged(logging::Level::FINER, "set vmb state - false", "TelephonyPui"));
  // A refusal is silent on the page: the box stays active and no toast appears.
  EXPECT_TRUE(context_.toasts.empty());
}

TEST_F(TelSettingsModelTest, ATargetIsSentOncePerChange) {
  open({{"/app_tn_set", jsonAnswer("{}")}}, OpenTelSection::forwarding);
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.fwdTile(FwdType::busy); }), (FwdTileLook{true, {false, true}}));
  // An unchanged field sends nothing.
  run([this] { model_->commitFwdTarget(FwdType::busy, ""); });
  settle();
  EXPECT_EQ(count("/app_tn_set"), 0);
  // Enter, then the focus loss of the same text: once.
  run([this] {
    model_->commitFwdTarget(FwdType::busy, "030 1111");
    model_->commitFwdTarget(FwdType::busy, "030 1111");
  });
  ASSERT_TRUE(advanceUntil([this] { return count("/app_tn_set") == 1; }));
  settle();
  // The blank is removed before sending, so "030 1111" goes out as 0301111. switchOnOff=0 saves
  // the target while the forwarding itself stays off.
  EXPECT_EQ(count("/app_tn_set", "function=cfb&switchOnOff=0&number=0301111"), 1);
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.fwdTarget(FwdType::busy); }), "0301111");
  // The comparison is with the cleaned number, so the same target typed without the blank is no
  // change.
  run([this] { model_->commitFwdTarget(FwdType::busy, "0301111"); });
  settle();
  EXPECT_EQ(count("/app_tn_set"), 1);
  // Another target goes again.
  run([this] { model_->commitFwdTarget(FwdType::busy, "0302222"); });
  ASSERT_TRUE(advanceUntil([this] { return count("/app_tn_set", "number=0302222") == 1; }));
  // Switching on sends the field's text; the field then takes no input.
  run([this] { model_->switchFwd(FwdType::immediate, true, "0303333"); });
  // The tile changes before the PBX has answered: it has the turningOn look, with the field closed
  // and the switch on but insensitive.
  EXPECT_EQ(on([](TelSettingsModel& m) { return m.fwdTile(FwdType::immediate); }), (FwdTileLook{false, {true, false}}));
  ASSERT_TRUE(advanceUntil([this] { return count("/app_tn_set", "function=cfu&switchOnOff=1&number=0303333") == 1; }));
  const int sent = count("/app_tn_set");
  // The field is closed now, so even a different number must be ignored; a late focus loss could
  // otherwise replace the target in use.
  run([this] { model_->commitFwdTarget(FwdType::immediate, "0304444"); });
  settle();
  EXPECT_EQ(count("/app_tn_set"), sent);
}

// 25 groups; "g3" fixed on for outgoing calls.
std::string manyGroups(bool fixedOutgoing) {
  // Group i has the number 600 + i, so ids run from 1 to 25 and numbers from 601 to 625. Group 2
  // has no name, which tests the title without one. In `gehend`, 0 is off and 2 is fixed on.
  Json list = Json::array();
  for (int i = 1; i <= 25; i++) {
    list.push_back({{"grpId", i},
                    {"name", i == 2 ? "" : "G" + std::to_string(i)},
                    {"nr", std::to_string(600 + i)},
                    {"kommend", 0},
                    {"gehend", fixedOutgoing && i == 3 ? 2 : 0}});
  }
  return list.dump();
}

TEST_F(TelSettingsModelTest, AllTwentyFiveGroupsAreListedThoseAfterTheTwentiethWithoutSymbolSwitch) {
  open({{"/app_group_logstate", jsonAnswer(manyGroups(false))}, {"/app_group_logchange", jsonAnswer(R"({"kommend": 1})")}},
       OpenTelSection::groupLogin);
  ASSERT_TRUE(advanceUntil([this] { return model_->groupBlocks().size() == 25; }, 3000ms));
  auto blocks = on([](TelSettingsModel& m) { return m.groupBlocks(); });
  EXPECT_EQ(blocks[0].title, "G1: 601");
  // Without a name the title is the number alone, with no leading colon.
  EXPECT_EQ(blocks[1].title, "602");
  // Indexes count from 0: 19 is the twentieth group, the last with a symbol setting, and 20 is the
  // first without one.
  EXPECT_TRUE(blocks[19].hasShowIcon);
  EXPECT_TRUE(blocks[19].showIcon);
  EXPECT_FALSE(blocks[20].hasShowIcon);
  EXPECT_EQ(blocks[24].index, 24u);
  for (const auto& b : blocks) {
    EXPECT_EQ(b.incoming, (GroupLineLook{false, GroupLineEnd::toggle, {false, true}})) << b.title;
    EXPECT_EQ(b.outgoing, (GroupLineLook{false, GroupLineEnd::toggle, {false, true}})) << b.title;
  }
  // The 21st group is switched like the others.
  run([this] { model_->tapGroupLine("21", true); });
  // tapGroupLine takes the group's id as text, while setGroupShowIcon takes the index. Group "21"
  // is therefore index 20, the one used in the next step.
  ASSERT_TRUE(advanceUntil([this] { return count("/app_group_logchange", "grpId=21&kommend=1") == 1; }));
  run([this] { model_->setGroupShowIcon(20, false); });  // has no entry
  settle();
  // Holds when nothing was stored, or when the latest write was to another record than the one
  // with the symbol settings.
  EXPECT_TRUE(store_->putLog().empty() || store_->putLog().back() != "userInterface");
}

TEST_F(TelSettingsModelTest, OneGroupFixedOnForOutgoingLocksTheOthersOutgoingLines) {
  open({{"/app_group_logstate", jsonAnswer(manyGroups(true))}, {"/app_group_logchange", jsonAnswer(R"({"gehend": 1})")}},
       OpenTelSection::groupLogin);
  ASSERT_TRUE(advanceUntil([this] { return model_->groupBlocks().size() == 25; }, 3000ms));
  auto blocks = on([](TelSettingsModel& m) { return m.groupBlocks(); });
  // Index 2 is group 3, the one fixed on. It shows the green lock and is locked, while the others
  // show the secondary lock on their outgoing lines only.
  EXPECT_EQ(blocks[2].outgoing.end, GroupLineEnd::greenLock);
  EXPECT_TRUE(blocks[2].outgoing.locked);
  EXPECT_EQ(blocks[0].outgoing.end, GroupLineEnd::secondaryLock);
  EXPECT_FALSE(blocks[0].outgoing.locked);
  EXPECT_EQ(blocks[0].incoming.end, GroupLineEnd::toggle);
  // A locked line takes no tap; the others do.
  run([this] { model_->tapGroupLine("3", false); });
  settle();
  EXPECT_EQ(count("/app_group_logchange"), 0);
  // The secondary lock is a look and not a block: locked is false for group 1, so its tap is still
  // sent as gehend=1.
  run([this] { model_->tapGroupLine("1", false); });
  ASSERT_TRUE(advanceUntil([this] { return count("/app_group_logchange", "grpId=1&gehend=1") == 1; }));
}

}  // namespace
