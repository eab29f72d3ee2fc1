// The top bar's model: the row by mode and flags, groups, the overlays,
// the status buttons, redraws and the number search; real managers on the
// call-control stand-in and the PBX mock, on the virtual clock.
#include <gtest/gtest.h>

#include "feature_handling/fwd_manager.h"
#include "feature_handling/group_managers.h"
#include "feature_handling/switch_managers.h"
#include "helper/reg_state_mixin.h"
#include "l10n/s.h"
#include "top_bar_fixture.h"
#include "ui/top_bar/status_buttons.h"
#include "ui/top_bar/top_bar_model.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using namespace topbar;
using logging::Level;
using pbxtest::dialogState;
using pbxtest::jsonAnswer;
using pj::Mode;
using topbartest::jsonBody;
using topbartest::newMessage;
using topbartest::vmbBox;

// Sales (3) is logged in for incoming calls and out for outgoing ones. Kitchen (4) is the other
// way round, with a gehend of 2 instead of 1: that value makes the outgoing lines show as locked
// in the tests below.
const char* kSalesAndKitchen = R"([{"grpId": 3, "name": "Sales", "nr": "612", "kommend": 1, "gehend": 0},
                                   {"grpId": 4, "name": "Kitchen", "nr": "613", "kommend": 0, "gehend": 2}])";
// One case per state of the overlay: cfu is on with a target, cfb is off but keeps a number, cfnr
// is off and has no number at all.
const char* kForwarding = R"({"cfu": 1, "cfuNr": "0301234", "cfb": 0, "cfbNr": "0305555", "cfnr": 0})";

// Holds the model under test and the helpers that reach it. The model is built, read and destroyed
// on the worker, so test bodies go through run() or through a condition that already runs there.
class TopBarModelTest : public topbartest::TopBarTest {
 protected:
  // The model goes first, on the worker, while the managers it listens to and the link it was
  // given are still in place. Tests that made no model reset an empty pointer, which does nothing.
  void TearDown() override {
    run([this] { model_.reset(); });
    TopBarTest::TearDown();
  }
  // Construction is not enough: the model reports ready() later, so the helper waits for that
  // before a test reads the row. What the test wants served or stored from the start has to be set
  // up before this call.
  void makeModel() {
    run([this] { model_ = std::make_unique<TopBarModel>(link_, calls_); });
    await([this] { return model_->ready(); });
  }
  // On the worker (advanceUntil's conditions run there).
  static std::vector<std::string> namesOf(const TopBarModel& model) {
    // Takes the model directly instead of calling run(), so that conditions already on the worker
    // can use it; rowNames() is the same for the test's own thread.
    std::vector<std::string> names;
    for (const auto& c : model.row()) names.push_back(c.name());
    return names;
  }
  std::vector<std::string> rowNames() {
    return run([this] { return namesOf(*model_); });
  }
  // A running total that may already be above zero after construction. Compare it with a value
  // taken earlier, not with a fixed number.
  int redraws() {
    return run([this] { return model_->redraws(); });
  }
  template <typename F>
  auto bar(F read) {
    // The auto return type drops references, so the caller gets a copy and can check it on its own
    // thread while the worker goes on. Read again after a change: an earlier result does not
    // follow the model.
    return run([this, read] { return read(*model_); });
  }
  // Registered with boxes, groups and forwarding known.
  void startAll(const char* groups = kSalesAndKitchen) {
    // The routes have to be in place before the mode becomes registered, because the managers then
    // ask the PBX for boxes, groups and forwarding.
    serve({{"/app_vmf_box_list", jsonBody(Json::array({vmbBox(5, "70")}))},
           {"/app_vmf_msg_list", jsonBody(Json::array())},
           {"/app_group_logstate", jsonAnswer(groups)},
           {"/app_tn_get", jsonAnswer(kForwarding)},
           {"/app_tn_set", jsonAnswer("{}")},
           {"/app_group_logchange", jsonAnswer(R"({"kommend": 0, "gehend": 0})")}});
    await([] { return VmbManager::instance().started(); });
    setMode(Mode::registered);
    // The results are dropped: the calls are there so that both managers exist before the wait
    // below asks them for their state.
    run([] {
      FwdStdManager::instance();
      GroupInfoManager::instance();
    });
    // Returns once three separate answers have arrived. An empty group list counts as not yet
    // known, so `groups` needs at least one entry or the wait runs into its bound.
    ASSERT_TRUE(advanceUntil([] {
      return VmbManager::instance().isMonitoring() && !FwdStdManager::instance().isUnknown() &&
             !GroupInfoManager::instance().currentList().empty();
    }, 3000ms));
  }

