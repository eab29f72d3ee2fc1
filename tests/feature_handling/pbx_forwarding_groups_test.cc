// Call forwarding and group login on the main worker: codes, targets and
// answers as tables; the managers against the PBX mock over HTTPS, with
// feature-code subscriptions and hidden calls through the call-control
// stand-in, on the virtual clock.
#include <gtest/gtest.h>

#include "feature_handling/feature_handler.h"
#include "feature_handling/fwd_manager.h"
#include "feature_handling/group_managers.h"
#include "pj/call_services.h"
#include "pbx_features_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace feature_handling;
using logging::Level;
using pbxtest::dialogState;
using pbxtest::jsonAnswer;
using pj::Mode;

// A route answering with this makes just that route fail with status 500 while the others keep
// working, so a switching request can be refused although the group list is still read.
const Json kNoAnswer = {{"status", 500}, {"body", ""}};

// Fixture for both features. Each helper fetches what it needs through run(), which executes on
// the worker and hands back a copy, so the checks on the test thread don't touch manager or
// call-control state directly.
class ForwardingGroupsTest : public pbxtest::PbxFeaturesTest {
 protected:
  void SetUp() override {
    PbxFeaturesTest::SetUp();
    // The codes expected below are built on this extension: "#67#20" ends with it, and
    // "*21*20%2320@" holds it as target and again after the escaped '#'. Changing it breaks them
    // all.
    run([this] { cc_->identityValue.extension = "20"; });
  }
  // The subscribe / unsubscribe messages whose target holds `code`.
  int sentFor(const std::string& what, const std::string& code) {
    return run([this, what, code] {
      int n = 0;
      for (const auto& m : cc_->sent) {
        // A substring search over the dumped URI, counted over everything recorded so far. A
        // trailing '@' in `code` pins the end of the user part; a bare prefix such as "%23%238*4"
        // matches every group subscription. Repeated calls include earlier messages, so a result
        // is a total and not what was added since the last call.
        if (m["what"] == what && m["subscription"]["uri"].dump().find(code) != std::string::npos) n++;
      }
      return n;
    });
  }
  // Returns the numbers of all calls recorded so far and checks along the way that each one was
  // hidden and left other calls alone. The checks are EXPECTs because an ASSERT cannot be used in
  // a lambda that returns a value.
  std::vector<std::string> dialled() {
    return run([this] {
      std::vector<std::string> out;
      for (const auto& c : cc_->calls) {
        EXPECT_TRUE(c.hidden);
        EXPECT_FALSE(c.holdOtherCalls);
        out.push_back(c.number);
      }
      return out;
    });
  }
  // Lets the web API fail: a request to a port nobody listens on.
  void failWebApi() {
    store_->put("identity", identity("127.0.0.1:" + std::to_string(nettest::unusedPort())));
    // The changed identity reaches the API object asynchronously. Without this wait the request
    // below could still go to the PBX mock, succeed, and leave the web API marked as working.
    ASSERT_TRUE(waitUntil([&] { return run([] { return Api::instance().domain().starts_with("127.0.0.1"); }); }));
    // Which request is made doesn't matter and its result is dropped; it is sent for its failure,
    // which sets the flag checked next. An ASSERT in a helper leaves the helper only, so the test
    // itself goes on after a failure here.
    await([] { return Api::instance().setDnd(true); });
    ASSERT_TRUE(run([] { return Api::instance().webApiFailed(); }));
  }
  FwdSetting fwd(FwdType type) {
    return run([type] { return FwdStdManager::instance().get(type); });
  }
  // Starts forwarding monitoring on the first answer of the routes.
  void startForwarding() {
    // The routes have to be served before this runs, since the first read takes the first answer.
    // Registration comes first, then the instance is touched on the worker, and the virtual clock
    // moves until the states are known.
    setMode(Mode::registered);
    run([] { FwdStdManager::instance(); });
    ASSERT_TRUE(advanceUntil([] { return !FwdStdManager::instance().isUnknown(); }));
  }
};

// ---- forwarding ----

