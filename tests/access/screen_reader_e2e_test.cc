// What a screen reader reads of the whole application (tests/support/e2e):
// its accessibility tree over AT-SPI, read by softphone_atspi_tree in a
// process of its own while the program runs. Reading it never makes the
// toolkit complain (a CRITICAL fails the test), during a call too, and the
// controls a user meets have their names, roles and states: dimmed call
// actions are insensitive, the log, the IP-version drop-down, the three
// forwarding destinations and the call-log cards have names of their own,
// and the exit dialog is a dialog named by its question.
//
// The tests share one application and run in order.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <atk/atk.h>
#include <gtk/gtk.h>
#include <gtkmm/entry.h>
#include <gtkmm/expander.h>
#include <gtkmm/window.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "accessible_tree.h"
#include "app/exit_dialog.h"
#include "app_calls.h"
#include "app_e2e.h"
#include "command_output.h"
#include "l10n/s.h"
#include "shown_icons.h"
#include "sipp_scenarios.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
using e2e_calls::callIn;
using e2e_calls::calls;
using e2e_calls::expectIdle;

constexpr const char* kContactUuid = "11111111-aaaa-bbbb-cccc-000000000091";

AppE2eOptions withItsWindow() {
  AppE2eOptions options;
  options.windowManager = true;  // the window's close request asks as in the program
  // A local contact, whose card the contacts page shows.
  return options.withLocalContact(kContactUuid, "Hanna Berg", "+49 531 1234");
}

// The tree as a reader that comes now reads it; the loop keeps serving the
// reader's calls meanwhile.
std::vector<AccessibleNode> readTree(UiHarness& ui) {
  auto output = std::async(std::launch::async, [] { return commandOutput(atspiTreeCommand(::getpid())); });
  ui.waitFor([&] { return output.wait_for(0ms) == std::future_status::ready; }, 60s);
  return output.wait_for(0ms) == std::future_status::ready ? parseAccessibleTree(output.get())
                                                           : std::vector<AccessibleNode>{};
}

std::string describe(const AccessibleNode* node) {
  if (!node) return "(not showing)";
  std::string states;
  for (const auto& state : node->states) states += state + " ";
  return node->role + " \"" + node->name + "\" [" + states + "]";
}

// Showing controls that a user operates (they take the focus and offer an
// action) but that say nothing.
std::vector<std::string> focusableWithoutName(const std::vector<AccessibleNode>& tree) {
  std::vector<std::string> found;
  for (const auto& node : tree) {
    if (node.has("showing") && node.has("focusable") && !node.actions.empty() && node.name.empty()) {
      found.push_back(node.id + " " + node.role);
    }
  }
  return found;
}

// A screen reader running beside the program: it listens to its events
// (the program tells every change of its tree) until it goes.
struct ScreenReader {
  explicit ScreenReader(const std::filesystem::path& log)
      : process({SOFTPHONE_ATSPI_TREE, "--listen", "200"}, log) {}
  PeerProcess process;
};

// Objects of the program's own tree (in this process, as the toolkit's
// bridge walks it) whose state set cannot be had: "<type> <id>".
std::vector<std::string> objectsWithoutStateSet() {
  std::vector<std::string> found;
  std::function<void(AtkObject*, int)> walk = [&](AtkObject* object, int depth) {
    AtkStateSet* set = atk_object_ref_state_set(object);
    if (!ATK_IS_STATE_SET(set)) {
      const char* id = atk_object_get_accessible_id(object);
      found.push_back(std::string(G_OBJECT_TYPE_NAME(object)) + " " + (id ? id : ""));
    } else {
      g_object_unref(set);
    }
    if (depth > 80) return;
    const int n = atk_object_get_n_accessible_children(object);
    for (int i = 0; i < n; ++i) {
      AtkObject* child = atk_object_ref_accessible_child(object, i);
      if (!child) continue;
      walk(child, depth + 1);
      g_object_unref(child);
    }
  };
  walk(atk_get_root(), 0);
  return found;
}

