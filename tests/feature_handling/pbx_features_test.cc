// The PBX feature framework and its managers on the main worker: gating by
// registration and web API readiness, listeners, feature-code subscriptions
// through a call-control stand-in, and do-not-disturb, call waiting, the
// automatic switch, relays and configurations against the PBX mock over
// HTTPS on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>

#include "feature_handling/feature_handler.h"
#include "feature_handling/feature_state.h"
#include "feature_handling/pbx_setup_managers.h"
#include "feature_handling/switch_managers.h"
#include "pbx_features_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using logging::Level;
using pj::Mode;
using pbxtest::dialogState;
using pbxtest::jsonAnswer;
using pbxtest::PbxFeaturesTest;

// A manager of its own kind that counts its starts and stops.
struct Probe : ApiAndRegStateMixin {
  int starts = 0, stops = 0;
  // The answer of the run condition. A test may turn it while the probe is listening, and the next
  // change then sees the new value.
  bool run = true;
  void listen() {
    // The callbacks hold this, so a Probe must stay at its address once listen() has run.
    listenForChanges([this] { starts++; }, [this] { stops++; }, [this] { return run; });
  }
};
// Follows registration alone, without the web API. The tests pass the callbacks themselves and
// count in these fields.
struct RegProbe : RegStateMixin {
  int starts = 0, stops = 0;
};

// Each row sets the mode first and then makes a new probe, so the counts show what listening does
// at once, not what a later change does. Registered starts unless the condition is false:
// {registered, 0} gives 0 and 0. A missing mode stops unless the condition is true: {nullopt, 1}
// gives 0 and 0. The modes in between, such as registering, and noNetwork do neither.
TEST_F(PbxFeaturesTest, RegistrationGatingByModeAndRunCondition) {
  startApi();
  struct Case {
    std::optional<Mode> mode;
    int runCondition;  // -1 absent, 0 false, 1 true
    int starts, stops;
  } cases[] = {
      {Mode::registered, -1, 1, 0},     {Mode::registered, 1, 1, 0},      {Mode::registered, 0, 0, 0},
      {std::nullopt, -1, 0, 1},         {std::nullopt, 0, 0, 1},          {std::nullopt, 1, 0, 0},
      {Mode::idle, -1, 0, 1},           {Mode::failure, 0, 0, 1},         {Mode::destroyed, -1, 0, 1},
      {Mode::registering, -1, 0, 0},    {Mode::unregistering, 0, 0, 0},   {Mode::destroying, -1, 0, 0},
      {Mode::noNetwork, 0, 0, 0},
  };
  for (const auto& c : cases) {
    setMode(c.mode);
    auto counts = run([c] {
      RegProbe probe;
      RegStateMixin::Condition condition;
      // An absent condition stays default-made, which is a case of its own: with no mode it stops,
      // as a false one does.
      if (c.runCondition >= 0) condition = [c] { return c.runCondition == 1; };
      probe.listenForRegState([&probe] { probe.starts++; }, [&probe] { probe.stops++; }, condition);
      // The probe ends with this lambda, so the mode of the next row cannot reach it.
      return std::pair<int, int>{probe.starts, probe.stops};
    });
    EXPECT_EQ(counts, (std::pair<int, int>{c.starts, c.stops}))
        << (c.mode ? static_cast<int>(*c.mode) : -1) << " run " << c.runCondition;
  }
}