TEST_F(ForwardingGroupsTest, ForwardingCodesTargetsAndAnswers) {
  // Switching on is *NN*target#extension, switching off #NN#extension without a target. NN is 67
  // for busy, 21 for immediate and 61 for timeout.
  struct Code {
    FwdType type;
    const char *on, *off;
  } codes[] = {{FwdType::busy, "*67*0301234#20", "#67#20"},
               {FwdType::immediate, "*21*0301234#20", "#21#20"},
               {FwdType::timeout, "*61*0301234#20", "#61#20"}};
  for (const auto& c : codes) {
    EXPECT_EQ(decodeFeatureCode(fwdOnCode(c.type, "0301234", "20")), c.on);
    EXPECT_EQ(decodeFeatureCode(fwdOffCode(c.type, "20")), c.off);
  }
  // The undecoded form: only '#' is escaped, as %23, while '*' stays literal. The decoded
  // comparisons above would not notice a code that came out unescaped.
  EXPECT_EQ(fwdOnCode(FwdType::immediate, "0301234", "20"), "*21*0301234%2320");

  // Spaces, brackets, dashes, slashes and dots are dropped, and a '+' counts only in front and
  // with digits after it. Anything else refuses the whole target instead of being stripped: the
  // target stands inside a feature code, where a '*' or an escaped '#' such as the %23 in "1%2323"
  // would change the code's structure.
  struct Target {
    const char* typed;
    std::optional<std::string> cleaned;
  } targets[] = {{"0301234", "0301234"},     {"+49 30 1234", "+49301234"}, {"(030) 12-34", "0301234"},
                 {"030/1234.5", "03012345"}, {"12@host", std::nullopt},    {"sip:12", std::nullopt},
                 {"", std::nullopt},         {"+", std::nullopt},          {"12+34", std::nullopt},
                 {"*21*", std::nullopt},     {"1%2323", std::nullopt}};
  for (const auto& t : targets) EXPECT_EQ(cleanForwardingTarget(t.typed), t.cleaned) << t.typed;

  // A case whose flag is missing or null is left out of the map, so it stays distinguishable from
  // one read as off. Only the number 1 means on: the text "1" and the number 2 both read as off. A
  // numeric target is turned into text, 301234 into "301234", and a case that is off without a
  // number has no target.
  struct Answer {
    PbxAnswer answer;
    FwdReadMap read;
  } answers[] = {
      {Json::parse(R"({"cfu": 1, "cfuNr": "0301234", "cfb": 0})"),
       {{FwdType::busy, {FeatureState::off, std::nullopt}}, {FwdType::immediate, {FeatureState::on, "0301234"}}}},
      {Json::parse(R"({"cfb": 1, "cfbNr": 301234, "cfu": "1", "cfnr": 2, "cfnrNr": null})"),
       {{FwdType::busy, {FeatureState::on, "301234"}},
        {FwdType::immediate, {FeatureState::off, std::nullopt}},
        {FwdType::timeout, {FeatureState::off, std::nullopt}}}},
      {Json::parse(R"({"cfb": null, "cw": 1})"), {}},
      {Json::parse("[1]"), {}},
      {std::string("busy"), {}},
      {PbxAnswer{}, {}},
  };
  // The table can be captured by reference because run() returns only after the lambda has
  // finished.
  run([&answers] {
    for (const auto& a : answers) EXPECT_EQ(FwdStdManager::processJson(a.answer), a.read);
  });
  EXPECT_TRUE(logged(Level::INFO, "failed to get forward-setting via http: [1]", "FwdStdManager"));
  // An empty answer is logged as null, whereas the unusable array above is logged as it came.
  EXPECT_TRUE(logged(Level::INFO, "failed to get forward-setting via http: null", "FwdStdManager"));
  // Without web access nothing starts.
  EXPECT_FALSE(run([] { return FwdStdManager::instance().startMonitoring(); }));
  EXPECT_TRUE(logged(Level::SEVERE,
                     "cannot start fwd-monitoring, missing web-access (missing in settings->identity: apiPassword, "
                     "extension, domain)",
                     "FwdManagerBase"));
  EXPECT_TRUE(run([] { return FwdStdManager::instance().isUnknown(); }));
}

TEST_F(ForwardingGroupsTest, ForwardingStartsFromTheWebApiAnswer) {
  servePbx({{"/app_tn_get", jsonAnswer(R"({"cfu": 1, "cfuNr": "0301234", "cfb": 0, "cw": 0})")}});
  int heard = 0;
  // The address of the counter serves as the listener's owner key. The callback counts on the
  // worker, which is why later reads of the counter go through run() as well: they queue behind a
  // callback instead of racing it.
  run([&heard] { FwdStdManager::instance().registerStatusChangeListener({&heard}, [&heard] { heard++; }); });
  EXPECT_EQ(heard, 1);  // called at registration
  startForwarding();
  // One call from the registration and one from the read: the three cases are taken over together
  // and reported once, not once for each case.
  EXPECT_EQ(run([&heard] { return heard; }), 2);  // informed at once after the read
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::on);
  EXPECT_EQ(fwd(FwdType::immediate).target, "0301234");
  EXPECT_EQ(fwd(FwdType::busy).state, FeatureState::off);
  EXPECT_EQ(fwd(FwdType::busy).target, std::nullopt);
  // The answer holds no cfnr, yet the case starts as off and not as unknown.
  EXPECT_EQ(fwd(FwdType::timeout).state, FeatureState::off);
  EXPECT_TRUE(run([] { return FwdStdManager::instance().isEnabled(); }));
  EXPECT_TRUE(run([] { return FwdStdManager::instance().webApiAnswered(); }));
  // Immediate follows its target; the others the own extension, hidden.
  EXPECT_EQ(sentFor("subscribe", "*21*0301234%2320@"), 1);
  EXPECT_EQ(sentFor("subscribe", "*67*20%2320@"), 1);
  EXPECT_EQ(sentFor("subscribe", "*61*20%2320@"), 1);
  auto first = run([this] { return cc_->sent.at(0)["subscription"]; });
  EXPECT_EQ(first["name"], "fwd 20");
  EXPECT_EQ(first["priority"], 7);
  EXPECT_EQ(first["type"], "dialog");
  // "%25" is an escaped percent sign. Escaping the finished code a second time would turn "%2320"
  // into "%252320", and the PBX would be asked for a different code.
  EXPECT_EQ(first["uri"].dump().find("%25"), std::string::npos);  // escaped once

  // Registration lost: it is given a minute to come back (the account
  // retries a lost connection within seconds), then every subscription is
  // stopped, all unknown.
  setMode(Mode::failure);
  run([] {});  // the change delivered
  clock_->advance(RegStateMixin::kLossGrace - 1s);
  // Advancing the virtual clock only makes timers due; the worker needs some real time to run
  // them. Without the pause the check below could pass simply because a timer that fired too early
  // had not been handled yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(run([] { return FwdStdManager::instance().monitoring(); }));
  // This second completes kLossGrace, so the stop is tied to the exact end of the grace period.
  clock_->advance(1s);
  EXPECT_TRUE(waitUntil([&] { return run([] { return FwdStdManager::instance().isUnknown(); }); }));
  EXPECT_FALSE(run([] { return FwdStdManager::instance().monitoring(); }));
}