  // Whether the web API was asked `path` (with its query), within a bound.
  bool asked(const std::string& path) {
    // Compares the whole path with its query, so the order of the parameters counts. A request
    // made earlier in the test matches too; use askedCount() to tell one request from two.
    return waitUntil([&] {
      auto all = paths();
      return std::find(all.begin(), all.end(), path) != all.end();
    }, 3000ms);
  }
  // Counts by prefix, whatever the query, and looks once without waiting. Call it after asked()
  // has seen the request, or after a pause when the point is that nothing was sent.
  int askedCount(const std::string& prefix) {
    int n = 0;
    for (const auto& p : paths()) n += p.starts_with(prefix);
    return n;
  }

  // Empty until makeModel(). The tests of a single status button leave it empty and build their
  // own small model instead.
  std::unique_ptr<TopBarModel> model_;
};

// The cases run in order on one model and build on each other: the second failure case repeats the
// mode of the one before it and adds only the passing of time. Across the expected rows the order
// stays the same: groups, anonymous, forwarding, do-not-disturb, voicemail, register.
TEST_F(TopBarModelTest, RowByModeAndFlags) {
  startAll();
  makeModel();
  // As the first case shows, the defaults have the groups, forwarding, do-not-disturb and
  // voicemail on and the anonymous button off.
  PuiSettings defaults;
  PuiSettings anonNoDnd;
  anonNoDnd.showQuickAccessAnonymous = true;
  anonNoDnd.showQuickAccessDnd = false;
  PuiSettings firstGroupOff;
  // The flags go by position in the group list, not by group id: index 0 is group 3 here, and
  // group 4 stays.
  firstGroupOff.showQuickAccessGroupList[0] = false;
  PuiSettings noVmbNoFwd;
  noVmbNoFwd.showQuickAccessVmb = false;
  noVmbNoFwd.showQuickAccessFwd = false;
  using Names = std::vector<std::string>;
  struct Case {
    // No value means no mode at all, which differs from registering: with the same flags the
    // anonymous and forwarding buttons show without a mode and are gone while registering.
    std::optional<Mode> mode;
    PuiSettings pui;
    Names row;
    // Virtual time that passes first (a lost registration's grace).
    std::chrono::milliseconds before = 0ms;
  } cases[] = {
      {Mode::registered, defaults,
       {"topbar.group_3", "topbar.group_4", "topbar.fwd", "topbar.dnd", "topbar.vmb", "topbar.register"}},
      {Mode::registered, anonNoDnd,
       {"topbar.group_3", "topbar.group_4", "topbar.anonymous", "topbar.fwd", "topbar.vmb", "topbar.register"}},
      {Mode::registered, firstGroupOff, {"topbar.group_4", "topbar.fwd", "topbar.dnd", "topbar.vmb", "topbar.register"}},
      // Switching the voicemail button off shows at once.
      {Mode::registered, noVmbNoFwd, {"topbar.group_3", "topbar.group_4", "topbar.dnd", "topbar.register"}},
      // Pending: the feature controls and the voicemail button go.
      {Mode::registering, anonNoDnd, {"topbar.group_3", "topbar.group_4", "topbar.register"}},
      // A failed registration keeps what the PBX features show while it may come back ...
      {Mode::failure, defaults,
       {"topbar.group_3", "topbar.group_4", "topbar.fwd", "topbar.dnd", "topbar.vmb", "topbar.register"}},
      // ... and they go once its grace has passed.
      {Mode::failure, defaults, {"topbar.fwd", "topbar.dnd", "topbar.register"}, RegStateMixin::kLossGrace},
      {std::nullopt, anonNoDnd, {"topbar.anonymous", "topbar.fwd", "topbar.register"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    setMode(c.mode);
    storePui(c.pui);
    // The clock moves after the mode is set, so the time counts towards the grace of the lost
    // registration. For the other cases the step is 0 ms.
    clock_->advance(c.before);
    EXPECT_TRUE(advanceUntil([this, &c] { return namesOf(*model_) == c.row; }, 2000ms))
        << "case " << index << ": " << testing::PrintToString(rowNames());
    index++;
  }
}

TEST_F(TopBarModelTest, TwentyOfTwentyFiveGroupsAndOnlyListedOnes) {
  // Numbers follow the ids, 600 + i, so a wrong entry can be recognised from its tooltip: group 1
  // must read "G1 (601)".
  Json groups = Json::array();
  for (int i = 1; i <= 25; i++) {
    groups.push_back({{"grpId", i}, {"name", "G" + std::to_string(i)}, {"nr", std::to_string(600 + i)},
                      {"kommend", 0}, {"gehend", 0}});
  }
  // The temporary string from dump() lives until the end of this statement, so the pointer stays
  // valid for the whole call.
  startAll(groups.dump().c_str());
  makeModel();
  // 24 is the 20 groups that fit plus forwarding, do-not-disturb, voicemail and register; groups
  // 21 to 25 are left out.
  ASSERT_TRUE(advanceUntil([this] { return namesOf(*model_).size() == 24; }));
  auto names = rowNames();
  EXPECT_EQ(names.front(), "topbar.group_1");
  EXPECT_EQ(names[19], "topbar.group_20");
  EXPECT_EQ(names[20], "topbar.fwd");
  auto menus = bar([](TopBarModel& m) { return m.groupMenus(); });
  EXPECT_EQ(menus[0].tooltip, "G1 (601)");
  EXPECT_EQ(menus[0].nr, "601");

  // The info manager drops group 2 while the bar still holds the old list.
  auto old = run([] { return GroupInfoManager::instance().currentList(); });
  // Both steps share one job, so no other job on the worker can come between them. The bar is
  // handed the old 25 entries by hand while the manager already has 24, which is the moment of
  // disagreement the test wants.
  run([this, old] {
    auto shorter = old;
    shorter.erase(shorter.begin() + 1);
    GroupInfoManager::instance().apply(shorter);
    model_->onGroupListChanged(old);
  });
  names = rowNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "topbar.group_2"), 0);
  // Only the first 20 entries of the bar's list count: 19 remain.
  EXPECT_EQ(names[1], "topbar.group_3");
  // Group 21 does not move up into the free place: the limit of 20 is applied to the bar's list
  // first, and group 2 is dropped from those 20 afterwards. That leaves indexes 0 to 18 for
  // groups.
  EXPECT_EQ(names[18], "topbar.group_20");
  EXPECT_EQ(names[19], "topbar.fwd");
}