// A manager made before call control (the tray's menu makes some) follows
// the call control installed after it, and leaves no wish behind.
TEST_F(PbxFeaturesTest, AManagerMadeBeforeCallControlFollowsItOnceInstalled) {
  startApi();
  auto counts = run([this] {
    // Takes away the call control installed by the fixture, as if the manager were made before it.
    installCallControl(nullptr);
    RegProbe early;
    early.listenForRegState([&early] { early.starts++; }, [&early] { early.stops++; });
    const int stopsBefore = early.stops;
    // Set while cc_ is not installed, so the early probe cannot hear it; the start has to come
    // from the install itself.
    cc_->setMode(Mode::registered);
    installCallControl(cc_);
    // Read directly after the install, within the same task: the start must not wait for a later
    // one.
    const int startsAtInstall = early.starts;
    cc_->setMode(Mode::idle);
    return std::pair<int, int>{stopsBefore, startsAtInstall};
  });
  EXPECT_EQ(counts.first, 1) << "the stand-in has no registration";
  EXPECT_EQ(counts.second, 1) << "registered call control installed: started";
  // Its regStateChanged reaches the listener (delivered as a microtask).
  auto probe = run([this] {
    // The second part begins with cc_ idle, left so by the first. The probe is shared because it
    // has to live on across several tasks of the worker.
    installCallControl(nullptr);
    auto p = std::make_shared<RegProbe>();
    p->listenForRegState([raw = p.get()] { raw->starts++; }, [raw = p.get()] { raw->stops++; });
    installCallControl(cc_);
    return p;
  });
  EXPECT_EQ(run([probe] { return probe->stops; }), 2) << "once on the stand-in, once on the idle call control";
  setMode(Mode::registered);
  EXPECT_TRUE(waitUntil([&] { return run([probe] { return probe->starts; }) == 1; }));
  setMode(Mode::idle);
  // The third stop comes from the mode change alone; the two before it came from listening and
  // from the install.
  EXPECT_TRUE(waitUntil([&] { return run([probe] { return probe->stops; }) == 3; }));
  // Moves the last reference into the task, so the probe is destroyed on the worker, where its
  // callbacks run.
  run([p = std::move(probe)]() mutable { p.reset(); });
  // One made and gone before any install leaves nothing to run.
  run([this] {
    installCallControl(nullptr);
    { RegProbe gone; gone.listenForRegState([] {}, [] {}); }
    // If the probe had left its callbacks behind, this install would run them after its end.
    installCallControl(cc_);
  });
}

// An identity with an empty domain makes the web API not ready, one with "pbx.example" makes it
// ready. Each row begins in one state, turns to the other and then loses the registration.
TEST_F(PbxFeaturesTest, ApiGatingByModeReadinessAndRunCondition) {
  startApi();
  struct Case {
    bool ready;
    bool runCondition;
    // One start needs both: readiness and a true run condition.
    int startsAtCreation;
  } cases[] = {{true, true, 1}, {true, false, 0}, {false, true, 0}, {false, false, 0}};
  setMode(Mode::registered);
  for (const auto& c : cases) {
    storeIdentity(identity(c.ready ? "pbx.example" : ""));
    auto probe = run([c] {
      auto p = std::make_shared<Probe>();
      p->run = c.runCondition;
      p->listen();
      return p;
    });
    EXPECT_EQ(run([probe] { return probe->starts; }), c.startsAtCreation) << c.ready << c.runCondition;
    // The readiness turns: a start only when allowed, a stop only when the
    // run condition fails.
    storeIdentity(identity(c.ready ? "" : "pbx.example"));
    // A fixed pause, since two of the rows expect no change and there is nothing to wait for.
    std::this_thread::sleep_for(20ms);
    auto counts = run([probe] { return std::pair<int, int>{probe->starts, probe->stops}; });
    // Readiness lost: with a true condition the counts stay 1 and 0, with a false one they become
    // 0 and 1. In the other branch readiness is gained: a true condition gives 1 and 0, a false
    // one leaves both at 0.
    if (c.ready) {
      EXPECT_EQ(counts, (std::pair<int, int>{c.startsAtCreation, c.runCondition ? 0 : 1}));
    } else {
      EXPECT_EQ(counts, (std::pair<int, int>{c.runCondition ? 1 : 0, 0}));
    }
    // Registration lost: stopped whatever the readiness (when the run condition fails).
    run([probe] { probe->run = false; });
    setMode(Mode::idle);
    // At least one, not exactly one: the row that was ready with a false condition has already
    // counted a stop above.
    EXPECT_TRUE(waitUntil([&] { return run([probe] { return probe->stops; }) >= 1; }));
    run([p = std::move(probe)]() mutable { p.reset(); });
    // The next row expects to begin registered.
    setMode(Mode::registered);
  }
}