TEST_F(ForwardingGroupsTest, ForwardingWithoutTargetsFollowsTheOwnExtension) {
  servePbx({{"/app_tn_get", jsonAnswer(R"({"cw": 1})")}});
  startForwarding();
  for (FwdType type : {FwdType::busy, FwdType::immediate, FwdType::timeout}) {
    EXPECT_EQ(fwd(type).state, FeatureState::off);
    EXPECT_EQ(fwd(type).target, std::nullopt);
  }
  EXPECT_EQ(sentFor("subscribe", "*21*20%2320@"), 1);
  // The read succeeded, but cw is no forwarding key, so it does not count as an answer. The cases
  // then rest on their subscriptions alone.
  EXPECT_FALSE(run([] { return FwdStdManager::instance().webApiAnswered(); }));

  // A NOTIFY informs 3 s after the last change; a second one restarts them.
  int heard = 0;
  run([&heard] { FwdStdManager::instance().registerStatusChangeListener({&heard}, [&heard] { heard++; }); });
  const std::string identifier = "*21*20%2320@pbx.example#dialog";
  run([this, identifier] { cc_->deliverNotify(identifier, dialogState("trying")); });
  // For a followed code the dialog state "trying" means on and "terminated" means off.
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::on);
  EXPECT_FALSE(run([] { return FwdStdManager::instance().isEnabled(); }));  // no target
  clock_->advance(2s);
  run([this, identifier] { cc_->deliverNotify(identifier, dialogState("terminated")); });
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::off);
  clock_->advance(2s);
  std::this_thread::sleep_for(50ms);
  // The first NOTIFY at 0 s would inform at 3 s, and the second at 2 s moves that to 5 s. Now, at
  // 4 s, only the call from the registration has been counted. One second later the count becomes
  // 2, and ten more seconds add nothing.
  EXPECT_EQ(run([&heard] { return heard; }), 1);
  clock_->advance(1s);
  EXPECT_TRUE(waitUntil([&] { return run([&heard] { return heard; }) == 2; }));
  clock_->advance(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run([&heard] { return heard; }), 2);
  // Without an answered initial read, off reads nothing again.
  EXPECT_EQ(requests().size(), 1u);
  // The end of the subscription itself, unlike a NOTIFY with the dialog state "terminated": the
  // source of the state is gone, so the case becomes unknown and not off.
  run([this, identifier] { cc_->deliverTermination(identifier); });
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::unknown);
}

TEST_F(ForwardingGroupsTest, ForwardingSwitchedByCodeWhenTheWebApiFailed) {
  servePbx({{"/app_tn_get", jsonAnswer("{}")}});
  startForwarding();
  // This has to follow the start, because the initial read still needs a working web API.
  failWebApi();
  run([] { FwdStdManager::instance().requestChange(FwdType::immediate, {"0301234", FeatureState::on}); });
  EXPECT_EQ(dialled(), (std::vector<std::string>{"*21*0301234#20"}));
  // Dialling the code only shows that a change is under way. The state becomes on when the NOTIFY
  // of the moved subscription arrives.
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::turningOn);
  EXPECT_EQ(fwd(FwdType::immediate).target, "0301234");
  EXPECT_FALSE(run([] { return FwdStdManager::instance().isEnabled(); }));  // still turning on
  // The subscription moved from the own extension to the target.
  EXPECT_EQ(sentFor("unsubscribe", "*21*20%2320@"), 1);
  EXPECT_EQ(sentFor("subscribe", "*21*0301234%2320@"), 1);
  // The host is still pbx.example although failWebApi() changed the web API's domain, so the
  // subscription's address does not follow that change.
  run([this] { cc_->deliverNotify("*21*0301234%2320@pbx.example#dialog", dialogState("trying")); });
  EXPECT_TRUE(run([] { return FwdStdManager::instance().isEnabled(); }));

  // Switching off needs no target, and "#21#20" contains none although 0301234 is still stored.
  run([] { FwdStdManager::instance().requestChange(FwdType::immediate, {std::nullopt, FeatureState::off}); });
  EXPECT_EQ(dialled(), (std::vector<std::string>{"*21*0301234#20", "#21#20"}));
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::turningOff);
}