// Showing objects that a reader reads by an icon font's ligature
// ("phone_in_talk") instead of words.
std::vector<std::string> namedByLigature(const std::vector<AccessibleNode>& tree) {
  static const std::regex ligature("[a-z0-9]+(_[a-z0-9]+)+");
  std::vector<std::string> found;
  for (const auto& node : tree) {
    if (node.has("showing") && std::regex_match(node.name, ligature)) found.push_back(node.id + " \"" + node.name + "\"");
  }
  return found;
}

// Showing objects whose accessible id starts with one of `prefixes`.
std::vector<std::string> showingIn(const std::vector<AccessibleNode>& tree, const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  for (const auto& node : tree) {
    for (const auto& prefix : prefixes) {
      if (node.has("showing") && node.id.rfind(prefix, 0) == 0) found.push_back(node.id);
    }
  }
  return found;
}

// Reads the tree as a reader does and checks what any call screen must
// give: the tree, one hang-up button, no control without a name, nothing
// read as an icon's ligature, and nothing showing that the action panel's
// edge hides (the closed keypad; the rows above the open one).
std::vector<AccessibleNode> readCallScreen(UiHarness& ui, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(joinedNames(objectsWithoutStateSet()), "");
  auto tree = readTree(ui);
  EXPECT_GT(tree.size(), 50u) << "the reader found the program";
  EXPECT_EQ(joinedNames(namedByLigature(tree)), "");
  EXPECT_EQ(joinedNames(missingIcons()), "");
  EXPECT_EQ(showingIn(tree, {"callactions.hangup", "callactions.pad_hangup"}).size(), 1u)
      << "hang-up buttons: " << joinedNames(showingIn(tree, {"callactions.hangup", "callactions.pad_hangup"}));
  const bool padOpen = when.find("keypad open") != std::string::npos;
  const std::vector<std::string> hidden =
      padOpen ? std::vector<std::string>{"callactions.handle", "callactions.hangup", "callactions.mute",
                                         "callactions.dtmf"}
              : std::vector<std::string>{"dtmfpad.", "callactions.pad_hangup"};
  EXPECT_EQ(joinedNames(showingIn(tree, hidden)), "") << "showing beyond the panel's edge";
  // With the keypad open its own hang-up button stands for the first row's.
  const AccessibleNode* hangup = showingWithId(tree, "callactions.hangup");
  if (!hangup) hangup = showingWithId(tree, "callactions.pad_hangup");
  EXPECT_NE(hangup, nullptr);
  if (hangup) {
    EXPECT_EQ(hangup->role, "push button");
    EXPECT_FALSE(hangup->name.empty());
    // A held call is not hung up on (reconnected first): then dimmed, and said so.
    const bool held = when.find("held") != std::string::npos;
    EXPECT_EQ(hangup->has("sensitive") && hangup->has("enabled"), !held) << describe(hangup);
  }
  EXPECT_EQ(joinedNames(focusableWithoutName(tree)), "");
  return tree;
}