TEST_F(PbxFeaturesTest, ListenersOfFeatureStatesAndMonitors) {
  startApi();
  run([] {
    struct Manager : FeatureStateManager {
      int reads = 0;
      void onListenerAdded() override { reads++; }
    } m;
    std::vector<std::string> calls;
    // Their addresses serve as the listeners' identities; the values are not used.
    int a = 0, b = 0;
    EXPECT_TRUE(m.registerStatusChangeListener({&a}, [&](FeatureState s) { calls.push_back(std::string("a:") + featureStateName(s)); }));
    EXPECT_TRUE(m.registerStatusChangeListener({&b}, [&](FeatureState s) {
      calls.push_back(std::string("b:") + featureStateName(s));
      m.unregisterStatusChangeListener({&a});  // the running round is not disturbed
    }));
    // The key &a is taken, so this is refused and its callback is not kept: "dup" must not turn up
    // in calls.
    EXPECT_FALSE(m.registerStatusChangeListener({&a}, [&](FeatureState) { calls.push_back("dup"); }));
    // The two accepted listeners count, the refused one does not.
    EXPECT_EQ(m.reads, 2);
    // Round one calls a, then b, and b removes a. The repeated "on" calls nobody, and "off"
    // reaches b alone, which gives a:on, b:on, b:off.
    m.setStatus(FeatureState::on);
    m.setStatus(FeatureState::on);  // no change, no call
    m.setStatus(FeatureState::off);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:on", "b:on", "b:off"}));

    MonitoringMixin monitor;
    int heard = 0;
    monitor.registerStatusChangeListener({&a}, [&] { heard++; });
    monitor.registerStatusChangeListener({&a}, [&] { heard += 10; });  // present: called once more
    // Registering calls the listener at once, which makes 1. The second registration under the
    // same key calls the first callback again and drops the new one: 2, where the new one would
    // have made it 11.
    EXPECT_EQ(heard, 2);
    monitor.informListeners();
    EXPECT_EQ(heard, 3);
  });
}

TEST_F(PbxFeaturesTest, FeatureCodeRuleNamesAndCodes) {
  // A dialog in state "trying" means the feature is on. Other states, a missing dialog and an
  // empty list of dialogs all read as off.
  EXPECT_TRUE(featureCodeIsOn(dialogState("trying")));
  for (const Json& off : {dialogState("confirmed"), dialogState("terminated"), Json::object(),
                          Json{{"dialog-info", {{"@version", "1"}}}}, Json{{"dialog-info", {{"dialog", Json::array()}}}}}) {
    EXPECT_FALSE(featureCodeIsOn(off)) << off.dump();
  }
  EXPECT_EQ(decodeFeatureCode(DndManager::onCode("123")), "##8*211#123");
  EXPECT_EQ(decodeFeatureCode(DndManager::offCode("123")), "##8*210#123");
  // An escape that is not two hex digits stays as it is.
  EXPECT_EQ(decodeFeatureCode("%2x"), "%2x");
  // With a name the number follows in brackets; without one the number stands alone. The fourth
  // field takes no part in the comparison below, so two entries that differ just there are equal.
  NnidJson sales{"1", "Sales", "612", {}};
  EXPECT_EQ(sales.getPuiName(), "Sales (612)");
  EXPECT_EQ((NnidJson{"1", "", "612", {}}).getPuiName(), "612");
  EXPECT_EQ(sales, (NnidJson{"1", "Sales", "612", Json{{"x", 1}}}));
  EXPECT_EQ(std::hash<NnidJson>()(sales), std::hash<NnidJson>()(NnidJson{"1", "Sales", "612", {}}));
}