TEST_F(ForwardingGroupsTest, ForwardingSwitchedThroughTheWebApi) {
  // One answer for each read, in this order: the first sets the starting states, the second is
  // what the turn timer finds later. The route for switching answers with an empty object, so the
  // requested states have to be resolved by that second read.
  servePbx({{"/app_tn_get",
             Json::array({jsonAnswer(R"({"cfb": 0, "cfbNr": "0301111", "cfu": 0, "cfnr": 0})"),
                          jsonAnswer(R"({"cfb": 1, "cfbNr": "0301111", "cfu": 0, "cfuNr": "12@host", "cfnr": 0,
                                         "cfnrNr": "0302222"})")})},
            {"/app_tn_set", jsonAnswer("{}")}});
  startForwarding();
  // Makes one change and returns the path of the request it caused, or "nothing sent". `nrChanged`
  // tells the manager that the number is new, which lets a request through even though the wanted
  // on/off state is the one already held.
  auto request = [this](FwdType type, FwdSetting wanted, bool nrChanged = false) {
    std::size_t before = requests().size();
    run([type, wanted, nrChanged] { FwdStdManager::instance().requestChange(type, wanted, nrChanged); });
    std::this_thread::sleep_for(20ms);
    // A request sent goes out at once.
    waitUntil([&] { return requests().size() > before; }, 500ms);
    auto all = paths();
    return all.size() > before ? all.back() : std::string("nothing sent");
  };
  // The very object: nothing.
  run([] { FwdStdManager::instance().requestChange(FwdType::busy, FwdStdManager::instance().get(FwdType::busy)); });
  // Busy on without a target takes the stored one.
  EXPECT_EQ(request(FwdType::busy, {std::nullopt, FeatureState::on}),
            "/app_tn_set?function=cfb&switchOnOff=1&number=0301111");
  EXPECT_EQ(fwd(FwdType::busy).state, FeatureState::turningOn);
  EXPECT_TRUE(logged(Level::INFO,
                     "FwdStdManager: requesting forward busy to be set to on (target=0301111)", "FwdManagerBase"));
  // Timeout has none: refused, left as it was.
  EXPECT_EQ(request(FwdType::timeout, {std::nullopt, FeatureState::on}), "nothing sent");
  EXPECT_TRUE(logged(Level::INFO, "cannot enable forwarding without a target", "FwdManagerBase"));
  EXPECT_EQ(fwd(FwdType::timeout).state, FeatureState::off);
  // A new number for a case that stays off: no turningOff shown.
  EXPECT_EQ(request(FwdType::timeout, {"0302222", FeatureState::off}, true),
            "/app_tn_set?function=cfnr&switchOnOff=0&number=0302222");
  EXPECT_EQ(fwd(FwdType::timeout).state, FeatureState::off);
  EXPECT_EQ(fwd(FwdType::timeout).target, "0302222");
  // A target that is no number is refused; a written number cleaned.
  EXPECT_EQ(request(FwdType::immediate, {"12@host", FeatureState::on}), "nothing sent");
  EXPECT_TRUE(logged(Level::INFO, "refusing forwarding target that is no phone number", "FwdManagerBase"));
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::off);
  EXPECT_EQ(fwd(FwdType::immediate).target, std::nullopt);
  // The cleaned number keeps its '+', which goes into the query as %2B because a bare '+' there is
  // commonly read as a space. In the subscription's address checked below it stays literal.
  EXPECT_EQ(request(FwdType::immediate, {"+49 30 1234", FeatureState::on}),
            "/app_tn_set?function=cfu&switchOnOff=1&number=%2B49301234");
  EXPECT_EQ(fwd(FwdType::immediate).target, "+49301234");
  EXPECT_EQ(sentFor("subscribe", "*21*+49301234%2320@"), 1);
  // While the web API works, every change goes through it and no feature code is dialled.
  EXPECT_EQ(dialled(), std::vector<std::string>{});

  // 3 s after the last turn the web API resolves it; listeners at once.
  int heard = 0;
  run([&heard] { FwdStdManager::instance().registerStatusChangeListener({&heard}, [&heard] { heard++; }); });
  ASSERT_TRUE(advanceUntil([] { return FwdStdManager::instance().get(FwdType::busy).state == FeatureState::on; },
                           4000ms));
  // The second answer has cfu at 0, so the case leaves turningOn for off: what the PBX reports
  // wins over what was requested.
  EXPECT_EQ(fwd(FwdType::immediate).state, FeatureState::off);
  // A lower bound, as one call comes from the registration and the read may inform more than once.
  EXPECT_GE(run([&heard] { return heard; }), 2);
  // A number of the PBX's that is no phone number is not followed either.
  EXPECT_EQ(fwd(FwdType::immediate).target, "+49301234");
  EXPECT_EQ(sentFor("subscribe", "12@host"), 0);
}

// ---- groups ----

const char* kSalesAndKitchen = R"([{"grpId": 3, "name": "Sales", "nr": "612", "kommend": 1, "gehend": 0},
                                   {"grpId": "4", "name": "K\\u00fcche", "nr": "613", "kommend": 2, "gehend": 1}])";

// Adds the group list and the login states to the forwarding fixture, whose counting and dialling
// helpers also serve for group codes.
class GroupsTest : public ForwardingGroupsTest {
 protected:
  // Registered; waits until the group list has `count` entries.
  void startGroups(std::size_t count) {
    setMode(Mode::registered);
    run([] { GroupInfoManager::instance(); });
    // Counts the groups that were started and not those the PBX listed: a group that cannot start
    // is missing from currentList(), and waiting for it would fail here.
    ASSERT_TRUE(advanceUntil([count] { return GroupInfoManager::instance().currentList().size() == count; }));
  }
  FeatureState state(const std::string& grpId, bool incoming) {
    // fetch() gives null for an id that was never listed, so this may only be asked for known
    // groups. A group that has vanished from the list still has its manager and reports unknown.
    return run([grpId, incoming] { return GroupManager::fetch(grpId)->get(incoming); });
  }
};

