// The registration circle's model on a worker with the virtual clock: call
// control as the features see it (mode and last status set by the test), a
// real connectivity manager over a scripted platform source.
#include <gtest/gtest.h>

#include "config/live_config.h"
#include "connectivity/connectivity_manager.h"
#include "l10n/s.h"
#include "recording_context.h"
#include "scripted_connectivity.h"
#include "test_call_control.h"
#include "ui/elements/account_register_circle.h"
#include "virtual_clock_scope.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using Mode = pj::Mode;
using Options = AccountRegisterCircleModel::Options;

// Feeds the circle model modes, statuses and network changes on a worker thread and checks the
// colour, text, tooltip and next action it works out. A test builds the circle with make(), pushes
// a mode through setMode(), then calls look(), which recomputes the state and copies it out for
// comparison on the test thread. look() has to come before press(), because a press runs the
// action worked out last. LiveConfig is shared by the whole process, so SetUp turns the identity
// switch back on.
class CircleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runOn(*w, [this] {
      S::load("en_US");
      installCallControl(&control);
      auto source = std::make_unique<ScriptedConnectivity>();
      // The source is about to be moved into the manager; this raw pointer lets tests report
      // network changes and is valid only while the manager lives.
      platform = source.get();
      connectivity = std::make_unique<ConnectivityManager>(
          std::move(source), [](bool, bool, bool) { return false; }, [this] { return control.mode().value_or(Mode::idle); });
      control.connectivity = connectivity.get();
      // Starts with a wired network; an empty list, as later tests send it, means that the network
      // is gone.
      platform->listener({ConnectivityKind::ethernet});
      LiveConfig::instance().setEnableIdentity(true);
    });
  }
  void TearDown() override {
    runOn(*w, [this] {
      // Done on the worker, since the members would otherwise be destroyed on the test thread. The
      // circle goes before the manager and the call control it works with.
      circle.reset();
      connectivity.reset();
      installCallControl(nullptr);
    });
  }
  void make(Options options) {
    runOn(*w, [this, options] { circle = std::make_unique<AccountRegisterCircleModel>(context, options); });
  }
  // The first empty task waits for what is already queued, the second for what those tasks queued
  // in turn. A longer chain of posts would need more rounds.
  void settle() {
    runOn(*w, [] {});
    runOn(*w, [] {});
  }
  void setMode(std::optional<Mode> mode, std::optional<SipStatus> status = std::nullopt) {
    runOn(*w, [this, mode, status] {
      // The status is set before the mode, so whoever hears of the mode change reads the matching
      // status. Leaving the argument out clears an earlier status.
      control.status = status;
      control.setMode(mode);
    });
    settle();
  }
  struct Seen {
    uint32_t color;
    std::string text;
    std::string tooltip;
    NextAction action;
  };
  Seen look() {
    return runOn(*w, [this] {
      // The getters return what determineState() left behind, so reading them without this call
      // would show the previous state.
      circle->determineState();
      return Seen{circle->color().argb, circle->shownText(), circle->tooltip(), circle->nextAction()};
    });
  }
  uint32_t secondary() {
    return runOn(*w, [] { return Calors::current().scheme().secondary.argb; });
  }

  VirtualClockScope time;
  ScopedWorker w{"main"};
  RecordingContext context;
  TestCallControl control;
  ScriptedConnectivity* platform = nullptr;
  std::unique_ptr<ConnectivityManager> connectivity;
  std::unique_ptr<AccountRegisterCircleModel> circle;
};

