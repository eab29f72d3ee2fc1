// The call views' models on the virtual clock with scripted calls.
#include <gtest/gtest.h>

#include "call_views_fixture.h"
#include "contacts/nr_search.h"
#include "helper/time.h"
#include "ui/call_screens/call_action_buttons.h"
#include "ui/call_screens/call_screen_elements.h"
#include "ui/call_screens/call_state_mixin.h"
#include "ui/call_screens/expandable_top_area.h"

using namespace call_screens;
using namespace call_views_test;
using namespace std::chrono;

namespace {

using Duration = CallDurationModel;

// Each event adds one to count. The callback captures the raw this, so a counter must keep its
// address while it is registered; the tests hold it in a shared_ptr, so handing it out of a lambda
// moves just the pointer.
class Counter {
 public:
  // A template because the models followed here have different types; all it asks of one is
  // registerVoid.
  template <typename N>
  void follow(N& notifier) {
    notifier.registerVoid({this}, [this] { count++; });
  }
  int count = 0;
};

}  // namespace

// --------------------------------------------------------------- duration

TEST_F(CallViewsTest, DurationWithoutCallStaysZero) {
  // Despite its name, text is the duration model; its text() gives the string.
  auto [text, changes] = on([this] {
    auto model = std::make_shared<Duration>(nullptr, context);
    auto counter = std::make_shared<Counter>();
    counter->follow(*model);
    return std::make_pair(model, counter);
  });
  EXPECT_EQ(on([&] { return text->text(); }), "00:00:00");
  // Thirty steps of 100 ms make 3 s. A model that counted without a call would show "00:00:03" by
  // now and would have notified three times.
  for (int i = 0; i < 30; i++) advance(milliseconds(100));
  EXPECT_EQ(on([&] { return text->text(); }), "00:00:00");
  EXPECT_EQ(on([&] { return changes->count; }), 0);
  on([&] { text.reset(); });
}

// The advances add up like this: 7.0 s connected give 7; after 0.5 s on hold the text counts from
// the hold and shows 0; 3.0 s more make 3.5 s held, cut to 3. After the resume and another 0.5 s
// the sum since the answer is 7.0 + 0.5 + 3.0 + 0.5 = 11.0 s, so the time on hold counts as call
// time.
TEST_F(CallViewsTest, DurationHoldRestartsAndResumeCountsFromAnswer) {
  auto c = connected(1);
  auto model = on([&] { return std::make_shared<Duration>(c, context); });
  for (int i = 0; i < 70; i++) advance(milliseconds(100));
  EXPECT_EQ(on([&] { return model->text(); }), "00:00:07");
  hold(c);
  advance(milliseconds(500));
  EXPECT_EQ(on([&] { return model->text(); }), "00:00:00");
  for (int i = 0; i < 30; i++) advance(milliseconds(100));
  EXPECT_EQ(on([&] { return model->text(); }), "00:00:03");
  hold(c, false);
  advance(milliseconds(500));
  EXPECT_EQ(on([&] { return model->text(); }), "00:00:11") << "the time since the answer again";
  on([&] { model.reset(); });
}

// The hours run on past 24 and take as many digits as they need, so 123 h stay 123. A start in the
// future gives a minus sign and an hour without padding, "-0:00:05", while a positive time pads
// the hour to two digits.
TEST_F(CallViewsTest, DurationTextsAndOneChangePerSecond) {
  auto c = connected(1);
  struct Case {
    milliseconds sinceStart;
    const char* text;
  } cases[] = {{hours(123) + minutes(4) + seconds(5), "123:04:05"}, {seconds(-5), "-0:00:05"}, {seconds(7), "00:00:07"}};
  for (const auto& k : cases) {
    // Both sides are in milliseconds. For the case of -5 s this puts the start 5000 ms after now.
    on([&] { c->callData.start = rt::nowMillis() - k.sinceStart.count(); });
    auto model = on([&] { return std::make_shared<Duration>(c, context); });
    EXPECT_EQ(on([&] { return model->text(); }), k.text);
    on([&] { model.reset(); });
  }
  // Starting from now lines the seconds up with the steps: 100 steps of 100 ms run from 0.0 s to
  // 10.0 s and cross ten full seconds, hence ten changes.
  on([&] { c->callData.start = rt::nowMillis(); });
  auto model = on([&] { return std::make_shared<Duration>(c, context); });
  auto counter = on([&] {
    auto made = std::make_shared<Counter>();
    made->follow(*model);
    return made;
  });
  for (int i = 0; i < 100; i++) advance(milliseconds(100));
  EXPECT_EQ(on([&] { return counter->count; }), 10) << "one redraw a second, not one per tick";
  EXPECT_EQ(on([&] { return model->text(); }), "00:00:10");
  // The model itself stays alive here and just the mounted flag drops, so the 2 s that follow
  // would bring two more changes if the model didn't look at the flag.
  on([&] { context.isMounted = false; });
  advance(seconds(2));
  EXPECT_EQ(on([&] { return counter->count; }), 10) << "no redraw once the view is gone";
  on([&] { model.reset(); });
}