TEST_F(PbxFeaturesTest, HandlerSubscribesOnlyRegisteredAndBootedAndDialsHidden) {
  startApi();
  run([this] {
    // The off code comes before the on code in the arguments. The subscription is filed under the
    // on code (211), while a toggle dials the one that fits the wanted state.
    FeatureHandler handler("dnd(123)", "DndManager", DndManager::offCode("123"), DndManager::onCode("123"), 5);
    // Registered but not booted: start() must refuse, which shows that registration alone is not
    // enough.
    cc_->booted = false;
    cc_->setMode(Mode::registered);
    EXPECT_FALSE(handler.start({}, {}));
    cc_->booted = true;
    EXPECT_TRUE(handler.start({}, {}));
    EXPECT_FALSE(handler.start({}, {}));  // one subscription per handler
    // ASSERT leaves this lambda, not the test; the checks of the log further down still run.
    ASSERT_EQ(cc_->sent.size(), 1u);
    // The code reaches the SIP side escaped once.
    std::string uri = cc_->sent[0]["subscription"]["uri"].dump();
    EXPECT_NE(uri.find("%23%238*211%23123"), std::string::npos) << uri;
    // Escaping twice would turn each %23 into %2523.
    EXPECT_EQ(uri.find("%25"), std::string::npos) << uri;
    EXPECT_EQ(cc_->sent[0]["subscription"]["type"], "dialog");
    EXPECT_EQ(cc_->sent[0]["subscription"]["priority"], 5);

    handler.doFeatureCall();  // nothing set yet
    // Chooses the off code for the next call without a code; the call after it names its own code
    // and gets that one.
    handler.setNextTogglesOn(false);
    handler.doFeatureCall();
    handler.doFeatureCall(DndManager::onCode("123"));
    ASSERT_EQ(cc_->calls.size(), 2u);
    EXPECT_EQ(cc_->calls[0].number, "##8*210#123");
    EXPECT_EQ(cc_->calls[1].number, "##8*211#123");
    for (const auto& call : cc_->calls) {
      EXPECT_TRUE(call.hidden);
      EXPECT_FALSE(call.holdOtherCalls);
    }
    handler.stop({}, {});
    ASSERT_EQ(cc_->sent.size(), 2u);
    EXPECT_EQ(cc_->sent[1]["what"], "unsubscribe");
  });
  bool notReady = false, refused = false, noNumber = false;
  // Each of the three lines belongs to one refusal above: the start before booting, the second
  // start, and the call before a number was set. One match anywhere in the records is enough.
  for (const auto& r : records()) {
    notReady |= r.loggerName == "DndManager" && r.message == "unable to start a new subscription, registration not ready";
    refused |= r.loggerName == "DndManager" && r.message == "refusing to start a new subscription while old one still exists";
    noNumber |= r.loggerName == "DndManager" && r.message == "cannot toggle feature, no number set";
  }
  EXPECT_TRUE(notReady);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(noNumber);
}

TEST_F(PbxFeaturesTest, DoNotDisturbByWebApiAndByCode) {
  servePbx({{"/app_tn_set", jsonAnswer("{}")}});
  // The key of the subscription: the escaped on code with the user name 123, the domain, and the
  // kind of event. User and domain come from the identity set in the fixture's SetUp, so a change
  // there has to be made here too.
  const std::string identifier = "%23%238*211%23123@pbx.example#dialog";
  run([this] {
    // Registered before the first instance() call, so the manager subscribes as soon as it is
    // made.
    cc_->setMode(Mode::registered);
    DndManager::instance();
  });
  ASSERT_TRUE(run([] { return DndManager::instance().holdsHandler(); }));
  // Taken now and compared at the end of the test; at() throws if nothing was sent.
  std::string filed = run([this] { return cc_->sent.at(0)["subscription"]["uri"].dump(); });
  // Unknown: toggling only logs.
  run([] { DndManager::instance().toggle(); });
  EXPECT_TRUE(logged(Level::INFO, "skipping dnd-toggle because subscription isn't established", "DndManager"));
  auto status = [&] { return run([] { return DndManager::instance().status(); }); };
  run([this, identifier] {
    ASSERT_NE(cc_->getSubscription(identifier), nullptr) << identifier;
    cc_->deliverNotify(identifier, dialogState("terminated"));
  });
  EXPECT_EQ(status(), FeatureState::off);

  // From off through the web API: turningOn until the NOTIFY.
  run([] { DndManager::instance().toggle(); });
  // The request alone does not make it on: the state stays in between until the PBX reports the
  // change.
  EXPECT_EQ(status(), FeatureState::turningOn);
  ASSERT_TRUE(waitUntil([&] { return requests().size() == 1; }));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/app_tn_set?function=dnd&switchOnOff=1"}));
  clock_->advance(10s);
  EXPECT_EQ(status(), FeatureState::turningOn);  // no time-out
  run([this, identifier] { cc_->deliverNotify(identifier, dialogState("trying")); });
  EXPECT_EQ(status(), FeatureState::on);

  // With the web API failed: the off code as a hidden call, nothing sent.
  store_->put("identity", identity("127.0.0.1:" + std::to_string(nettest::unusedPort())));
  // Waits until the new address is in use. A call made earlier would still reach the working mock
  // and would not fail.
  ASSERT_TRUE(waitUntil([&] { return run([] { return Api::instance().domain().starts_with("127.0.0.1"); }); }));
  // Nothing listens on that port, so this call fails and marks the web API as failed, the
  // condition under which the toggle below dials instead.
  await([] { return Api::instance().setDnd(true); });
  ASSERT_TRUE(run([] { return Api::instance().webApiFailed(); }));
  run([] { DndManager::instance().toggle(); });
  EXPECT_EQ(status(), FeatureState::turningOff);
  auto calls = run([this] { return cc_->calls; });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].number, "##8*210#123");
  EXPECT_TRUE(calls[0].hidden);
  EXPECT_FALSE(calls[0].holdOtherCalls);
  // Still the one request from the first toggle: the second went out as a call and did not reach
  // the mock.
  EXPECT_EQ(requests().size(), 1u);

  // Termination: unknown, the handler kept; registration lost: dropped.
  run([this, identifier] { cc_->deliverTermination(identifier); });
  EXPECT_EQ(status(), FeatureState::unknown);
  EXPECT_TRUE(run([] { return DndManager::instance().holdsHandler(); }));
  setMode(Mode::idle);
  EXPECT_TRUE(waitUntil([&] { return !run([] { return DndManager::instance().holdsHandler(); }); }));
  EXPECT_NE(filed.find("%23%238*211%23123"), std::string::npos);
}