// A fixed outgoing login at Kitchen also locks the outgoing line of Sales. The lock is green at
// the group that holds the login and plain at the other.
TEST_F(TopBarModelTest, FixedOnGroupLocksEveryOutgoingLine) {
  startAll();
  makeModel();
  // Two groups and the four other buttons make six, so the group list has reached the bar.
  ASSERT_TRUE(advanceUntil([this] { return namesOf(*model_).size() == 6; }));
  auto menus = bar([](TopBarModel& m) { return m.groupMenus(); });
  ASSERT_EQ(menus.size(), 2u);
  EXPECT_TRUE(menus[0].loggedInIncoming);
  EXPECT_EQ(menus[0].iconColor, shade::green);
  EXPECT_FALSE(menus[0].loggedInOutgoing);
  EXPECT_TRUE(menus[1].loggedInOutgoing);
  EXPECT_TRUE(bar([](TopBarModel& m) { return m.outgoingLocked(); }));

  // Index 0 is the incoming line and index 1 the outgoing one. The key joins the label and the
  // state, so a line that switches gets a different key: "Incomingtrue" becomes "Incomingfalse".
  struct Row {
    std::string grpId;
    std::vector<Trailing> trailing;
    std::vector<std::string> keys;
  } rows[] = {{"3", {Trailing::toggle, Trailing::lock}, {"Incomingtrue", "Outgoingfalse"}},
              {"4", {Trailing::toggle, Trailing::greenLock}, {"Incomingfalse", "Outgoingtrue"}}};
  for (const auto& r : rows) {
    auto switches = bar([r](TopBarModel& m) { return m.groupSwitches(r.grpId); });
    ASSERT_EQ(switches.size(), 2u);
    for (int i = 0; i < 2; i++) {
      EXPECT_EQ(switches[i].trailing, r.trailing[i]) << r.grpId << " " << i;
      EXPECT_EQ(switches[i].key(), r.keys[i]) << r.grpId << " " << i;
    }
  }
  EXPECT_EQ(bar([](TopBarModel& m) { return m.groupHeader("4"); }), std::make_pair(std::string("Kitchen"), std::string("613")));

  // A locked line does nothing; the incoming switch asks the PBX at once
  // (no turning state first) and closes the overlay.
  run([this] { model_->tapGroup("3", 300, 48); });
  // The overlay has to be open here, otherwise the later check that it has closed would pass
  // without proving anything.
  ASSERT_TRUE(bar([](TopBarModel& m) { return m.overlay().has_value(); }));
  // The flag picks the line: false is outgoing, true is incoming.
  run([this] { model_->chooseGroupSwitch("3", false); });
  EXPECT_TRUE(bar([](TopBarModel& m) { return m.overlay().has_value(); }));
  run([this] { model_->chooseGroupSwitch("3", true); });
  EXPECT_FALSE(bar([](TopBarModel& m) { return m.overlay().has_value(); }));
  EXPECT_TRUE(asked("/app_group_logchange?grpId=3&kommend=0"));
  // Sales was logged in for incoming calls, so the choice asks for the opposite, kommend=0. A
  // count of one also shows that the choice of the locked outgoing line sent nothing.
  EXPECT_EQ(askedCount("/app_group_logchange"), 1);
  EXPECT_NE(run([] { return GroupManager::existing("3")->get(true); }), FeatureState::turningOff);
  // A long press opens the group section and never taps.
  run([this] { model_->longPress(ControlKind::group); });
  EXPECT_EQ(run([this] { return switches_.back(); }),
            (SwitchRequest{Screen::telSettings, OpenTelSection::groupLogin, "", true}));
}