TEST_F(CircleTest, StatesAsTable) {
  struct Case {
    const char* name;
    std::optional<Mode> mode;
    std::optional<SipStatus> status;
    bool enableIdentity;
    Options options;
    std::optional<uint32_t> color;  // none: the theme's secondary colour
    // Only the row without a mode expects 0.5, a dimmed circle; a known mode is drawn opaque.
    double alpha;
    std::string text;
    std::string tooltip;
    NextAction action;
  };
  // topBar and passive differ only in the second flag: with it the tooltip offers the action
  // ("Registered -> Switch off") and a press acts. form differs from topBar in the other two: the
  // state moves from the tooltip into the text beside the circle.
  const Options topBar{true, true, false};
  const Options form{false, true, true};
  const Options passive{true, false, false};
  // A failure shows the status reason as text even in the top bar: 403 gives "Forbidden". A 200
  // gives no text, as "OK" explains no failure, and without a status the label falls back to
  // "Registering". Unregistering and destroying share that label and the amber colour.
  const Case cases[] = {
      {"no mode yet", std::nullopt, {}, true, form, std::nullopt, 0.5, "", "", NextAction::none},
      {"switched off", Mode::idle, {}, false, topBar, std::nullopt, 1, "", "Inactive -> Switch on", NextAction::enable},
      {"idle but enabled", Mode::idle, {}, true, topBar, std::nullopt, 1, "", "Inactive", NextAction::none},
      {"destroyed, form", Mode::destroyed, {}, false, form, std::nullopt, 1, "Inactive", "Switch on", NextAction::enable},
      {"registering", Mode::registering, {}, true, form, 0xFFF9A825, 1, "Registering", "", NextAction::none},
      {"unregistering", Mode::unregistering, {}, true, topBar, 0xFFF9A825, 1, "", "Registering", NextAction::none},
      {"destroying", Mode::destroying, {}, true, topBar, 0xFFF9A825, 1, "", "Registering", NextAction::none},
      {"registered", Mode::registered, SipStatus(200, "OK"), true, topBar, 0xFF4CAF50, 1, "",
       "Registered -> Switch off", NextAction::disable},
      {"registered, form", Mode::registered, {}, true, form, 0xFF4CAF50, 1, "Registered", "Switch off",
       NextAction::disable},
      {"registered, passive", Mode::registered, {}, true, passive, 0xFF4CAF50, 1, "", "Registered",
       NextAction::disable},
      {"failure with reason", Mode::failure, SipStatus(403, "Forbidden"), true, topBar, 0xFFF44336, 1, "Forbidden",
       "Re-register", NextAction::reregister},
      {"failure with OK", Mode::failure, SipStatus(200, "OK"), true, topBar, 0xFFF44336, 1, "", "Re-register",
       NextAction::reregister},
      {"failure without status, form", Mode::failure, {}, true, form, 0xFFF44336, 1, "Registering", "Re-register",
       NextAction::reregister},
      {"failure without status, top bar", Mode::failure, {}, true, topBar, 0xFFF44336, 1, "",
       "Registering -> Re-register", NextAction::reregister},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The config and the call control carry over from row to row, so each row sets the switch, the
    // mode and the status afresh.
    runOn(*w, [&] { LiveConfig::instance().setEnableIdentity(c.enableIdentity); });
    make(c.options);
    setMode(c.mode, c.status);
    Seen seen = look();
    Color expected{c.color.value_or(secondary())};
    expected = expected.withAlpha(c.alpha);
    EXPECT_EQ(seen.color, expected.argb);
    EXPECT_EQ(seen.text, c.text);
    EXPECT_EQ(seen.tooltip, c.tooltip);
    EXPECT_EQ(seen.action, c.action);
  }
}

// The steps build on each other: the press while registered turns the identity off, and only
// because it is off does the idle circle then offer to enable it.
TEST_F(CircleTest, ClickActions) {
  make({false, true, true});
  setMode(Mode::failure, SipStatus(408, "Request Timeout"));
  look();
  runOn(*w, [this] { circle->press(); });
  EXPECT_EQ(control.reRegisters, 1);

  setMode(Mode::registered);
  look();
  runOn(*w, [this] { circle->press(); });
  EXPECT_FALSE(runOn(*w, [] { return LiveConfig::instance().enableIdentity(); }));

  setMode(Mode::idle);
  EXPECT_EQ(look().action, NextAction::enable);
  runOn(*w, [this] { circle->press(); });
  EXPECT_TRUE(runOn(*w, [] { return LiveConfig::instance().enableIdentity(); }));
}

// Covers a circle whose drawn action is out of date: it was drawn with the identity off, which is
// then turned on elsewhere. Setting true again would change nothing, so the press switches off
// first and on again later.
TEST_F(CircleTest, EnableWhileAlreadyOnSwitchesOffAndOnAgainAfter100Ms) {
  make({false, true, true});
  runOn(*w, [] { LiveConfig::instance().setEnableIdentity(false); });
  setMode(Mode::idle);
  EXPECT_EQ(look().action, NextAction::enable);
  // Shared with the callback, so the vector lives as long as the registration; its address also
  // serves as the key for deregistering.
  auto changes = std::make_shared<std::vector<bool>>();
  runOn(*w, [] { LiveConfig::instance().setEnableIdentity(true); });
  // Lets the test's own change to true pass before the listener is added, so that only changes
  // made by the press are recorded.
  settle();
  runOn(*w, [changes] {
    LiveConfig::instance().registerVoidFor(
        {changes.get()}, [changes] { changes->push_back(LiveConfig::instance().enableIdentity()); },
        {int(LiveCfgChange::enableIdentity)});
  });
  settle();
  runOn(*w, [this] { circle->press(); });  // the action drawn last: enable
  settle();
  EXPECT_FALSE(runOn(*w, [] { return LiveConfig::instance().enableIdentity(); }));
  // At 99 ms the setting must still be off; the next millisecond completes the 100 ms and turns it
  // on.
  time.clock->advance(99ms);
  settle();
  EXPECT_FALSE(runOn(*w, [] { return LiveConfig::instance().enableIdentity(); }));
  time.clock->advance(1ms);
  settle();
  EXPECT_TRUE(runOn(*w, [] { return LiveConfig::instance().enableIdentity(); }));
  runOn(*w, [changes] { LiveConfig::instance().deregister({changes.get()}); });
  EXPECT_EQ(*changes, (std::vector<bool>{false, true}));
}