// All duration models share one clock. The model without a call holds it as well: once a is gone,
// b alone keeps it running, and it stops when b goes too.
TEST_F(CallViewsTest, RefreshClockStopsWithTheLastDuration) {
  auto c = connected(1);
  auto [a, b] = on([&] {
    return std::make_pair(std::make_shared<Duration>(c, context), std::make_shared<Duration>(nullptr, context));
  });
  advance(milliseconds(10));
  EXPECT_TRUE(on([] { return RefreshClock::instance().isRunning(); }));
  on([&] { a.reset(); });
  advance(milliseconds(10));
  EXPECT_TRUE(on([] { return RefreshClock::instance().isRunning(); }));
  on([&] { b.reset(); });
  advance(milliseconds(10));
  EXPECT_FALSE(on([] { return RefreshClock::instance().isRunning(); }));
}

// ------------------------------------------------------ icons and buttons

TEST_F(CallViewsTest, StateIconPerState) {
  // No call gives the same icon as an ended one, as the last check of this test shows for a
  // disconnected call.
  EXPECT_EQ(stateIconName(nullptr), "call_end");
  auto in = call(1, pj::PjInvState::incoming);
  auto out = call(2, pj::PjInvState::calling, Direction::outgoing);
  auto icon = on([&] { return std::make_shared<StateIconModel>(in, context); });
  auto counter = on([&] {
    auto made = std::make_shared<Counter>();
    made->follow(*icon);
    return made;
  });
  EXPECT_TRUE(on([&] { return icon->ringing(); }));
  // The free function takes the name straight from a call's present state and needs no model; the
  // model adds the notifications when that state changes.
  EXPECT_EQ(on([&] { return stateIconName(out.get()); }), "settings_phone");
  state(1, pj::PjInvState::confirmed);
  EXPECT_EQ(on([&] { return icon->iconName(); }), "phone_in_talk");
  EXPECT_EQ(on([&] { return counter->count; }), 1);
  hold(in);
  EXPECT_EQ(on([&] { return icon->iconName(); }), "phone_paused");
  // Muting first makes the later mute(false) a real change. The baseline is read in between, so
  // the check that follows covers the unmuting.
  on([&] { in->mute(true); });
  int afterHold = on([&] { return counter->count; });
  on([&] { in->mute(false); });
  EXPECT_EQ(on([&] { return counter->count; }), afterHold) << "only state changes";
  // Drawn call replaced: the subscription stays on the first call and goes with the icon.
  on([&] { icon->setCall(out); });
  EXPECT_EQ(on([&] { return icon->iconName(); }), "settings_phone");
  // The icon goes before its first call ends, so the disconnect below arrives when nobody draws
  // that call any more. The name is then read from the call itself.
  on([&] { icon.reset(); });
  state(1, pj::PjInvState::disconnected);
  EXPECT_EQ(on([&] { return stateIconName(in.get()); }), "call_end");
}

// A swing takes 600 ms and a new one starts each second. At 300 ms the progress is 300 / 600 =
// 0.5, at 700 ms it rests at 1.0. The 20 steps of 100 ms bring the time to 2.7 s, with swings
// begun at 0, 1 and 2 s, hence 3.
TEST_F(CallViewsTest, RingingBellSwingsOnceASecondUntilGone) {
  auto bell = on([&] { return std::make_shared<RingingBellModel>(context); });
  EXPECT_EQ(on([&] { return bell->swings(); }), 1);
  advance(milliseconds(300));
  EXPECT_NEAR(on([&] { return bell->progressAt(rt::nowMillis()); }), 0.5, 0.01);
  advance(milliseconds(400));
  EXPECT_EQ(on([&] { return bell->progressAt(rt::nowMillis()); }), 1.0) << "rests after 600 ms";
  for (int i = 0; i < 20; i++) advance(milliseconds(100));
  EXPECT_EQ(on([&] { return bell->swings(); }), 3);
  // Counting the timers just before the release and comparing the difference keeps the check
  // independent of other timers that may be pending on the same clock.
  auto before = clock->pendingTimers();
  on([&] { bell.reset(); });
  EXPECT_EQ(clock->pendingTimers(), before - 1) << "its timer ends with it";
}