TEST_F(PbxFeaturesTest, CallWaitingReadsSwitchesAndReadsAgain) {
  // The answers are taken in turn: the number 1 reads as on, the text "1" as off, the list as a
  // failure. The order of the reads below depends on this.
  servePbx({{"/app_tn_get", Json::array({jsonAnswer(R"({"cw": 1})"), jsonAnswer(R"({"cw": "1"})"),
                                         jsonAnswer(R"({"cw": [1]})"), jsonAnswer(R"({"cw": 0})")})},
            {"/app_tn_set", jsonAnswer("{}")}});
  auto status = [&] { return run([] { return CwManager::instance().status(); }); };
  run([] { CwManager::instance(); });  // not registered: nothing read
  int key = 0;
  // Registering under a new key makes the manager read the setting, registering under the same key
  // again does not. The address of key is the identity, so it has to outlive the listener.
  auto listener = [&key] { CwManager::instance().registerStatusChangeListener({&key}, [](FeatureState) {}); };
  run(listener);
  ASSERT_TRUE(advanceUntil([] { return CwManager::instance().status() == FeatureState::on; }));
  run(listener);  // the same listener again: no read
  clock_->advance(1s);
  // Real time after the virtual second: an unwanted request would need it to arrive and be
  // counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests().size(), 1u);

  // Toggle: the switch, then a read 500 ms later, in that order.
  run([] { CwManager::instance().toggle(); });
  EXPECT_EQ(status(), FeatureState::turningOff);
  // This "off" is what the second answer reads as, not the result of the switch. It appears once
  // the 500 ms have passed on the virtual clock, which advanceUntil moves on in steps of 50 ms.
  ASSERT_TRUE(advanceUntil([] { return CwManager::instance().status() == FeatureState::off; }));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/app_tn_get?", "/app_tn_set?function=cw&switchOnOff=0", "/app_tn_get?"}));
  // "cw" as the text "1" read as off above; as a list it is a failure.
  run([] { CwManager::instance().getPbxState(); });
  ASSERT_TRUE(advanceUntil([] { return CwManager::instance().status() == FeatureState::unknown; }));
  bool failureLine = false;
  for (const auto& r : records()) {
    failureLine |= r.loggerName == "CallWaitingManager" && r.message == "failed to get call-waiting-setting via http: {\"cw\":[1]}";
  }
  EXPECT_TRUE(failureLine);
  // From unknown a toggle switches off.
  run([] { CwManager::instance().toggle(); });
  EXPECT_EQ(status(), FeatureState::turningOff);
}