TEST_F(GroupsTest, GroupCodesAndStates) {
  // After the fixed "##8*4" comes 1 for incoming or 2 for outgoing, then 1 for on or 0 for off,
  // then the group's number, '#' and the own extension. So "##8*420612#20" logs extension 20 out
  // of group 612 for outgoing calls.
  EXPECT_EQ(groupCode(true, true, "612", "20"), "%23%238*411612%2320");
  struct Code {
    bool incoming, on;
    const char* dialled;
  } codes[] = {{true, true, "##8*411612#20"}, {true, false, "##8*410612#20"},
               {false, true, "##8*421612#20"}, {false, false, "##8*420612#20"}};
  for (const auto& c : codes) EXPECT_EQ(decodeFeatureCode(groupCode(c.incoming, c.on, "612", "20")), c.dialled);
  // Only the whole numbers 0, 1 and 2 have a meaning. Text, fractions, negative and oversized
  // values are unknown, so a value must be compared before it is narrowed: 4294967297 is 2^32 + 1,
  // whose low 32 bits are 1.
  struct Value {
    Json value;
    FeatureState state;
  } values[] = {{0, FeatureState::off},         {1, FeatureState::on},          {2, FeatureState::fixedOn},
                {3, FeatureState::unknown},     {"1", FeatureState::unknown},   {nullptr, FeatureState::unknown},
                {1.5, FeatureState::unknown},   {-1, FeatureState::unknown},
                {4294967297LL, FeatureState::unknown},  // 1 once wrapped into an int
                {18446744073709551615ULL, FeatureState::unknown}};
  for (const auto& v : values) EXPECT_EQ(groupLoginState(&v.value), v.state) << v.value.dump();
  // A null pointer stands for a key that is absent, unlike the table's nullptr entry, which is a
  // JSON null that is present. Both give unknown.
  EXPECT_EQ(groupLoginState(nullptr), FeatureState::unknown);
  run([] {
    // States holds incoming first and outgoing second. A missing direction is unknown without
    // affecting the other.
    EXPECT_EQ(GroupManager::processJson(Json{{"kommend", 1}}),
              (GroupManager::States{FeatureState::on, FeatureState::unknown}));
    EXPECT_EQ(GroupManager::processJson(std::nullopt),
              (GroupManager::States{FeatureState::unknown, FeatureState::unknown}));
  });
  EXPECT_TRUE(logged(Level::INFO, "failed to get group-setting via http: null", "GroupLoginMngr"));
}