TEST_F(TopBarModelTest, ForwardingMenuAndOverlay) {
  // startAll() is left out on purpose: without a registration the forwarding state stays unknown,
  // which the first checks need. Setting the mode to registered further down makes it known.
  serve({{"/app_tn_get", jsonAnswer(kForwarding)}, {"/app_tn_set", jsonAnswer("{}")}});
  makeModel();
  // Unknown: faded, a tap only closes an open overlay.
  EXPECT_TRUE(bar([](TopBarModel& m) { return m.forwardingUnknown(); }));
  EXPECT_EQ(bar([](TopBarModel& m) { return m.forwardingColor(); }), Calors::current().ornamentDisabled());
  run([this] { model_->tapForwarding(300, 48); });
  EXPECT_FALSE(bar([](TopBarModel& m) { return m.overlay().has_value(); }));

  setMode(Mode::registered);
  ASSERT_TRUE(advanceUntil([] { return !FwdStdManager::instance().isUnknown(); }, 2000ms));
  // One active case, here cfu, is enough to colour the button red.
  EXPECT_EQ(bar([](TopBarModel& m) { return m.forwardingColor(); }), shade::red500);
  run([this] { model_->tapForwarding(300, 48); });
  auto overlay = bar([](TopBarModel& m) { return m.overlay(); });
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->kind, OverlayKind::forwarding);
  // The overlay is 250 wide and ends at the right edge it was given, so 300 - 250 = 50 on the
  // left; its top is 8 below the bottom edge, 48 + 8 = 56.
  EXPECT_EQ(overlay->place, (OverlayPlacement{50, 56, 250}));

  auto entries = bar([](TopBarModel& m) { return m.forwardingEntries(); });
  ASSERT_EQ(entries.size(), 3u);
  // A case that is on shows its target read-only; one that is off can be edited. The timeout case
  // has no target and still has an enabled switch, so the empty field is caught when switching and
  // not before.
  struct Expect {
    FwdType type;
    std::string target;
    bool editable, readOnlyStyle, switchOn, switchEnabled;
  } expected[] = {{FwdType::immediate, "0301234", false, true, true, true},
                  {FwdType::busy, "0305555", true, false, false, true},
                  {FwdType::timeout, "", true, false, false, true}};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(entries[i].type, expected[i].type);
    EXPECT_EQ(entries[i].target, expected[i].target) << i;
    EXPECT_EQ(entries[i].editable, expected[i].editable) << i;
    EXPECT_EQ(entries[i].readOnlyStyle, expected[i].readOnlyStyle) << i;
    EXPECT_EQ(entries[i].switchOn, expected[i].switchOn) << i;
    EXPECT_EQ(entries[i].switchEnabled, expected[i].switchEnabled) << i;
  }

  // On with an empty field: nothing is sent, the overlay closes.
  run([this] { model_->switchForwarding(FwdType::timeout, true, ""); });
  EXPECT_TRUE(logged(Level::INFO, "cannot enable forwarding without a target", "FwdManagerBase"));
  EXPECT_FALSE(bar([](TopBarModel& m) { return m.overlay().has_value(); }));
  // Absence cannot be waited for with a condition, so a request sent by mistake gets a short real
  // pause to reach the mock before the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(askedCount("/app_tn_set"), 0);

  // The field's text goes with the switch; the case turns and its switch is disabled.
  run([this] {
    // The refused switch closed the overlay, so it is opened again first.
    model_->tapForwarding(300, 48);
    model_->switchForwarding(FwdType::busy, true, "0307777");
  });
  EXPECT_TRUE(asked("/app_tn_set?function=cfb&switchOnOff=1&number=0307777"));
  // The count covers the whole test, so it also confirms that the switch with the empty field sent
  // nothing later on.
  EXPECT_EQ(askedCount("/app_tn_set"), 1);
  // Read anew, since the earlier entries are a copy. The typed number replaces 0305555 and the
  // switch shows on, but it accepts no input while the change is under way.
  entries = bar([](TopBarModel& m) { return m.forwardingEntries(); });
  EXPECT_EQ(entries[1].target, "0307777");
  EXPECT_TRUE(entries[1].switchOn);
  EXPECT_FALSE(entries[1].switchEnabled);
  EXPECT_FALSE(entries[1].editable);
}