// pressAction() hands out what a press would run, and an empty result means that a press does
// nothing. The test looks at the result without calling it, which is why pressed is still 0 at the
// end.
TEST(IconButton, DisabledAndMenuForms) {
  int pressed = 0;
  IconButtonSpec spec;
  spec.color = material::red900;
  spec.onPressed = [&] { pressed++; };
  EXPECT_EQ(spec.circleColor(), material::red900);
  EXPECT_EQ(spec.opacity(), 1.0);
  ASSERT_TRUE(spec.pressAction());
  spec.disabled = true;
  EXPECT_FALSE(spec.pressAction()) << "a disabled button does nothing";
  EXPECT_EQ(spec.circleColor(), 0xFF9E9E9Eu);
  EXPECT_DOUBLE_EQ(spec.opacity(), 0.4);
  // Enabled again, so that the empty press action checked below can come from the menu alone.
  spec.disabled = false;
  std::vector<std::string> ran;
  int asked = 0;
  // Two items share the label "Anna" on purpose: chooseMenuItem goes by label and runs the first
  // match, so "second" must not turn up in ran. A label that isn't there runs nothing and returns
  // false, but the list is still fetched for it, which makes three calls in all.
  spec.getMenuItems = [&] {
    asked++;
    return std::vector<MenuItem>{{"Anna", [&] { ran.push_back("first"); }}, {"Anna", [&] { ran.push_back("second"); }},
                                 {"Bob", [&] { ran.push_back("bob"); }}};
  };
  EXPECT_FALSE(spec.pressAction()) << "a menu button never runs its press action";
  EXPECT_TRUE(chooseMenuItem(spec.getMenuItems, "Anna"));
  EXPECT_TRUE(chooseMenuItem(spec.getMenuItems, "Bob"));
  EXPECT_FALSE(chooseMenuItem(spec.getMenuItems, "Carl"));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "bob"}));
  EXPECT_EQ(asked, 3) << "asked again at each choice";
  EXPECT_EQ(pressed, 0);
}

// ------------------------------------------------------------------ mixin

TEST_F(CallViewsTest, MixinRedrawsOncePerTurnAndNotAfterRemoval) {
  auto a = connected(1);
  auto b = connected(2);
  // The callbacks hold these counters by value of the shared_ptr, so they stay valid however long
  // a callback outlives the mixin.
  auto redraws = std::make_shared<int>(0);
  auto batches = std::make_shared<int>(0);
  // The mixin has two outputs: the redraw callback from its constructor, and a callback that gets
  // the collected events of both calls as one vector.
  auto mixin = on([&] {
    auto made = std::make_shared<CallStateMixin>(context, [redraws] { (*redraws)++; });
    made->registerStateCallBacks(a, b, [batches](const std::vector<CallEvent>&) { (*batches)++; });
    return made;
  });
  // All three changes sit in a single on() so that they fall into one turn; split over several,
  // they could give a redraw each. Mute ends where it began and the redraw still comes, so it
  // follows the events and not a comparison of states.
  on([&] {
    a->mute(true);
    a->hold(true);
    a->mute(false);
  });
  // The redraw is deferred to the end of the turn, so time has to move before it can be counted.
  advance(milliseconds(1));
  EXPECT_EQ(*redraws, 1) << "three changes in one turn";
  EXPECT_EQ(*batches, 1);
  on([&] { b->mute(true); });
  advance(milliseconds(1));
  EXPECT_EQ(*redraws, 2) << "the second call is followed too";
  on([&] { context.isMounted = false; });
  on([&] { a->mute(true); });
  advance(milliseconds(1));
  EXPECT_EQ(*redraws, 2) << "nothing while not shown";
  // Mounted again before the mixin goes. Otherwise the last check would pass because of the flag
  // and say nothing about the removal.
  on([&] { context.isMounted = true; });
  on([&] { mixin.reset(); });
  on([&] {
    a->mute(false);
    b->mute(false);
  });
  advance(milliseconds(1));
  EXPECT_EQ(*redraws, 2) << "an event after removal does nothing";
}