// The next action is still worked out for a passive circle, as the table shows with disable; it is
// the press that must ignore it, both for re-registering and for switching off.
TEST_F(CircleTest, PassiveCirclePressDoesNothing) {
  make({true, false, false});
  setMode(Mode::failure, SipStatus(500, "x"));
  look();
  runOn(*w, [this] { circle->press(); });
  setMode(Mode::registered);
  look();
  runOn(*w, [this] { circle->press(); });
  EXPECT_EQ(control.reRegisters, 0);
  EXPECT_TRUE(runOn(*w, [] { return LiveConfig::instance().enableIdentity(); }));
}

TEST_F(CircleTest, RedrawsOnRegistrationEnableAndNetwork) {
  make({true, true, false});
  auto redraws = std::make_shared<int>(0);
  runOn(*w, [this, redraws] { circle->registerVoid({redraws.get()}, [redraws] { (*redraws)++; }); });
  setMode(Mode::registering);
  EXPECT_EQ(*redraws, 1);
  runOn(*w, [] { LiveConfig::instance().setEnableIdentity(false); });
  settle();
  EXPECT_EQ(*redraws, 2);
  // Losing the network must redraw by itself, without a change of mode or setting.
  runOn(*w, [this] { platform->listener({}); });
  settle();
  EXPECT_EQ(*redraws, 3);
  runOn(*w, [this] { context.isMounted = false; });
  setMode(Mode::registered);
  EXPECT_EQ(*redraws, 3) << "a circle no longer shown does not redraw";
  runOn(*w, [this, redraws] { circle->deregister({redraws.get()}); });
}

// The "No network" mark outranks the mode and is cleared in two ways: the network returns, or the
// mode passes through registering to registered. Registered followed by registered is no new
// registration and keeps it.
TEST_F(CircleTest, NoNetworkStaysWhileRegisteredUntilNetworkReturnsOrNewRegistration) {
  make({true, true, false});
  setMode(Mode::registered);
  EXPECT_EQ(look().action, NextAction::disable);

  runOn(*w, [this] { platform->listener({}); });  // the network is gone
  settle();
  // Working out the state must not use up the mark, so repeated draws give the same answer.
  for (int i = 0; i < 3; i++) {  // not only at the first draw
    Seen seen = look();
    EXPECT_EQ(seen.text, "No network");
    EXPECT_EQ(seen.color, 0xFFF44336u);
    EXPECT_EQ(seen.action, NextAction::none);
  }
  setMode(Mode::registered);  // a refresh of the same registration
  EXPECT_EQ(look().text, "No network");
  setMode(Mode::registering);
  EXPECT_EQ(look().text, "No network");
  // Cleared although the platform still reports no network: a completed registration counts as
  // proof of a connection.
  setMode(Mode::registered);  // registered anew
  EXPECT_EQ(look().text, "");
  EXPECT_EQ(look().action, NextAction::disable);

  // Goes online first, so that the empty list after it is a new loss and sets the mark again.
  runOn(*w, [this] { platform->listener({ConnectivityKind::ethernet}); });
  runOn(*w, [this] { platform->listener({}); });
  settle();
  EXPECT_EQ(look().text, "No network");
  runOn(*w, [this] { platform->listener({ConnectivityKind::wifi}); });  // the network returns: cleared
  settle();
  EXPECT_EQ(look().text, "");
  // Runs out the manager's delay for changes, so a late report of the short loss would show up
  // here if it brought the mark back.
  time.clock->advance(ConnectivityManager::kChangeDelay);
  settle();
  EXPECT_EQ(look().text, "");
}

}  // namespace