// Plain functions without a model, so this needs neither the worker nor the mock.
TEST(TopBarPlacement, OverlayPlacementAndWheel) {
  // A margin of 8 is kept at both sides. In a window of 200 the width shrinks to 200 - 16 = 184.
  // With the right edge at 100 the left would be -150 and becomes 8. With the right edge at 1279
  // it would be 1029 and is held at 1280 - 250 - 8 = 1022.
  struct Place {
    int window, right, bottom;
    OverlayPlacement expected;
  } places[] = {{200, 150, 48, {8, 56, 184}},    {200, 10, 48, {8, 56, 184}},
                {1280, 1000, 48, {750, 56, 250}}, {1280, 100, 40, {8, 48, 250}},
                {1280, 1279, 48, {1022, 56, 250}}};
  for (const auto& p : places) {
    EXPECT_EQ(placeOverlay(p.window, p.right, p.bottom), p.expected) << p.window << " " << p.right;
  }
  // The sum of offset and delta is held between 0 and max: 280 + 40 = 320 becomes 300, and 100 -
  // 140 = -40 becomes 0. A negative max, as in the last entry, still gives 0, so the lower bound
  // wins.
  struct Wheel {
    double offset, delta, max, expected;
  } wheels[] = {{0, -40, 300, 0}, {280, 40, 300, 300}, {100, 40, 300, 140}, {100, -140, 300, 0}, {0, 40, -5, 0}};
  for (const auto& w : wheels) EXPECT_EQ(clampScroll(w.offset, w.delta, w.max), w.expected);
}

TEST_F(TopBarModelTest, DndButtonPerState) {
  serve({{"/app_tn_set", jsonAnswer("{}")}});
  // A unique_ptr cannot be copied into the jobs, but a shared holder can. It lets the worker
  // create and destroy the model while the test keeps hold of it.
  auto dnd = std::make_shared<std::unique_ptr<DndButtonModel>>();
  auto longPresses = std::make_shared<int>(0);
  run([dnd, longPresses] { *dnd = std::make_unique<DndButtonModel>([longPresses] { (*longPresses)++; }); });
  const auto& colors = Calors::current();
  // The state is set on the manager directly, without a PBX. Unknown and both turning states
  // refuse input, so a second press cannot overlap a change under way.
  struct Case {
    FeatureState state;
    Color color;
    std::string tooltip;
    bool input;
  } cases[] = {
      {FeatureState::unknown, colors.ornamentDisabled(), "Do not Disturb (unknown)", false},
      {FeatureState::off, colors.ornamentOff(), "Do not Disturb (not active)", true},
      {FeatureState::on, shade::red500, "Do not Disturb (active)", true},
      {FeatureState::turningOn, shade::amber, "Do not Disturb (is turning on)", false},
      {FeatureState::turningOff, shade::amber, "Do not Disturb (is turning off)", false},
  };
  for (const auto& c : cases) {
    run([c] { DndManager::instance().setStatus(c.state); });
    // The change may reach the button through jobs that queue further jobs, so the queue is run a
    // few rounds deep before reading.
    drain();
    // Colour, tooltip and input are read in one job, so they belong to the same moment.
    auto [color, tooltip, input] = run([dnd] {
      auto& m = **dnd;
      return std::make_tuple(m.color(), m.tooltip(), m.acceptsInput());
    });
    EXPECT_EQ(color, c.color) << featureStateName(c.state);
    EXPECT_EQ(tooltip, c.tooltip);
    EXPECT_EQ(input, c.input) << featureStateName(c.state);
    // Ignored input: neither a tap nor a long press does anything.
    const int pressesBefore = run([longPresses] { return *longPresses; });
    run([dnd] { (*dnd)->longPress(); });
    EXPECT_EQ(run([longPresses] { return *longPresses; }), pressesBefore + (c.input ? 1 : 0));
  }
  // Taken while the model lives, because the address is its key as a listener. After the reset it
  // is merely compared, not followed. Finding the key first shows that its absence later means
  // removal and not a wrong key.
  const void* address = run([dnd] { return static_cast<const void*>(dnd->get()); });
  EXPECT_TRUE(run([address] { return DndManager::instance().hasStatusListener({address}); }));
  run([dnd] { dnd->reset(); });
  EXPECT_FALSE(run([address] { return DndManager::instance().hasStatusListener({address}); }));
}