TEST_F(GroupsTest, GroupListStartsGroupsAndGivesTheOutgoingIdentity) {
  servePbx({{"/app_group_logstate", jsonAnswer(kSalesAndKitchen)}});
  startGroups(2);
  auto list = run([] { return GroupInfoManager::instance().currentList(); });
  EXPECT_EQ(list[0].grpId, "3");
  EXPECT_EQ(list[0].name, "Sales");
  EXPECT_EQ(list[0].nr, "612");
  EXPECT_EQ(list[1].name, "Küche");
  EXPECT_EQ(state("3", true), FeatureState::on);
  EXPECT_EQ(state("3", false), FeatureState::off);
  EXPECT_EQ(state("4", true), FeatureState::fixedOn);
  EXPECT_TRUE(run([] { return GroupManager::fetch("4")->isLoggedIn(true); }));
  EXPECT_TRUE(run([] { return GroupManager::fetch("3")->webApiStates(); }));
  EXPECT_EQ(run([] { return GroupManager::fetch("99"); }), nullptr);
  // Each direction is followed through its switch-on code whatever its state: Sales is logged out
  // for outgoing calls and is still subscribed with 421612.
  for (const char* code : {"%23%238*411612%2320@", "%23%238*421612%2320@", "%23%238*411613%2320@"}) {
    EXPECT_EQ(sentFor("subscribe", code), 1) << code;
  }
  auto first = run([this] { return cc_->sent.at(0)["subscription"]; });
  EXPECT_EQ(first["name"], "group 612 incoming");
  EXPECT_EQ(first["priority"], 9);

  // Outgoing: Sales is off, Küche on.
  auto uri = run([] { return GroupManager::getOutgoingUri(); });
  // ASSERT and not EXPECT, as the lines below dereference both optionals.
  ASSERT_TRUE(uri && uri->uri);
  EXPECT_EQ(uri->uri->user, "613");
  EXPECT_EQ(uri->uri->host, "pbx.example");
  EXPECT_EQ(uri->displayName, "Küche");
  // Outgoing calls ask through their services.
  auto asked = run([] { return pj::CallServices::instance().groups->getOutgoingUri(); });
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->toString(), uri->toString());
  // Already on, or fixed: nothing to do.
  run([] {
    GroupManager::fetch("3")->requestChange(true, true);
    GroupManager::fetch("4")->requestChange(true, true);
  });
  EXPECT_EQ(state("3", true), FeatureState::on);
  EXPECT_EQ(state("4", true), FeatureState::fixedOn);
  // A NOTIFY "trying" keeps fixedOn; another state is off, at once.
  int heard = 0;
  run([&heard] { GroupManager::fetch("4")->registerStatusChangeListener({&heard}, [&heard] { heard++; }); });
  run([this] { cc_->deliverNotify("%23%238*411613%2320@pbx.example#dialog", dialogState("trying")); });
  EXPECT_EQ(state("4", true), FeatureState::fixedOn);
  run([this] { cc_->deliverNotify("%23%238*421613%2320@pbx.example#dialog", dialogState("confirmed")); });
  EXPECT_EQ(state("4", false), FeatureState::off);
  // One call at registration and one for the change to off. The "trying" before it changed nothing
  // and therefore reported nothing.
  EXPECT_EQ(run([&heard] { return heard; }), 2);
  EXPECT_EQ(run([] { return GroupManager::getOutgoingUri(); }), std::nullopt);
  // Still only the initial list read: neither the two requests for a state already held nor the
  // NOTIFY to off caused web traffic.
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(GroupsTest, OutgoingLoginByCodeUpToVersion244OfTheMakersPbx) {
  servePbx({{"/app_group_logstate", jsonAnswer(kSalesAndKitchen)},
            {"/app_group_logchange", jsonAnswer(R"({"kommend": 1, "gehend": 1})")}});
  startGroups(2);
  run([this] { cc_->atBastrion = true; });
  // The code is dialled only if all conditions meet: atBastrion is set, the direction is outgoing
  // and the version is known and at most 2.4.4. So 2.3.9 goes by code, while 2.4.5, an unknown
  // version, or 2.4.4 for incoming calls go through the web API.
  struct Case {
    std::optional<Version> version;
    bool incoming;
    bool byCode;
  } cases[] = {{Version{2, 4, 4, std::nullopt, std::nullopt}, false, true},
               {Version{2, 3, 9, std::nullopt, std::nullopt}, false, true},
               {Version{2, 4, 5, std::nullopt, std::nullopt}, false, false},
               {Version{3, 0, 0, std::nullopt, std::nullopt}, false, false},
               {std::nullopt, false, false},
               {Version{2, 4, 4, std::nullopt, std::nullopt}, true, false}};
  for (const auto& c : cases) {
    run([this, c] { cc_->version = c.version; });
    std::size_t sent = requests().size(), calls = dialled().size();
    // requestToTurn() sends without comparing against the current state, unlike requestChange().
    // The loop depends on this, since it asks for "on" again and again and incoming is already on
    // from the start.
    run([c] { GroupManager::fetch("3")->requestToTurn(c.incoming, true); });
    if (c.byCode) {
      ASSERT_EQ(dialled().size(), calls + 1) << c.version.value_or(Version{}).toString();
      EXPECT_EQ(dialled().back(), "##8*421612#20");
    } else {
      // A dialled code is recorded by the time run() returns, but a web request reaches the mock
      // later and has to be waited for.
      ASSERT_TRUE(waitUntil([&] { return requests().size() == sent + 1; }));
      EXPECT_EQ(paths().back(), std::string("/app_group_logchange?grpId=3&") + (c.incoming ? "kommend" : "gehend") + "=1");
      EXPECT_EQ(dialled().size(), calls);
    }
  }
  // The answers of the web API applied; a NOTIFY switches outgoing off again.
  ASSERT_TRUE(waitUntil([&] { return state("3", false) == FeatureState::on; }));
  // Several switching requests were sent, and the wait above ends with the first answer that
  // applies. A late one arriving after the NOTIFY would set the state to on again and upset the
  // check.
  std::this_thread::sleep_for(100ms);
  run([this] { cc_->deliverNotify("%23%238*421612%2320@pbx.example#dialog", dialogState("terminated")); });
  EXPECT_EQ(state("3", false), FeatureState::off);
  // Not on the maker's line: the web API, and its answer applies at once.
  run([this] {
    cc_->atBastrion = false;
    cc_->version = Version{2, 4, 4, std::nullopt, std::nullopt};
    GroupManager::fetch("3")->requestChange(false, true);
  });
  EXPECT_TRUE(logged(Level::INFO, "requesting group 612 to login for outgoing calls.", "GroupLoginMngr"));
  EXPECT_EQ(state("3", false), FeatureState::turningOn);
  ASSERT_TRUE(waitUntil([&] { return state("3", false) == FeatureState::on; }));
  // The turn timer reads the list again 3 s later.
  std::size_t sent = requests().size();
  // 3500 ms of virtual time leaves half a second beyond the 3 s timer. The count is taken after
  // the switching answer was applied, so the next request is the re-read.
  ASSERT_TRUE(advanceUntil([&] { return requests().size() > sent; }, 3500ms));
  EXPECT_EQ(paths().back(), "/app_group_logstate?");
}

TEST_F(GroupsTest, FailedWebApiSwitchGoesByCodeNowAndLater) {
  servePbx({{"/app_group_logstate", jsonAnswer(kSalesAndKitchen)}, {"/app_group_logchange", kNoAnswer}});
  startGroups(2);
  run([] { GroupManager::fetch("3")->requestChange(true, false); });
  // The code is dialled only after the refused request has come back, so it has to be waited for.
  // The next change below skips the web API and its code is there at once.
  ASSERT_TRUE(waitUntil([&] { return dialled().size() == 1; }));
  EXPECT_EQ(dialled(), (std::vector<std::string>{"##8*410612#20"}));
  EXPECT_FALSE(run([] { return GroupManager::fetch("3")->webApiStates(); }));
  std::size_t sent = requests().size();
  run([] { GroupManager::fetch("3")->requestToTurn(true, true); });
  EXPECT_EQ(dialled(), (std::vector<std::string>{"##8*410612#20", "##8*411612#20"}));
  // No re-read while the group follows its subscriptions only.
  clock_->advance(5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests().size(), sent);
  // requestToTurn() dialled the code for "on" but left the shown state alone, so it is still the
  // one set by requestChange(). Only the NOTIFY below resolves it.
  EXPECT_EQ(state("3", true), FeatureState::turningOff);
  run([this] { cc_->deliverNotify("%23%238*411612%2320@pbx.example#dialog", dialogState("terminated")); });
  EXPECT_EQ(state("3", true), FeatureState::off);
}