TEST_F(PbxFeaturesTest, AutomaticSwitchIsReadWhenRegisteredAndReady) {
  // A real true is on; the text "yes" is not a boolean and makes the state unknown at the second
  // read.
  servePbx({{"/app_konfig_get", Json::array({jsonAnswer(R"({"autoswitch": true})"), jsonAnswer(R"({"autoswitch": "yes"})")})}});
  setMode(Mode::registered);
  run([] { AutoCfgSwitchManager::instance(); });
  ASSERT_TRUE(advanceUntil([] { return AutoCfgSwitchManager::instance().status() == FeatureState::on; }));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/app_konfig_get?autoswitch"}));
  run([] { AutoCfgSwitchManager::instance().getPbxState(); });
  ASSERT_TRUE(advanceUntil([] { return AutoCfgSwitchManager::instance().status() == FeatureState::unknown; }));
  setMode(Mode::failure);
  EXPECT_TRUE(waitUntil([&] { return run([] { return AutoCfgSwitchManager::instance().status(); }) == FeatureState::unknown; }));
}

TEST_F(PbxFeaturesTest, RelaysAreFilteredSortedMergedAndSwitchedOnForFiveSeconds) {
  const std::string first = R"([{"id": 7, "name": "T\u00fcr", "identnummer": 41, "modus": 5},
                                {"id": 3, "name": "Licht", "identnummer": "x", "modus": 3},
                                {"id": 4, "name": "Tor \\u00fc", "identnummer": "42", "modus": 1},
                                {"id": 9, "name": "no kind"}])";
  const std::string renamed = R"([{"id": 7, "name": "PC", "identnummer": 41, "modus": 5}])";
  servePbx({{"/app_relais_list", Json::array({jsonAnswer(first), jsonAnswer(renamed)})},
            {"/app_relais_set", jsonAnswer(R"({"successful": true})")}});
  setMode(Mode::registered);
  run([] { RelaisManager::instance(); });
  ASSERT_TRUE(advanceUntil([] { return RelaisManager::instance().currentRelaisList().size() == 2; }));
  auto list = run([] { return RelaisManager::instance().currentRelaisList(); });
  EXPECT_EQ(list[0].id, 4);  // kind 1 first
  EXPECT_EQ(list[0].name, "Tor ü");
  EXPECT_EQ(list[0].identnummer, "42");
  EXPECT_EQ(list[1].id, 7);
  EXPECT_EQ(list[1].identnummer, "41");

  // Switched on: on for 5 s, then off without any further request.
  auto switched = std::make_shared<std::optional<bool>>();
  run([switched, r = list[1]] {
    auto task = RelaisManager::instance().setRelaisStatus(r);
    // The callback holds the task itself, which keeps it alive until the result has been read.
    task.onDone([switched, task] { *switched = task.result(); });
  });
  // The limit keeps the clock within the 5 seconds: 9 steps of 50 ms move it by at most 450 ms
  // here, and the wait for the new list adds at most 350 ms. With the 4 seconds between them that
  // is 4.8 seconds, so the relay must still be on.
  ASSERT_TRUE(advanceUntil([switched] { return switched->has_value(); }, 400ms));
  EXPECT_TRUE(**switched);
  auto stateOf7 = [&] {
    return run([] {
      for (const auto& r : RelaisManager::instance().currentRelaisList()) {
        if (r.id == 7) return r.state;
      }
      return FeatureState::unknown;
    });
  };
  EXPECT_EQ(stateOf7(), FeatureState::on);
  std::size_t sent = requests().size();
  clock_->advance(4s);
  EXPECT_EQ(stateOf7(), FeatureState::on);

  // A name change keeps the state; the relay gone is removed.
  run([] { RelaisManager::instance().updateRelaisList().ignoreError(); });
  ASSERT_TRUE(advanceUntil([] { return RelaisManager::instance().currentRelaisList().size() == 1; }, 300ms));
  list = run([] { return RelaisManager::instance().currentRelaisList(); });
  EXPECT_EQ(list[0].name, "PC");
  EXPECT_EQ(list[0].state, FeatureState::on);
  // Counted again, because reading the list has sent a request. Switching off must not add
  // another.
  sent = requests().size();
  // Together with the 4 seconds above this reaches 5 even if no step was taken in between.
  clock_->advance(1s);
  EXPECT_TRUE(waitUntil([&] { return stateOf7() == FeatureState::off; }));
  EXPECT_EQ(requests().size(), sent);

  // A relay no longer listed is not switched; nothing is sent.
  Relais gone;
  // Relay 4 was in the first list and is missing from the second.
  gone.id = 4;
  bool result = await([gone] { return RelaisManager::instance().setRelaisStatus(gone); });
  EXPECT_FALSE(result);
  EXPECT_EQ(requests().size(), sent);
  setMode(Mode::idle);
  EXPECT_TRUE(waitUntil([&] { return !run([] { return RelaisManager::instance().hasRelais(); }); }));
}