TEST(ScreenReaderE2e, DuringACallTheTreeReadsCleanlyAndDimmedActionsAreInsensitive) {
  APP_E2E_WITH(app, withItsWindow());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  ScreenReader reader(app.work() / "reader.log");
  app.settle(1s);
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy);

  // Bob calls: it rings, and is answered.
  auto bobsPhone = startSipp(app.work(), "bob", stayingCaller(app.username(), proxy, rtp.port(), "Bob", "bob"),
                             freePort(), proxyAddress);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  auto bob = callIn(pj::CallState::incoming);
  ASSERT_TRUE(ui.waitFor([&] { return app.showsScreen(Screen::calls) && ui.findShown("callactions.answer"); }, 5s));
  app.settle(500ms);
  readCallScreen(ui, "ringing");
  ui.click("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return bob->state() == pj::CallState::connected; }, 15s)) << "sipp gets the 200";
  app.settle(1s);

  // Read twice, as a reader reads again on every change.
  for (int read = 0; read < 2; ++read) {
    const auto tree = readCallScreen(ui, "connected, read " + std::to_string(read));
    // The call's state icon says the state in words.
    const AccessibleNode* state = showingWithId(tree, "callinfo.state_phone_in_talk");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->name, S::current().callStateConnected());
    // One call: nothing to start a conference with or connect to. They are
    // drawn dimmed, and say so.
    for (const char* dimmed : {"callactions.start_conference", "callactions.connect_with"}) {
      const AccessibleNode* node = showingWithId(tree, dimmed);
      ASSERT_NE(node, nullptr) << dimmed;
      EXPECT_FALSE(node->name.empty()) << dimmed;
      EXPECT_FALSE(node->has("sensitive")) << dimmed << ": " << describe(node);
      EXPECT_FALSE(node->has("enabled")) << dimmed << ": " << describe(node);
    }
  }
  EXPECT_FALSE(ui.findShown("callactions.start_conference")->is_sensitive());

  // A narrow window: the sidebar goes into the drawer.
  {
    auto* window = &app.window();
    ASSERT_TRUE(ui.waitFor(
        [&] {
          if (window->get_allocated_width() != 400) window->resize(400, 760);
          return window->get_allocated_width() == 400 && ui.find("mainPage.drawer");
        },
        10s));
    app.settle(1s);
    readCallScreen(ui, "connected, 400 px");
    ASSERT_TRUE(ui.waitFor(
        [&] {
          if (window->get_allocated_width() != 1000) window->resize(1000, 760);
          return window->get_allocated_width() == 1000;
        },
        10s));
    app.settle(1s);
  }

  // The keypad open and closed again, as a user who sends digits.
  ui.click("callactions.dtmf");
  app.settle(800ms);
  readCallScreen(ui, "keypad open");
  ui.click("dtmfpad.close");
  app.settle(800ms);

  // Carol calls meanwhile: her bubble; answered, Bob is held.
  auto carolsPhone = startSipp(app.work(), "carol", stayingCaller(app.username(), proxy, rtp.port(), "Carol", "carol"),
                               freePort(), proxyAddress);
  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the second call arrives";
  auto carol = callIn(pj::CallState::incoming);
  const std::string answer = "bubbles.answer_" + std::to_string(carol->callId);
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown(answer) != nullptr; }, 5s));
  app.settle(500ms);
  readCallScreen(ui, "second call ringing");
  ui.click(answer);
  ASSERT_TRUE(ui.waitFor([&] { return carol->state() == pj::CallState::connected && bob->isHeld; }, 5s));
  app.settle(1s);
  {
    const auto tree = readCallScreen(ui, "two calls");
    // Two calls: both work now, and say so.
    for (const char* action : {"callactions.start_conference", "callactions.connect_with"}) {
      const AccessibleNode* node = showingWithId(tree, action);
      ASSERT_NE(node, nullptr) << action;
      EXPECT_TRUE(node->has("sensitive") && node->has("enabled")) << action << ": " << describe(node);
    }
  }

  // The user hangs up on Carol; Bob, held, is reconnected and hung up on.
  ui.click("callactions.hangup");
  EXPECT_EQ(carolsPhone->wait(10s), 0) << "Carol got the BYE";
  ASSERT_TRUE(ui.waitFor([&] { return calls().getAll().size() == 1 && ui.findShown("callactions.hold"); }, 10s));
  app.settle(1s);
  readCallScreen(ui, "one call held");
  ui.click("callactions.hold");
  ASSERT_TRUE(ui.waitFor([&] { return !bob->isHeld && ui.findShown("callactions.hangup"); }, 10s)) << "Bob reconnected";
  app.settle(1s);
  ui.click("callactions.hangup");
  EXPECT_EQ(bobsPhone->wait(10s), 0) << "Bob got the BYE";
  expectIdle(app);
  app.settle(1s);
  EXPECT_EQ(joinedNames(objectsWithoutStateSet()), "") << "after the calls";
  EXPECT_GT(readTree(ui).size(), 20u);
}