TEST_F(GroupsTest, AGroupWithoutNumberHasNoHandlersAndABrokenListIsNotTaken) {
  // Three reads, three answers: a group without a number, the same group with a number that is not
  // text, and an object in place of a list.
  servePbx({{"/app_group_logstate", Json::array({jsonAnswer(R"([{"grpId": 9, "name": "NoNr", "kommend": 1}])"),
                                                 jsonAnswer(R"([{"grpId": 9, "name": "x", "nr": 612}])"),
                                                 jsonAnswer(R"({"error": "denied"})")})}});
  startGroups(1);
  EXPECT_TRUE(logged(Level::SEVERE, "Group Login/out feature is compromised, missing phone number.", "GroupLoginMngr"));
  run([] {
    GroupManager* group = GroupManager::fetch("9");
    // Without a number no code can be built, so there is nothing to subscribe to and both states
    // stay unknown. The requests that follow must be harmless no-ops, not null dereferences.
    EXPECT_EQ(group->handler(true), nullptr);
    EXPECT_TRUE(group->isUnknown());
    group->requestChange(true, false);
    group->requestToTurn(false, true);
    EXPECT_EQ(GroupManager::getOutgoingUri(), std::nullopt);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(dialled().empty());
  // A number that is no text, then no list: nothing taken over.
  for (int i = 0; i < 2; i++) {
    // The optional tells "not finished" from "finished with false", and the shared ownership keeps
    // it valid for the callback even if the wait below fails and the test returns early.
    auto read = std::make_shared<std::optional<bool>>();
    run([read] {
      auto task = GroupInfoManager::instance().triggerFetch();
      // The callback holds the task as well, since it runs after the lambda that created the task
      // has ended and still reads its result.
      task.onDone([read, task] { *read = task.result(); });
    });
    ASSERT_TRUE(advanceUntil([read] { return read->has_value(); }));
    EXPECT_FALSE(**read);
  }
  // The name is still "NoNr" and not "x": one unusable entry rejects the whole list instead of
  // being skipped or partly applied.
  EXPECT_EQ(run([] { return GroupInfoManager::instance().currentList().at(0).name; }), "NoNr");
  EXPECT_TRUE(logged(Level::INFO, "failed to get list of groups via http: {\"error\":\"denied\"}", "GroupLoginMngr"));
}

TEST_F(GroupsTest, GroupsComeAndGoAndARefusedStartIsRetried) {
  const std::string a = R"({"grpId": 3, "name": "Sales", "nr": "612", "kommend": 1, "gehend": 0})";
  const std::string b = R"({"grpId": 5, "name": "Support", "nr": "615", "kommend": 0, "gehend": 0})";
  const std::string c = R"({"grpId": 7, "name": "Lager", "nr": "617", "kommend": 0, "gehend": 1})";
  // The reads see Sales alone, then Sales and Support, then Support and Lager. Support is in both
  // later lists and shows what must not change when others come and go.
  servePbx({{"/app_group_logstate",
             Json::array({jsonAnswer("[" + a + "]"), jsonAnswer("[" + a + "," + b + "]"),
                          jsonAnswer("[" + b + "," + c + "]")})}});
  // Registered but not booted: the group cannot start and is left out.
  run([this] { cc_->booted = false; });
  setMode(Mode::registered);
  run([] { GroupInfoManager::instance(); });
  // The request alone would not be enough: the log line shows that its answer has been processed,
  // so the empty list checked next is a result and not just the state before the read.
  ASSERT_TRUE(advanceUntil([&] { return requests().size() == 1 && logged(Level::INFO, "new element '612' wasn't working, postponing", "GroupLoginMngr"); }));
  EXPECT_TRUE(run([] { return GroupInfoManager::instance().currentList().empty(); }));

  // The next read starts it; a new list listener hears the list.
  run([this] { cc_->booted = true; });
  std::vector<std::size_t> heard;
  run([&heard] {
    GroupInfoManager::instance().registerListChangeListener(
        {&heard}, [&heard](const std::vector<NnidJson>& list) { heard.push_back(list.size()); });
  });
  ASSERT_TRUE(advanceUntil([&] { return heard.size() == 2; }));
  // Both calls carry two groups, so the listener was not handed the empty list from before this
  // read.
  EXPECT_EQ(heard, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(state("3", true), FeatureState::on);
  EXPECT_EQ(sentFor("subscribe", "%23%238*411612%2320@"), 1);
  // Copied before the next read replaces it; the move of the status listener at the end needs both
  // lists.
  auto oldList = run([] { return GroupInfoManager::instance().currentList(); });

  // Sales vanishes, Lager appears.
  bool read = false;
  run([&read] {
    auto task = GroupInfoManager::instance().triggerFetch();
    task.onDone([&read, task] { read = task.result(); });
  });
  ASSERT_TRUE(advanceUntil([&] { return read; }));
  EXPECT_EQ(heard, (std::vector<std::size_t>{2, 2, 2}));
  EXPECT_EQ(sentFor("unsubscribe", "%23%238*411612%2320@"), 1);
  EXPECT_EQ(sentFor("unsubscribe", "%23%238*421612%2320@"), 1);
  EXPECT_EQ(sentFor("subscribe", "%23%238*421617%2320@"), 1);
  // Support stays subscribed throughout: a group in both lists keeps its handlers and is not
  // stopped and started again.
  EXPECT_EQ(sentFor("unsubscribe", "%23%238*411615%2320@"), 0);
  // The manager outlives its place in the list and only loses its handlers, so a pointer obtained
  // earlier can still be used.
  EXPECT_EQ(run([] { return GroupManager::existing("3")->handler(true); }), nullptr);
  EXPECT_EQ(state("3", true), FeatureState::unknown);
  EXPECT_EQ(state("7", false), FeatureState::on);

  // A status listener moves from the vanished group to the new one.
  int moved = 0;
  run([&moved, oldList] {
    GroupInfoManager::doDiffRegistration(GroupInfoManager::instance().currentList(), oldList, {&moved},
                                         [&moved] { moved++; });
  });
  // The single call comes from registering with Lager. Support is in both lists and is left alone;
  // registering there again would have made it 2.
  EXPECT_EQ(moved, 1);

  // Registration lost: every group dropped.
  setMode(Mode::idle);
  EXPECT_TRUE(waitUntil([&] { return run([] { return GroupInfoManager::instance().currentList().empty(); }); }));
  EXPECT_EQ(sentFor("unsubscribe", "%23%238*421617%2320@"), 0);  // not registered: nothing sent
}

// A large PBX's group list: every group up to kMaxGroups is taken (a user
// can act on each in the telephony settings), read in one pass with the
// first repeated at the end, two subscriptions each; beyond it the rest is
// left out with one warning and counted for the window. (5,000 groups kept
// only 500; searching the list per entry held the worker for seconds.)
class LargeGroupListTest : public GroupsTest {
 protected:
  // Serves `listed` groups with the ids 0 to listed - 1 and expects the first `taken` of them to
  // be started. The route has one answer, so everything has to come out of reading that list.
  void listAndTake(std::size_t listed, std::size_t taken) {
    std::string body = "[";
    for (std::size_t i = 0; i < listed; i++) {
      body += R"({"grpId": )" + std::to_string(i) + R"(, "name": "G)" + std::to_string(i) + R"(", "nr": ")" +
              std::to_string(100000 + i) + R"(", "kommend": 0, "gehend": 1},)";
    }
    // Repeats id 0 with other values and also closes the array after the loop's trailing comma.
    // The later entry must update the first in its place, so the list still begins with id 0, now
    // renamed and logged in for incoming calls, and the repeat is not counted as a further group.
    body += R"({"grpId": 0, "name": "Renamed", "nr": "100000", "kommend": 1, "gehend": 1}])";
    servePbx({{"/app_group_logstate", jsonAnswer(body)}});
    // Real time and not the virtual clock, because the work done by the worker is what is
    // measured. The limit is wide enough for slow machines but catches a cost that grows with the
    // square of the list.
    const auto started = std::chrono::steady_clock::now();
    startGroups(taken);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    auto list = run([] { return GroupInfoManager::instance().currentList(); });
    EXPECT_EQ(list.front().name, "Renamed");
    EXPECT_EQ(list.back().grpId, std::to_string(taken - 1));
    EXPECT_EQ(state("0", true), FeatureState::on);
    EXPECT_EQ(state(std::to_string(taken - 1), false), FeatureState::on);
    // The first id beyond those taken: being left out means having no manager at all, not one
    // without handlers.
    EXPECT_EQ(run([taken] { return GroupManager::existing(std::to_string(taken)); }), nullptr);
    // The prefix ends before the direction digit and so matches incoming and outgoing alike: 5,000
    // groups give 10,000 subscriptions.
    EXPECT_EQ(sentFor("subscribe", "%23%238*4"), 2 * static_cast<int>(taken));
    const std::size_t leftOut = listed - taken;
    EXPECT_EQ(run([] { return GroupInfoManager::instance().leftOut(); }), leftOut);
    int warnings = 0;
    // Adds the comparison as 0 or 1, and only for this logger. One warning has to cover the whole
    // list, however many groups are left out.
    for (const auto& r : records()) warnings += r.level == Level::WARNING && r.loggerName == "GroupLoginMngr";
    EXPECT_EQ(warnings, leftOut > 0 ? 1 : 0);
    if (leftOut > 0) {
      EXPECT_TRUE(logged(Level::WARNING,
                         "the group list has more than " + std::to_string(GroupInfoManager::kMaxGroups) +
                             " groups, " + std::to_string(leftOut) + " left out",
                         "GroupLoginMngr"));
    }
  }
};

// Nothing is left out here, so this also requires kMaxGroups to be at least 5,000 and no warning
// to be logged.
TEST_F(LargeGroupListTest, FiveThousandGroupsAreAllTaken) { listAndTake(5'000, 5'000); }

TEST_F(LargeGroupListTest, BeyondTheBoundTheRestIsLeftOutAndCounted) {
  // 2,000 groups over the bound, so leftOut() and the warning must both say 2000, with the
  // repeated first group not included.
  listAndTake(GroupInfoManager::kMaxGroups + 2'000, GroupInfoManager::kMaxGroups);
  // Registration lost: every group dropped, nothing counted any more.
  setMode(Mode::idle);
  EXPECT_TRUE(waitUntil([&] { return run([] { return GroupInfoManager::instance().currentList().empty(); }); }));
  EXPECT_EQ(run([] { return GroupInfoManager::instance().leftOut(); }), 0u);
}

}  // namespace