TEST_F(CallViewsTest, BlindTransferTargets) {
  auto c = connected(1);
  // The mixin is a temporary that is gone once this statement ends. The action it returns has to
  // work without it, and more than once: it runs here for two transfers.
  auto action = on([&] { return CallStateMixin(context, nullptr).blindTransfer(c); });
  // The header keeps the name the call had when the button was built.
  on([&] { c->remoteInfo.user.displayName = "Later Name"; });
  // Running the action sends no transfer yet. It opens a target search, and the transfer goes out
  // after finish() hands the chosen target to that search.
  on([&] { action(); });
  auto header = on([] { return contacts::NrSearch::instance().pending()->header; });
  EXPECT_EQ(header, "Choose transfer target for 201");
  forgetSent();
  on([] {
    contacts::ChosenTarget target;
    // A bare number without a URI is completed to a full address: the call's own domain and the
    // TLS transport are added. The checks look for these parts and leave the rest of the string
    // open.
    target.number = "201";
    contacts::NrSearch::instance().finish(target).ignoreError();
  });
  advance(milliseconds(1));
  auto ops = callOps("transfer");
  ASSERT_EQ(ops.size(), 1u);
  std::string target = ops[0]["target"]["uriString"];
  EXPECT_NE(target.find("sip:201@pbx.example"), std::string::npos) << target;
  EXPECT_NE(target.find("transport=TLS"), std::string::npos) << target;

  forgetSent();
  on([&] { action(); });
  on([] {
    contacts::ChosenTarget target;
    // When the target brings a URI, that URI wins over the number. It arrives unchanged, with its
    // display name, its foreign domain and its udp transport, where a bare number would have got
    // TLS.
    target.number = "ignored";
    target.uri = pj::NamedUri::parse1("\"Desk\" <sip:305@other.example;transport=udp>");
    contacts::NrSearch::instance().finish(target).ignoreError();
  });
  advance(milliseconds(1));
  ops = callOps("transfer");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(pj::NamedUri::fromJson(ops[0]["target"]).toString(), "\"Desk\" <sip:305@other.example;transport=udp>");
}

// ------------------------------------------------------- information bar