TEST(ScreenReaderE2e, ControlsHaveNamesOfTheirOwn) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  const S& texts = S::current();

  // The call log: the last call's card says whom and when.
  ASSERT_TRUE(app.showScreen(Screen::callLog));
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("cards.card_0") != nullptr; }, 10s));
  app.settle(500ms);
  auto tree = readTree(ui);
  const AccessibleNode* card = showingWithId(tree, "cards.card_0");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(card->has("focusable"));
  EXPECT_TRUE(card->name.find("Bob") != std::string::npos || card->name.find("Carol") != std::string::npos)
      << describe(card) << ": the caller";
  EXPECT_EQ(joinedNames(focusableWithoutName(tree)), "");

  // The contacts page: a card's star and bell say what they do.
  ASSERT_TRUE(app.showScreen(Screen::contacts));
  const std::string star = std::string("contacts.star_") + kContactUuid;
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown(star) != nullptr; }, 10s));
  app.settle(500ms);
  tree = readTree(ui);
  const AccessibleNode* starNode = showingWithId(tree, star);
  ASSERT_NE(starNode, nullptr);
  EXPECT_EQ(starNode->name, texts.favoritesContactsLabel()) << describe(starNode);
  EXPECT_EQ(joinedNames(focusableWithoutName(tree)), "");

  // The log: its lines are named by the log they show.
  ASSERT_TRUE(app.showScreen(Screen::log));
  app.settle(500ms);
  tree = readTree(ui);
  const AccessibleNode* lines = showingWithId(tree, "log.main.lines");
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->name, texts.mainLog());

  // The account form: the IP-version drop-down is named by its label.
  ASSERT_TRUE(app.showScreen(Screen::regSettings));
  app.settle(500ms);
  tree = readTree(ui);
  const AccessibleNode* ipVersion = showingWithId(tree, "registrar.use_ip6");
  ASSERT_NE(ipVersion, nullptr);
  EXPECT_EQ(ipVersion->role, "combo box");
  EXPECT_EQ(ipVersion->name, texts.useIp6());

  // Forwarding: each destination says which forwarding it belongs to.
  ScreenSwitchArgs forwarding;
  forwarding.telephonySubSection = OpenTelSection::none;
  app.page()->switchToScreen(Screen::telSettings, forwarding).ignoreError();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.section_forwarding") != nullptr; }, 10s));
  dynamic_cast<Gtk::Expander*>(ui.find("telsettings.section_forwarding"))->set_expanded(true);
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("telsettings.fwd_target_timeout") != nullptr; }, 10s));
  app.settle(500ms);
  tree = readTree(ui);
  std::set<std::string> names;
  const std::pair<const char*, std::string> tiles[] = {{"immediate", texts.callForwardingImmediate()},
                                                       {"busy", texts.callForwardingOnBusy()},
                                                       {"timeout", texts.callForwardingOnNoAnswer()}};
  for (const auto& [type, title] : tiles) {
    const AccessibleNode* field = showingWithId(tree, std::string("telsettings.fwd_target_") + type);
    ASSERT_NE(field, nullptr) << type;
    EXPECT_EQ(field->name, title + ": " + texts.callForwardingTarget()) << type;
    names.insert(field->name);
  }
  EXPECT_EQ(names.size(), 3u) << "three destinations, three names";
  EXPECT_EQ(joinedNames(focusableWithoutName(tree)), "");

  ASSERT_TRUE(app.showScreen(Screen::dialNumber));
}

TEST(ScreenReaderE2e, TheExitDialogIsADialogNamedByItsQuestion) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto* window = &app.window();
  ASSERT_NE(window, nullptr);
  window->close();  // as the title bar's close button asks
  ASSERT_TRUE(ui.waitFor([&] { return ui.findShown("dialog.card") != nullptr; }, 5s));
  app.settle(300ms);
  const auto tree = readTree(ui);
  const AccessibleNode* dialog = showingWithId(tree, "dialog.card");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->role, "dialog");
  EXPECT_EQ(dialog->name, ui.textOf("dialog.title"));
  EXPECT_FALSE(dialog->name.empty());
  // Answered "No": the program stays.
  ui.click("dialog.button1");
  EXPECT_TRUE(ui.waitFor([&] { return ui.findShown("dialog.card") == nullptr; }, 5s));
  EXPECT_FALSE(ExitDialog::exitDialogOpen);
}

}  // namespace