TEST_F(TopBarModelTest, DndTapSwitchesThroughTheWebApi) {
  serve({{"/app_tn_set", jsonAnswer("{}")}});
  const std::string identifier = "%23%238*211%2320@pbx.example#dialog";
  // The manager has to exist, with the account registered, before the NOTIFY below is delivered.
  run([this] {
    cc_->setMode(Mode::registered);
    DndManager::instance();
  });
  auto dnd = std::make_shared<std::unique_ptr<DndButtonModel>>();
  run([dnd] { *dnd = std::make_unique<DndButtonModel>([] {}); });
  // Unknown: a tap sends nothing.
  run([dnd] { (*dnd)->tap(); });
  run([this, identifier] { cc_->deliverNotify(identifier, dialogState("trying")); });
  drain();
  EXPECT_EQ(run([dnd] { return (*dnd)->color(); }), shade::red500);
  run([dnd] { (*dnd)->tap(); });
  EXPECT_TRUE(asked("/app_tn_set?function=dnd&switchOnOff=0"));
  drain();
  EXPECT_EQ(run([dnd] { return (*dnd)->color(); }), shade::amber);
  // One redraw for unknown to on and one for on to turning off. The tap in the unknown state added
  // none.
  EXPECT_EQ(run([dnd] { return (*dnd)->redraws(); }), 2);
  // Destroyed on the worker before the fixture comes down, as model_ is; TearDown does not know
  // this model.
  run([dnd] { dnd->reset(); });
}

TEST_F(TopBarModelTest, VoicemailButtonTooltipsBadgesAndWarning) {
  // The box is switched off by the last argument, 0. The message list has three answers, with no,
  // one and two new messages, in step with the start and the two NOTIFY bodies below.
  serve({{"/app_vmf_box_list", jsonBody(Json::array({vmbBox(5, "70", 0)}))},
         {"/app_vmf_msg_list",
          Json::array({jsonBody(Json::array()), jsonBody(Json::array({newMessage(1)})),
                       jsonBody(Json::array({newMessage(1), newMessage(2)}))})}});
  await([] { return VmbManager::instance().started(); });
  setMode(Mode::registered);
  ASSERT_TRUE(advanceUntil([] { return VmbManager::instance().isMonitoring(); }, 3000ms));
  auto vmb = std::make_shared<std::unique_ptr<VmbButtonModel>>();
  auto opened = std::make_shared<int>(0);
  run([this, vmb, opened] { *vmb = std::make_unique<VmbButtonModel>(animation_, [opened] { (*opened)++; }); });
  auto read = [&](auto f) { return run([vmb, f] { return f(**vmb); }); };
  // A box switched off shows faded from the start.
  EXPECT_TRUE(read([](VmbButtonModel& m) { return m.faded(); }));
  EXPECT_EQ(read([](VmbButtonModel& m) { return m.tooltip(); }), "No new voicemail");
  EXPECT_EQ(read([](VmbButtonModel& m) { return m.badge(); }), Badge::none);

  // The first number is the new messages, the second the old ones. One and two are both tried
  // because the tooltip changes from singular to plural.
  const std::pair<std::string, std::string> counts[] = {{"Voice-Message: 1/0\r\n", "1 new voicemail"},
                                                        {"Voice-Message: 2/0\r\n", "2 new voicemails"}};
  for (const auto& [body, tooltip] : counts) {
    run([this, body] { cc_->deliverText("70@pbx.example#message-summary", body); });
    // The condition runs on the worker, so it reads the model directly; read() would call run()
    // from there.
    EXPECT_TRUE(advanceUntil([vmb, tooltip] { return (*vmb)->tooltip() == tooltip; }, 3000ms))
        << read([](VmbButtonModel& m) { return m.tooltip(); });
    EXPECT_EQ(read([](VmbButtonModel& m) { return m.badge(); }), Badge::red);
  }

  // Pickable: the caller's name, a pulsing badge, a press picks up.
  auto dialog = [](const std::string& display) {
    Json remote = {{"identity", "sip:0301234@10.9.9.9"}};
    if (!display.empty()) remote["identity"] = "\"" + display + "\" <sip:" + display + "@10.9.9.9>";
    // An early dialog with the box as recipient is a call still ringing there, which is what makes
    // it pickable. The call id and both tags identify the dialog.
    Json dialog = {{"@call-id", "c1"}, {"@local-tag", "L"}, {"@remote-tag", "R"}, {"@direction", "recipient"},
                   {"state", "early"}, {"local", {{"identity", "sip:70@pbx.example"}}}, {"remote", remote}};
    // No remote party: no name at all.
    if (display == "-") dialog.erase("remote");
    return Json{{"dialog-info", {{"dialog", dialog}}}};
  };
  // The word anonymous is replaced by a readable text, an ordinary name is kept, and a missing
  // remote party gets a text of its own.
  const std::pair<std::string, std::string> names[] = {
      {"anonymous", "Anonymous phone number"}, {"Bob", "Bob"}, {"-", "Unknown caller"}};
  for (const auto& [display, tooltip] : names) {
    run([this, dialog, display] { cc_->deliverNotify("70@pbx.example#dialog", dialog(display)); });
    EXPECT_TRUE(advanceUntil([vmb, tooltip] { return (*vmb)->tooltip() == tooltip; }, 2000ms))
        << display << ": " << read([](VmbButtonModel& m) { return m.tooltip(); });
    EXPECT_EQ(read([](VmbButtonModel& m) { return m.badge(); }), Badge::animated);
  }
  run([vmb] { (*vmb)->press(); });
  EXPECT_TRUE(logged(Level::FINE, "pickup pressed", "vmb_button"));
  auto placed = run([this] { return cc_->placed; });
  // The last dialog is still ringing, so the press places one call and does not open the voicemail
  // page. A long press opens the page even then.
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(run([opened] { return *opened; }), 0);
  run([vmb] { (*vmb)->longPress(); });
  EXPECT_EQ(run([opened] { return *opened; }), 1);

  // A list error warns until a list without error.
  using E = VmbEvent;
  run([vmb] { (*vmb)->onVmbEvent({E{VmbChange::list, true}}); });
  EXPECT_TRUE(read([](VmbButtonModel& m) { return m.warning(); }));
  // A status event without an error must not clear the warning: it says nothing about the list
  // that failed.
  run([vmb] { (*vmb)->onVmbEvent({E{VmbChange::status, false}}); });
  EXPECT_TRUE(read([](VmbButtonModel& m) { return m.warning(); }));
  run([vmb] { (*vmb)->onVmbEvent({E{VmbChange::list, false}}); });
  EXPECT_FALSE(read([](VmbButtonModel& m) { return m.warning(); }));
  const void* address = run([vmb] { return static_cast<const void*>(vmb->get()); });
  EXPECT_TRUE(run([address] { return VmbManager::instance().isRegistered({address}); }));
  run([vmb] { vmb->reset(); });
  EXPECT_FALSE(run([address] { return VmbManager::instance().isRegistered({address}); }));
}