TEST_F(CallViewsTest, InformationBarRows) {
  auto in = call(1, pj::PjInvState::incoming, Direction::incoming, "201");
  auto expandedFlips = std::make_shared<int>(0);
  auto bar = on([&] {
    return std::make_shared<ExpandableTopAreaModel>(context, [expandedFlips] { (*expandedFlips)++; }, true, in,
                                                    nullptr);
  });
  EXPECT_TRUE(on([&] { return bar->expanded(); }));
  EXPECT_EQ(on([&] { return bar->caller(); }), "201");
  using Rows = std::vector<InfoRow>;
  // A row is a label with a list of values, and the labels are compared to the letter, including
  // the two blanks at the end of "Call partner:  ".
  EXPECT_EQ(on([&] { return bar->rows(); }), (Rows{{"Call status:", {"Ringing"}}, {"Call partner:  ", {"201"}}}));

  // A group whose name equals the caller text shows no group.
  on([&] { in->group = pj::NamedUri::parse1("\"201\" <sip:grp@pbx.example>"); });
  EXPECT_FALSE(on([&] { return bar->incomingGroup(); }).has_value());
  on([&] { in->group = pj::NamedUri::parse1("\"Support\" <sip:grp@pbx.example>"); });
  EXPECT_EQ(on([&] { return bar->incomingGroup(); }), "Support");
  on([&] {
    // The user part "anonymous" decides here: the row shows the general text for an anonymous
    // number and not the display name "Anon". The ordinary address set further down shows its own
    // name.
    in->callData.setVia(pj::NamedUri::parse1("\"Anon\" <sip:anonymous@pbx.example>"));
    in->exchange = pj::NamedUri::parse1("\"Line 1\" <sip:line1@pbx.example>");
  });
  // The optional rows follow the two fixed ones in a set order: redirection, group, exchange. A
  // row appears when its value is there, so the index of a later row depends on the earlier ones.
  EXPECT_EQ(on([&] { return bar->rows(); }),
            (Rows{{"Call status:", {"Ringing"}},
                  {"Call partner:  ", {"201"}},
                  {"Redirected via:  ", {"Anonymous phone number"}},
                  {"Group:  ", {"Support"}},
                  {"Exchange:  ", {"Line 1"}}}));
  on([&] { in->callData.setVia(pj::NamedUri::parse1("\"Reception\" <sip:290@pbx.example>")); });
  EXPECT_EQ(on([&] { return bar->rows()[2]; }), (InfoRow{"Redirected via:  ", {"Reception"}}))
      << "no contact: the via's own name";

  // Outgoing calls never show their group.
  auto out = call(2, pj::PjInvState::calling, Direction::outgoing, "202");
  on([&] {
    out->group = pj::NamedUri::parse1("\"Sales\" <sip:sales@pbx.example>");
    bar->update(nullptr, false, out, nullptr);
  });
  EXPECT_FALSE(on([&] { return bar->expanded(); })) << "the start value changed";
  EXPECT_FALSE(on([&] { return bar->incomingGroup(); }).has_value());
  // The group is set on this call as well, yet just the status and the partner row are left.
  EXPECT_EQ(on([&] { return bar->rows().size(); }), 2u);

  // The user's choice stays until the start value changes.
  on([&] { bar->pressExpand(); });
  EXPECT_TRUE(on([&] { return bar->expanded(); }));
  EXPECT_EQ(*expandedFlips, 0) << "the old collapse callback was replaced by none";
  on([&] { bar->update(nullptr, false, out, nullptr); });
  EXPECT_TRUE(on([&] { return bar->expanded(); }));
  // The start value goes from false to true while the user has already opened the bar, so both
  // agree on open.
  on([&] { bar->update(nullptr, true, out, nullptr); });
  EXPECT_TRUE(on([&] { return bar->expanded(); }));
  on([&] { bar->pressExpand(); });
  EXPECT_FALSE(on([&] { return bar->expanded(); }));

  // A conference.
  auto c2 = connected(3);
  // A second call turns the bar into a conference: a fixed caller text, the plural label and both
  // numbers in one row. The status is that of the first call, still ringing although c2 is
  // connected, and the via, group and exchange still set on that call are left out.
  on([&] { bar->update([expandedFlips] { (*expandedFlips)++; }, true, in, c2); });
  EXPECT_EQ(on([&] { return bar->caller(); }), "Conference");
  EXPECT_EQ(on([&] { return bar->rows(); }),
            (Rows{{"Call status:", {"Ringing"}}, {"Call partners:  ", {"201", "203"}}}));
  // The last press folded the bar and the start value has stayed true since, so this press opens
  // it. The callback runs for it all the same.
  on([&] { bar->pressExpand(); });
  EXPECT_EQ(*expandedFlips, 1);

  // Anonymous, and no call at all.
  on([&] {
    in->remoteInfo.anonymous = true;
    bar->update(nullptr, true, in, nullptr);
  });
  EXPECT_EQ(on([&] { return bar->caller(); }), "Anonymous call");
  // The anonymous flag replaces the number in the partner row too, not just in the caller text, so
  // "201" must not show through there.
  EXPECT_EQ(on([&] { return bar->rows()[1]; }), (InfoRow{"Call partner:  ", {"Anonymous call"}}));
  // Without a call not even the status row is left.
  on([&] { bar->update(nullptr, true, nullptr, nullptr); });
  EXPECT_EQ(on([&] { return bar->caller(); }), "Unknown");
  EXPECT_TRUE(on([&] { return bar->rows(); }).empty());
  on([&] { bar.reset(); });
}

// ------------------------------------------------------------------ panel

namespace {

// Keeps the order of the row, so a comparison checks the place of each button and a failure prints
// readable names.
std::vector<std::string> names(const std::vector<ActionButtonSpec>& row) {
  std::vector<std::string> out;
  for (const auto& b : row) out.push_back(actionButtonName(b.button));
  return out;
}

// The result points into rows: it is good until rows is assigned again, so each caller fetches the
// rows first and then looks up its button. A missing button throws with its name, which fails the
// test at once instead of returning a spec that doesn't belong to it.
const IconButtonSpec& find(const std::array<std::vector<ActionButtonSpec>, 2>& rows, ActionButton which) {
  for (const auto& row : rows) {
    for (const auto& b : row) {
      if (b.button == which) return b.spec;
    }
  }
  throw std::runtime_error("no button " + actionButtonName(which));
}

using Names = std::vector<std::string>;

}  // namespace