// 100,000 relays listed twice: the first RelaisManager::kMaxRelais of each
// list are taken, the second merged by id in one pass (searching the kept
// list for each relay held the main worker for seconds).
TEST_F(PbxFeaturesTest, ALongRelayListIsMergedInOnePass) {
  // Above kMaxRelais, so both lists are cut.
  constexpr int kRelays = 100'000;
  auto list = [](const std::string& name) {
    Json relays = Json::array();
    for (int i = 0; i < kRelays; i++) {
      // Both lists carry the same ids and differ in the names, so a merge by id turns "a0" into
      // "b0" without adding an entry.
      relays.push_back({{"id", i}, {"name", name + std::to_string(i)}, {"identnummer", "1"}, {"modus", 1}});
    }
    return jsonAnswer(relays.dump());
  };
  servePbx({{"/app_relais_list", Json::array({list("a"), list("b")})}});
  setMode(Mode::registered);
  run([] { RelaisManager::instance(); });
  ASSERT_TRUE(advanceUntil([] { return RelaisManager::instance().currentRelaisList().size() == RelaisManager::kMaxRelais; }));
  auto firstName = [this] {
    // front() needs a list that is not empty, hence the question first.
    return run([] { return RelaisManager::instance().hasRelais() ? RelaisManager::instance().currentRelaisList().front().name : ""; });
  };
  EXPECT_EQ(firstName(), "a0");
  // Real time, since the point is how long the worker is busy; the virtual clock would not show
  // it.
  const auto started = std::chrono::steady_clock::now();
  run([] { RelaisManager::instance().updateRelaisList().ignoreError(); });
  ASSERT_TRUE(advanceUntil([&] { return RelaisManager::instance().currentRelaisList().front().name == "b0"; }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(run([] { return RelaisManager::instance().currentRelaisList().size(); }), RelaisManager::kMaxRelais);
}

// Ids are ints: one beyond (4294967297 is 1 once wrapped) names no relay and
// no configuration of ours. Such an entry is left out with the reader's
// warning; it must never be taken as relay 1, whose switch would then open
// the front door for "Garage".
TEST_F(PbxFeaturesTest, IdsBeyondAnIntAreLeftOutNotWrapped) {
  // 4294967297 is 2^32 + 1 and -4294967295 is -2^32 + 1: both would wrap to 1.
  // 18446744073709551615 is 2^64 - 1 and would wrap to -1. The last entry has a good id, but its
  // kind would wrap to 1, so it is left out as well. That makes four refusals and one relay.
  const std::string relays = R"([{"id": 1, "name": "Front door", "identnummer": "1", "modus": 1},
                                 {"id": 4294967297, "name": "Garage", "identnummer": "2", "modus": 1},
                                 {"id": -4294967295, "name": "Cellar", "identnummer": "3", "modus": 1},
                                 {"id": 18446744073709551615, "name": "Gate", "identnummer": "4", "modus": 1},
                                 {"id": 2, "name": "Shed", "identnummer": "5", "modus": 4294967297}])";
  const std::string configs = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true},
                                  {"id": 4294967297, "bezeich": "Nacht", "identnummer": "2", "current": false}])";
  servePbx({{"/app_relais_list", jsonAnswer(relays)},
            {"/app_relais_set", jsonAnswer(R"({"successful": true})")},
            {"/app_konfig_get", jsonAnswer(configs)}});
  setMode(Mode::registered);
  run([] { RelaisManager::instance(); });
  ASSERT_TRUE(advanceUntil([] { return RelaisManager::instance().hasRelais(); }));
  auto list = run([] { return RelaisManager::instance().currentRelaisList(); });
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 1);
  EXPECT_EQ(list[0].name, "Front door");
  int refused = 0;
  for (const auto& r : records()) refused += r.loggerName == "RelaisManager" && r.message == "relaisFromMap failed";
  EXPECT_EQ(refused, 4);

  // Switching the one relay sends its own id.
  EXPECT_TRUE(await([r = list[0]] { return RelaisManager::instance().setRelaisStatus(r); }));
  // The id sent must be the one of the front door, the sole relay left.
  EXPECT_EQ(paths().back(), "/app_relais_set?id=1&status=1");

  auto read = std::make_shared<std::optional<std::vector<PbxConfig>>>();
  run([read] {
    auto task = ConfigManager::instance().getConfigList();
    task.onDone([read, task] { *read = task.result(); });
  });
  ASSERT_TRUE(advanceUntil([read] { return read->has_value(); }, 400ms));
  // "Nacht" has an id that would wrap to that of "Tag", so it is dropped.
  ASSERT_EQ((*read)->size(), 1u);
  EXPECT_EQ((*read)->front().bezeich, "Tag");
  EXPECT_TRUE(logged(Level::WARNING, "PbxConfigFromMap failed", "ConfigManager"));
}