TEST_F(TopBarModelTest, RedrawsFollowTheColourAndTheSearchReplacesTheRow) {
  serve({});
  makeModel();
  const auto& colors = Calors::current();
  EXPECT_EQ(bar([](TopBarModel& m) { return m.barColor(); }), colors.topAppBarIdle());
  // The voicemail animation rests at 0 without voicemails.
  EXPECT_FALSE(run([this] { return animation_.isRepeating(); }));
  EXPECT_EQ(run([this] { return animation_.value(); }), 0.0);
  // Redraws from construction are taken off, so the table starts at zero.
  const int start = redraws();
  // A redraw is due when the count passes between zero and more than zero, since the colour
  // depends on nothing finer. So 0 to 1 counts, 1 to 2 and 2 to 1 do not, 1 to 0 counts, 0 to 0
  // does not, and 0 to 3 counts again.
  struct Step {
    size_t calls;
    int redraws;  // since the start
  } steps[] = {{1, 1}, {2, 1}, {1, 1}, {0, 2}, {0, 2}, {3, 3}};
  for (const auto& s : steps) {
    run([this, s] { calls_->set(s.calls); });
    EXPECT_EQ(redraws() - start, s.redraws) << s.calls;
  }
  EXPECT_EQ(bar([](TopBarModel& m) { return m.barColor(); }), colors.topAppBarWithCalls());

  // A pending search replaces the row by its header; abort restores it.
  run([] { contacts::NrSearch::instance().start({"Transfer to ...", nullptr, std::nullopt}); });
  EXPECT_EQ(bar([](TopBarModel& m) { return m.searchHeader(); }), std::optional<std::string>("Transfer to ..."));
  // Closing goes through the model but has to end the shared search as well, otherwise the header
  // would still have something pending to show.
  run([this] { model_->closeSearch(); });
  EXPECT_EQ(bar([](TopBarModel& m) { return m.searchHeader(); }), std::nullopt);
  EXPECT_FALSE(run([] { return contacts::NrSearch::instance().pending().has_value(); }));

  // Narrow: the drawer button's badge; the actions box shrinks by 60.
  width_ = 599;
  EXPECT_TRUE(bar([](TopBarModel& m) { return m.narrow(); }));
  // 599 - 60 = 539. The width comes through the link when asked, so changing the field is enough
  // and no event is needed.
  EXPECT_EQ(bar([](TopBarModel& m) { return m.actionsWidth(); }), 539);
  EXPECT_EQ(bar([](TopBarModel& m) { return m.drawerBadge(); }), Badge::none);
  // The drawer button stands for the screens behind it, so a dot at the call list alone turns it
  // red.
  run([this] { dots_.insert(Screen::callLog); });
  EXPECT_EQ(bar([](TopBarModel& m) { return m.drawerBadge(); }), Badge::red);
  width_ = 60;
  EXPECT_EQ(bar([](TopBarModel& m) { return m.actionsWidth(); }), 0);
}