// The layout depends on the main call's state, on how many other calls there are and on whether a
// second call is in conference. Each section changes one of these and fetches the rows anew, since
// a row list is a snapshot.
TEST_F(CallViewsTest, PanelPlacements) {
  auto main = call(1, pj::PjInvState::incoming);
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  auto rows = on([&] { return panel->rows(); });
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "blind_transfer", "new_call", "answer"}));
  EXPECT_EQ(names(rows[1]), (Names{"mute", "start_conference", "connect_with", "dtmf"}));
  EXPECT_EQ(find(rows, ActionButton::hangup).tooltip, "Reject");
  EXPECT_TRUE(find(rows, ActionButton::mute).disabled);
  EXPECT_TRUE(find(rows, ActionButton::dtmf).disabled);
  // The first pair of brackets gets the action, the second runs it. On a disabled button the
  // action would be empty, so this form is kept for enabled ones.
  on([&] { find(rows, ActionButton::answer).pressAction()(); });
  EXPECT_EQ(on([&] { return recording.ops; }), (Names{"answer 1"}));

  state(1, pj::PjInvState::confirmed);
  rows = on([&] { return panel->rows(); });
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "blind_transfer", "new_call", "hold"}));
  EXPECT_EQ(find(rows, ActionButton::hangup).tooltip, "Terminate");
  EXPECT_FALSE(find(rows, ActionButton::dtmf).disabled);

  hold(main);
  rows = on([&] { return panel->rows(); });
  EXPECT_TRUE(find(rows, ActionButton::hangup).disabled) << "held: no hang-up";
  EXPECT_EQ(find(rows, ActionButton::hold).tooltip, "Reconnect");
  EXPECT_EQ(find(rows, ActionButton::hold).color, material::green);
  // Resumed, so that the next section differs from the plain connected layout by the other call
  // alone.
  hold(main, false);

  // One other call.
  auto other = connected(2);
  hold(other);
  rows = on([&] { return panel->rows(); });
  // With exactly one other call there is a clear partner, so connect_with moves up to the first
  // row and new_call takes its place in the second.
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "blind_transfer", "connect_with", "hold"}));
  EXPECT_EQ(names(rows[1]), (Names{"mute", "start_conference", "new_call", "dtmf"}));
  EXPECT_EQ(find(rows, ActionButton::connectWith).tooltip, "Connect with 201");
  forgetSent();
  on([&] { find(rows, ActionButton::connectWith).pressAction()(); });
  auto transfers = callOps("transfer");
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0]["method"], "transferReplaces");
  // The target is the id of the other call, a number, unlike the blind transfer, whose target is
  // an address.
  EXPECT_EQ(transfers[0]["target"], 2);
  // With a single candidate the button acts at once and no menu is needed. The entry names the
  // main call first, then the partner.
  on([&] { find(rows, ActionButton::startConference).pressAction()(); });
  EXPECT_EQ(on([&] { return recording.ops.back(); }), "setNewMain 1 2");

  // Two others, connected and held: menus of both names.
  auto third = connected(3);
  rows = on([&] { return panel->rows(); });
  // Two candidates leave no clear partner, so connect_with returns to the second row and both
  // buttons offer a menu instead of a press action. The held call 2 and the active call 3 both
  // count as candidates.
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "blind_transfer", "new_call", "hold"}));
  EXPECT_EQ(names(rows[1]), (Names{"mute", "start_conference", "connect_with", "dtmf"}));
  for (auto which : {ActionButton::startConference, ActionButton::connectWith}) {
    const auto& spec = find(rows, which);
    ASSERT_TRUE(spec.getMenuItems) << actionButtonName(which);
    Names labels;
    for (const auto& item : on([&] { return spec.getMenuItems(); })) labels.push_back(item.label);
    EXPECT_EQ(labels, (Names{"202", "203"})) << actionButtonName(which);
  }
  on([&] { chooseMenuItem(find(rows, ActionButton::startConference).getMenuItems, "203"); });
  EXPECT_EQ(on([&] { return recording.ops.back(); }), "setNewMain 1 3");

  // In conference.
  on([&] { panel->update(main, third); });
  rows = on([&] { return panel->rows(); });
  // In conference dissolve_conference takes the place of the blind transfer, which moves to the
  // slot of start_conference. It stays visible there but disabled, as does connect_with.
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "dissolve_conference", "new_call", "hold"}));
  EXPECT_EQ(names(rows[1]), (Names{"mute", "blind_transfer", "connect_with", "dtmf"}));
  EXPECT_TRUE(find(rows, ActionButton::blindTransfer).disabled);
  EXPECT_TRUE(find(rows, ActionButton::connectWith).disabled);
  on([&] { panel.reset(); });
}