TEST_F(PbxFeaturesTest, ConfigurationsAndTheAutomaticSwitch) {
  const std::string configs = R"([{"id": 1, "bezeich": "Tag", "identnummer": "1", "current": true},
                                  {"id": 2, "bezeich": "Nacht", "identnummer": "2", "current": false},
                                  {"id": "3", "bezeich": "text id", "identnummer": "3", "current": false}])";
  // Neither entry of the second list is usable: the read then gives 0 configurations, while the
  // list kept from the first read stays at 2.
  servePbx({{"/app_konfig_get", Json::array({jsonAnswer(configs), jsonAnswer(R"([{"id": 5}, 7])")})},
            {"/app_konfig_set", Json::array({jsonAnswer(R"({"successful": "yes"})"), jsonAnswer("{}")})}});
  run([] { ConfigManager::instance(); });
  auto listed = std::make_shared<std::optional<std::size_t>>();
  auto readList = [&] {
    *listed = std::nullopt;
    run([listed] {
      auto task = ConfigManager::instance().getConfigList();
      task.onDone([listed, task] { *listed = task.result().size(); });
    });
    // advanceUntil looks at the result on the worker, where the callback writes it, so the two
    // cannot collide.
    return advanceUntil([listed] { return listed->has_value(); }, 400ms);
  };
  ASSERT_TRUE(readList());
  EXPECT_EQ(**listed, 2u);  // the text id is dropped
  ASSERT_TRUE(readList());
  EXPECT_EQ(**listed, 0u);
  EXPECT_EQ(run([] { return ConfigManager::instance().currentConfigList().size(); }), 2u);  // kept

  // "successful" as a text is a refusal; a map without it a success.
  PbxConfig night{2, "Nacht", false};
  auto setConfig = [&] {
    // Shared with the callback, so that a late result still finds it after this function has
    // returned.
    auto done = std::make_shared<std::optional<bool>>();
    run([done, night] {
      auto task = ConfigManager::instance().setConfig(night);
      task.onDone([done, task] { *done = task.result(); });
    });
    EXPECT_TRUE(waitUntil([&] { return run([done] { return done->has_value(); }); }));
    return run([done] { return done->value_or(false); });
  };
  // The two calls use up the two answers in order: first the text "yes", then the empty map.
  EXPECT_FALSE(setConfig());
  EXPECT_TRUE(setConfig());
  auto list = run([] { return ConfigManager::instance().currentConfigList(); });
  // The accepted change moves the current mark from the first entry to the second in the kept
  // list; the test does not read the list again for it.
  EXPECT_FALSE(list[0].current);
  EXPECT_TRUE(list[1].current);

  // The kept switch value sends nothing.
  std::size_t sent = requests().size();
  // False is the value already held, so the call answers false and the count of requests stays as
  // it was.
  EXPECT_FALSE(await([] { return ConfigManager::instance().setAutoConfig(false); }));
  EXPECT_EQ(requests().size(), sent);
}

}  // namespace