TEST_F(TopBarModelTest, AnonymousToggleStoresTheInvertedSetting) {
  serve({});
  PuiSettings pui;
  pui.showQuickAccessAnonymous = true;
  storePui(pui);
  makeModel();
  EXPECT_EQ(bar([](TopBarModel& m) { return m.anonymousTooltip(); }), "Anonymous call (off)");
  EXPECT_EQ(bar([](TopBarModel& m) { return m.anonymousColor(); }), Calors::current().ornamentDisabled());
  // A tap works in any mode; the bar follows the stored section.
  run([this] { model_->tapAnonymous(); });
  // The tap writes the setting to the store and the model follows the store, so the new value
  // arrives later and has to be waited for.
  ASSERT_TRUE(advanceUntil([this] { return model_->anonymous(); }));
  auto stored = store_->get("telephony");
  ASSERT_TRUE(stored);
  // The cast throws if the section holds another type. The setting started as off, so its inverse
  // is true.
  EXPECT_EQ(std::any_cast<Telephony>(*stored).callAnonymous, true);
  setMode(Mode::registered);
  EXPECT_EQ(bar([](TopBarModel& m) { return m.anonymousColor(); }), shade::red500);
  EXPECT_EQ(bar([](TopBarModel& m) { return m.anonymousTooltip(); }), "Anonymous call (active)");
  run([this] { model_->longPress(ControlKind::anonymous); });
  run([this] { model_->longPress(ControlKind::dnd); });
  run([this] { model_->longPress(ControlKind::registerCircle); });
  run([this] { model_->openVoicemail(); });
  // The whole list is compared in order, so it also shows that the tap on the anonymous button
  // switched no screen. Anonymous leads to the outgoing section and do-not-disturb to the incoming
  // one.
  EXPECT_EQ(run([this] { return switches_; }),
            (std::vector<SwitchRequest>{{Screen::telSettings, OpenTelSection::outgoingCalls, "", true},
                                        {Screen::telSettings, OpenTelSection::incomingCalls, "", true},
                                        {Screen::regSettings, OpenTelSection::none, "", true},
                                        {Screen::voicemail, OpenTelSection::none, "all", true}}));
}

// Everything is started first, so that the managers and both groups exist and the model has
// something to listen to.
TEST_F(TopBarModelTest, DisposeLeavesNoListenerBehind) {
  startAll();
  makeModel();
  const TopBarModel* address = run([this] { return model_.get(); });
  run([this] { model_.reset(); });
  // The keys pair the model's address with a number, so one object can hold several listeners: 1
  // is used at the groups, 2 at the call control and 0 at the others. A new listener in the model
  // needs its own line here.
  auto listened = run([address] {
    std::vector<std::string> left;
    if (FwdStdManager::instance().hasStatusListener({address, 0})) left.push_back("fwd");
    if (GroupInfoManager::instance().hasListListener({address, 0})) left.push_back("groups");
    for (const auto& g : GroupInfoManager::instance().currentList()) {
      if (GroupManager::existing(g.grpId)->hasStatusListener({address, 1})) left.push_back("group " + g.grpId);
    }
    if (VmbManager::instance().isRegistered({address, 0})) left.push_back("vmb");
    if (callControl().isRegistered({address, 2})) left.push_back("call control");
    return left;
  });
  // Comparing lists instead of a flag makes a failure name the listeners left behind.
  EXPECT_EQ(listened, std::vector<std::string>{});
  EXPECT_EQ(run([this] { return calls_->listener != nullptr; }), false);
}

}  // namespace