TEST_F(CallViewsTest, PanelDoorContact) {
  auto main = connected(1);
  on([&] { main->remoteInfo.contact = std::make_shared<TestContact>(doorContact("1#")); });
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  auto rows = on([&] { return panel->rows(); });
  // A door contact gives the first row to the two door buttons. The blind transfer and the
  // conference have no place in this layout, and new_call moves to the second row.
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "open_door", "door_light", "hold"}));
  EXPECT_EQ(names(rows[1]), (Names{"mute", "new_call", "connect_with", "dtmf"}));
  // The panel isn't told about this call; the next rows() takes it into account by itself.
  connected(2);
  rows = on([&] { return panel->rows(); });
  EXPECT_EQ(names(rows[0]), (Names{"hangup", "blind_transfer", "connect_with", "hold"})) << "another call wins";
  on([&] { panel.reset(); });
}

TEST_F(CallViewsTest, HoldMovesTheMainCall) {
  auto main = connected(1);
  connected(2);
  // The main call is entered here because the move to another call is about replacing it.
  on([&] { recording.mainCall = main; });
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  on([&] { panel->toggleHold(); });
  // The order matters: the call is put on hold first, and then the other call, 2, becomes the main
  // one. The "-" stands for no second call.
  EXPECT_EQ(on([&] { return recording.ops; }), (Names{"toggleHold", "setNewMain 2 -"}));
  // Resuming moves nothing.
  on([&] {
    // Cleared before the second press, so the list holds what the resume alone causes.
    recording.ops.clear();
    panel->toggleHold();
  });
  EXPECT_EQ(on([&] { return recording.ops; }), (Names{"toggleHold"}));
  on([&] { panel.reset(); });
}

// The levels from bottom to top are oneRow, twoRows and dtmf. A positive distance is a drag
// downwards, to a lower level. 40 down is too short to count, 60 up is enough, and even 200 down
// from the pad stops at two rows instead of going on to one.
TEST_F(CallViewsTest, PanelDragsAndLevels) {
  auto main = connected(1);
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  auto drag = [&](double total, double step) {
    on([&] {
      // Feeds the drag in small moves, as a pointer would: 40 by 10 makes four updates, -60 by -20
      // makes three. The sign of step gives the direction and total just the length, so both
      // should carry the same sign.
      for (double moved = 0; std::abs(moved) < std::abs(total); moved += step) panel->dragUpdate(step);
      // Ends the gesture, which allows the next drag to change the level again.
      panel->dragEnd();
    });
    return on([&] { return panel->level(); });
  };
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::twoRows) << "both rows at first";
  EXPECT_EQ(drag(40, 10), BtmExpansion::twoRows) << "40 down changes nothing";
  EXPECT_EQ(drag(120, 10), BtmExpansion::oneRow) << "one level per drag";
  EXPECT_EQ(drag(-120, -10), BtmExpansion::twoRows) << "one level per drag";
  EXPECT_EQ(drag(-60, -20), BtmExpansion::dtmf);
  EXPECT_EQ(drag(200, 25), BtmExpansion::twoRows);
  on([&] { panel->toggleDtmfInput(); });
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::dtmf);
  on([&] { panel->closeDtmf(); });
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::twoRows);
  // Opens the pad once more, so that the hold below has a level to fall back from.
  on([&] { panel->toggleDtmfInput(); });
  // The main call leaves the connected state: back to two rows, no way up.
  hold(main);
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::twoRows);
  EXPECT_EQ(drag(-60, -20), BtmExpansion::twoRows);
  // The toggle is refused as well while the call is held, not just the drag.
  on([&] { panel->toggleDtmfInput(); });
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::twoRows);
  on([&] { panel.reset(); });
}

// The heights build on each other: with 16, 80 and 90 one row is 16 + 80 = 96 and two rows are 96
// + 90 = 186, while the pad's 300 is taken as it is. afterLayout() returns whether anything
// changed, so measuring the starting values again gives false.
TEST_F(CallViewsTest, SharedHeightsAfterLayout) {
  auto main = connected(1);
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  auto& heights = CallActionButtonsModel::btmHeights();
  EXPECT_FALSE(on([&] { return panel->afterLayout(16, 77, 87, 357); })) << "as initially";
  EXPECT_TRUE(on([&] { return panel->afterLayout(16, 80, 90, 300); }));
  EXPECT_EQ(CallActionButtonsModel::singleActionBtnLineSize(), 96);
  EXPECT_EQ(heights[BtmExpansion::oneRow], 96);
  EXPECT_EQ(heights[BtmExpansion::twoRows], 186);
  EXPECT_EQ(heights[BtmExpansion::dtmf], 300);
  // The heights are static and outlive this panel. Putting the starting values back keeps this
  // test from changing what other tests find.
  on([&] { panel->afterLayout(16, 77, 87, 357); });
  on([&] { panel.reset(); });
}

// Each change carries the whole text of the pad, and what goes out is the part that is new. "1",
// "12" and "123" come 40 ms apart, too close for the pause to end, so they leave together as
// "123"; "1234" after a longer wait sends "4" alone.
TEST_F(CallViewsTest, DtmfDigitsGoOutAfterAPause) {
  auto main = connected(1);
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  forgetSent();
  EXPECT_FALSE(on([&] { return panel->onDtmfChanged("\b"); })) << "the pad is append-only";
  for (const char* text : {"1", "12", "123"}) {
    EXPECT_TRUE(on([&] { return panel->onDtmfChanged(text); }));
    advance(milliseconds(40));
  }
  advance(milliseconds(100));
  advance(milliseconds(200));
  on([&] { panel->onDtmfChanged("1234"); });
  advance(milliseconds(150));
  EXPECT_FALSE(on([&] { return panel->onDtmfChanged("1234+"); })) << "a '+' sends nothing";
  advance(milliseconds(150));
  // A digit typed 50 ms before the panel goes is still sent.
  on([&] { panel->onDtmfChanged("12345"); });
  // Shorter than the pause, so the 5 is still waiting when the panel is released.
  advance(milliseconds(50));
  on([&] { panel.reset(); });
  advance(milliseconds(100));
  std::vector<std::string> digits;
  for (const auto& op : callOps("dtmf")) digits.push_back(op["digits"]);
  EXPECT_EQ(digits, (Names{"123", "4", "5"}));
}

TEST_F(CallViewsTest, DtmfPadIsAppendOnlyAndZeroRepeats) {
  auto main = connected(1);
  auto panel = on([&] { return std::make_shared<CallActionButtonsModel>(context, main, nullptr); });
  // The options tie the pad to the panel: typed text goes to the panel's digit sending, and Enter
  // and Escape change the panel's level.
  auto pad = on([&] { return std::make_shared<DialpadModel>(context, panel->dtmfPadOptions()); });
  EXPECT_FALSE(on([&] { return pad->editable(); })) << "no backspace";
  EXPECT_FALSE(on([&] { return pad->groupLine().has_value(); })) << "no OK button";
  forgetSent();
  on([&] { pad->pressKey('0'); });
  // On a pad that allows it, a long press on 0 could stand for a "+". Here the held key has to go
  // on adding digits, so at least two must be there after 750 ms.
  advance(milliseconds(750));
  on([&] { pad->release(); });
  advance(milliseconds(200));
  std::string text = on([&] { return pad->text(); });
  EXPECT_EQ(text.find('+'), std::string::npos) << text;
  EXPECT_GE(text.size(), 2u) << "held 0 repeats";
  std::string digits;
  // How many digits share one message depends on the timing, so the messages are joined before
  // they are compared with the text.
  for (const auto& op : callOps("dtmf")) digits += op["digits"].get<std::string>();
  EXPECT_EQ(digits, text) << "each digit once";
  on([&] { pad->pressKey('1'); pad->release(); });
  advance(milliseconds(150));
  EXPECT_EQ(callOps("dtmf").back()["digits"], "1");
  // Enter and Escape return to two rows.
  on([&] { panel->toggleDtmfInput(); });
  on([&] { pad->dial(); });
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::twoRows);
  // Enter has closed the pad, so it is opened again to give Escape something to close.
  on([&] { panel->toggleDtmfInput(); });
  on([&] { pad->escape(); });
  EXPECT_EQ(on([&] { return panel->level(); }), BtmExpansion::twoRows);
  on([&] {
    // The pad goes first, since its options lead into the panel.
    pad.reset();
    panel.reset();
  });
}
