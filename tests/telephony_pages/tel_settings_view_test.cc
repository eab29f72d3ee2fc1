// The telephony settings page on the X display, on the GTK thread with the
// real feature managers against the PBX mock over HTTPS and the call-control
// stand-in registered.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/entry.h>
#include <gtkmm/expander.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "feature_handling/fwd_manager.h"
#include "feature_handling/group_managers.h"
#include "feature_handling/switch_managers.h"
#include "l10n/s.h"
#include "pages_view_fixture.h"
#include "views/register_views.h"
#include "views/screen_registry.h"
#include "views/tel_settings/tel_settings_view.h"

namespace {

using namespace std::chrono_literals;
using feature_handling::DndManager;
using feature_handling::FwdStdManager;
using pbxtest::dialogState;
using pbxtest::jsonAnswer;

const std::string kTnGet = R"({"cw": 1, "cfu": 0, "cfb": 0, "cfnr": 0})";

Gtk::Switch& switchOf(UiHarness& ui, const std::string& name) { return dynamic_cast<Gtk::Switch&>(*ui.find(name)); }

class TelSettingsViewTest : public telpagestest::PagesViewTest {
 protected:
  void serveForwarding(UiHarness& ui, const Json& routes) {
    ASSERT_NO_FATAL_FAILURE(serve(ui, routes));
    ASSERT_TRUE(ui.waitFor([] { return !FwdStdManager::instance().isUnknown(); }, 5s));
  }
};

TEST_F(TelSettingsViewTest, LongPressShowsTheSymbolOptionAndTheSwitchWaitsForTheNotify) {
  UI_HARNESS(ui);
  serveForwarding(ui, {{"/app_tn_get", jsonAnswer(kTnGet)}, {"/app_tn_set", jsonAnswer("{}")}});
  TelSettingsView view(OpenTelSection::incomingCalls);
  ui.show(view);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.dnd") != nullptr; }));
  EXPECT_EQ(ui.textOf("telsettings.title"), S::current().telephonySettingsTitle());
  EXPECT_FALSE(sensitive(ui, "telsettings.dnd")) << "unknown until the subscription reports";
  EXPECT_EQ(ui.find("telsettings.call_start_key"), nullptr) << "other sections stay closed";
  ASSERT_TRUE(ui.waitFor([&] { return !cc_->identifierWith("8*211").empty(); }));
  const std::string dnd = cc_->identifierWith("8*211");
  cc_->deliverNotify(dnd, dialogState("terminated"));
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui, "telsettings.dnd"); }));

  EXPECT_EQ(ui.find("telsettings.dnd_show_icon"), nullptr);
  ui.pressAndHold("telsettings.dnd_line", 1000ms);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.dnd_show_icon") != nullptr; }));
  ui.pump();
  EXPECT_EQ(sent("/app_tn_set"), 0);
  EXPECT_EQ(DndManager::instance().status(), FeatureState::off);
  EXPECT_FALSE(switchOf(ui, "telsettings.dnd").get_active());

  switchOf(ui, "telsettings.dnd").set_active(true);
  ASSERT_TRUE(ui.waitFor([&] { return sent("/app_tn_set", "function=dnd&switchOnOff=1") == 1; }));
  ui.pump();
  EXPECT_FALSE(sensitive(ui, "telsettings.dnd"));
  EXPECT_TRUE(switchOf(ui, "telsettings.dnd").get_active());
  // Still turning on a while later: no time-out ends it, the NOTIFY does.
  ui.waitFor([] { return false; }, 300ms);
  EXPECT_FALSE(sensitive(ui, "telsettings.dnd"));
  cc_->deliverNotify(dnd, dialogState("trying"));
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui, "telsettings.dnd"); }));
  EXPECT_TRUE(switchOf(ui, "telsettings.dnd").get_active());
  EXPECT_EQ(sent("/app_tn_set"), 1);

  // Paints are no rebuilds: call waiting, read again at each rebuild of the
  // open reachability section, is not read on a paint. The reads of the
  // rebuilds so far reach the mock first, and a rebuild that an answer
  // brought reads again: counted once no rebuild came while the web API
  // answered everything.
  int settled = -1;
  for (int round = 0; round < 20 && settled != view.rebuilds(); round++) {
    settled = view.rebuilds();
    ASSERT_NO_FATAL_FAILURE(waitForAnswers(ui));
  }
  ASSERT_EQ(settled, view.rebuilds()) << "the page keeps rebuilding";
  const int rebuilds = view.rebuilds();
  const int reads = sent("/app_tn_get");
  for (int i = 0; i < 50; i++) {
    view.queue_draw();
    ui.pump();
  }
  EXPECT_EQ(view.rebuilds(), rebuilds);
  EXPECT_EQ(sent("/app_tn_get"), reads);
}

TEST_F(TelSettingsViewTest, ATargetIsSentOnEnterAndAnotherOnTab) {
  UI_HARNESS(ui);
  serveForwarding(ui, {{"/app_tn_get", jsonAnswer(kTnGet)}, {"/app_tn_set", jsonAnswer("{}")}});
  TelSettingsView view(OpenTelSection::forwarding);
  ui.show(view);
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui, "telsettings.fwd_target_busy"); }));
  EXPECT_EQ(ui.textOf("telsettings.fwd_info"), S::current().infoApplyFwdTarget());

  ui.type("telsettings.fwd_target_busy", "0301111");
  ui.pressKey("telsettings.fwd_target_busy", GDK_KEY_Return);
  ASSERT_TRUE(ui.waitFor([&] { return sent("/app_tn_set", "function=cfb&switchOnOff=0&number=0301111") == 1; }));

  // The manager has taken the target: the field shows it.
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("telsettings.fwd_target_busy") == "0301111"; }));
  auto& entry = dynamic_cast<Gtk::Entry&>(*ui.find("telsettings.fwd_target_busy"));
  entry.set_text("");
  ui.type("telsettings.fwd_target_busy", "0302222");
  ASSERT_EQ(ui.textOf("telsettings.fwd_target_busy"), "0302222");
  // Tab is the window's key: the focus moves on to the next control.
  ASSERT_TRUE(gtk_bindings_activate(G_OBJECT(view.get_toplevel()->gobj()), GDK_KEY_Tab, GdkModifierType(0)));
  ui.pump();
  EXPECT_FALSE(ui.find("telsettings.fwd_target_busy")->has_focus());
  ASSERT_TRUE(ui.waitFor([&] { return sent("/app_tn_set", "number=0302222") == 1; }))
      << ::testing::PrintToString(server_->requests());
  ui.waitFor([] { return false; }, 200ms);
  EXPECT_EQ(sent("/app_tn_set"), 2);
}

TEST_F(TelSettingsViewTest, SectionsOpenOneAtATimeAndKeysComeFromTheStoredValue) {
  UI_HARNESS(ui);
  PuiSettings pui;
  pui.clickToDialKey = "f5";
  store_->put("userInterface", pui);
  serveForwarding(ui, {{"/app_tn_get", jsonAnswer(kTnGet)}});
  TelSettingsView view(OpenTelSection::incomingCalls);
  ui.show(view);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.call_waiting") != nullptr; }));
  dynamic_cast<Gtk::Expander&>(*ui.find("telsettings.section_outgoing")).set_expanded(true);
  ASSERT_TRUE(ui.waitFor([&] { return sensitive(ui, "telsettings.call_start_key"); }));
  EXPECT_EQ(ui.find("telsettings.call_waiting"), nullptr);
  EXPECT_FALSE(dynamic_cast<Gtk::Expander&>(*ui.find("telsettings.section_incoming")).get_expanded());
  auto* keys = dynamic_cast<Gtk::ComboBoxText*>(ui.find("telsettings.call_start_key"));
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->get_active_text(), "F5");
  keys->set_active_id("");
  ASSERT_TRUE(ui.waitFor([&] {
    return std::any_cast<PuiSettings>(*store_->get("userInterface")).clickToDialKey == std::string();
  }));
  ASSERT_TRUE(ui.waitFor([&] {
    auto* shown = dynamic_cast<Gtk::ComboBoxText*>(ui.find("telsettings.call_start_key"));
    return shown && shown->get_active_text() == "---";
  }));
}

TEST_F(TelSettingsViewTest, GroupBlocksOpenOneAtATimeWithLocksAndSwitches) {
  UI_HARNESS(ui);
  serveForwarding(ui, {{"/app_tn_get", jsonAnswer(kTnGet)},
                       {"/app_group_logstate", jsonAnswer(R"([{"grpId": 3, "name": "Sales", "nr": "612", "kommend": 0, "gehend": 2},
                                                            {"grpId": 4, "name": "", "nr": "613", "kommend": 0, "gehend": 0}])")},
                       {"/app_group_logchange", jsonAnswer(R"({"kommend": 1, "gehend": 0})")}});
  TelSettingsView view(OpenTelSection::groupLogin);
  ui.show(view);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.group_4") != nullptr; }));
  auto* sales = dynamic_cast<Gtk::Expander*>(ui.find("telsettings.group_3"));
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->get_label(), "Sales: 612");
  EXPECT_EQ(dynamic_cast<Gtk::Expander&>(*ui.find("telsettings.group_4")).get_label(), "613");
  EXPECT_EQ(ui.find("telsettings.group_3_in"), nullptr) << "closed blocks are empty";
  EXPECT_EQ(ui.find("telsettings.groups_left_out"), nullptr) << "no group was left out";

  sales->set_expanded(true);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.group_3_out_lock") != nullptr; }));
  EXPECT_TRUE(ui.find("telsettings.group_3_out_lock")->get_style_context()->has_class("green-lock"));
  EXPECT_NE(ui.find("telsettings.group_3_show_icon"), nullptr);
  dynamic_cast<Gtk::Expander&>(*ui.find("telsettings.group_4")).set_expanded(true);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.group_4_out_lock") != nullptr; }));
  EXPECT_EQ(ui.find("telsettings.group_3_out_lock"), nullptr) << "one block open at a time";
  EXPECT_TRUE(ui.find("telsettings.group_4_out_lock")->get_style_context()->has_class("dim-label"));
  ASSERT_NE(dynamic_cast<Gtk::Switch*>(ui.find("telsettings.group_4_in")), nullptr);
  EXPECT_TRUE(sensitive(ui, "telsettings.group_4_in"));

  ui.click("telsettings.group_4_in_line");
  ASSERT_TRUE(ui.waitFor([&] { return sent("/app_group_logchange", "grpId=4&kommend=1") == 1; }));
  ASSERT_TRUE(ui.waitFor([&] {
    auto* in = dynamic_cast<Gtk::Switch*>(ui.find("telsettings.group_4_in"));
    return in && in->get_active();
  }));
}

// The PBX's answer listing `count` groups.
std::string groupList(std::size_t count) {
  std::string groups = "[";
  for (std::size_t i = 0; i < count; i++) {
    groups += std::string(i ? "," : "") + R"({"grpId": )" + std::to_string(i) + R"(, "name": "G", "nr": ")" +
              std::to_string(1000 + i) + R"(", "kommend": 0, "gehend": 0})";
  }
  return groups + "]";
}

// A PBX listing more groups than are taken: every taken group has its block,
// and the section ends with a line saying how many are not listed (a short
// list has none).
TEST_F(TelSettingsViewTest, GroupsLeftOutOfALargePbxAreNamedInTheSection) {
  UI_HARNESS(ui);
  constexpr std::size_t kTaken = feature_handling::GroupInfoManager::kMaxGroups;
  const std::string groups = groupList(kTaken + 3);
  serveForwarding(ui, {{"/app_tn_get", jsonAnswer(kTnGet)}, {"/app_group_logstate", jsonAnswer(groups)}});
  TelSettingsView view(OpenTelSection::groupLogin);
  ui.show(view);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.groups_left_out") != nullptr; }, 60s));
  std::fprintf(stderr, "%zu group blocks shown after %lld ms\n", kTaken,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()));
  EXPECT_NE(ui.find("telsettings.group_" + std::to_string(kTaken - 1)), nullptr);
  EXPECT_EQ(ui.find("telsettings.group_" + std::to_string(kTaken)), nullptr);
  auto* note = dynamic_cast<Gtk::Label*>(ui.find("telsettings.groups_left_out"));
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->get_text(), "3 more groups of the PBX are not listed here");
}

// A PBX's longest group list is built a piece per turn: no turn of the
// window's loop holds it for long (in one turn, 5,000 blocks held it 1.6 s),
// and every block is there in the list's order once the build ends. A
// change while the build runs starts it anew and leaves no block of the old
// one behind.
TEST_F(TelSettingsViewTest, ALongGroupListIsBuiltWithoutHoldingTheWindow) {
  UI_HARNESS(ui);
  constexpr std::size_t kTaken = feature_handling::GroupInfoManager::kMaxGroups;
  constexpr std::size_t kOpened = kTaken - 100;
  const std::string groups = groupList(kTaken + 3);
  serveForwarding(ui, {{"/app_tn_get", jsonAnswer(kTnGet)}, {"/app_group_logstate", jsonAnswer(groups)}});
  // The managers have taken the list: what follows is the page's work.
  ASSERT_TRUE(ui.waitFor(
      [] { return feature_handling::GroupInfoManager::instance().currentList().size() == kTaken; }, 60s));
  ui.pump();
  const long memoryBefore = telpagestest::residentMiB();
  const auto started = std::chrono::steady_clock::now();
  std::chrono::milliseconds longest{}, longestWork{};
  std::unique_ptr<TelSettingsView> view;
  {
    telpagestest::LongestTurn turns;
    view = std::make_unique<TelSettingsView>(OpenTelSection::groupLogin);
    ui.show(*view);
    // Walked only while the build has not started (or when it ends in one turn).
    ASSERT_TRUE(ui.waitFor([&] { return view->building() || ui.find("telsettings.group_0"); }, 20s));
    // A block opened while the build runs: the page is built anew.
    view->model().switchGroupExpansion(true, kOpened);
    const int rebuilds = view->rebuilds();
    ASSERT_TRUE(ui.waitFor([&] { return view->rebuilds() > rebuilds && !view->building(); }, 60s));
    ui.pump();
    longest = turns.longest();
    longestWork = turns.longestWork();
  }
  std::fprintf(stderr, "%zu group blocks built in %lld ms, longest turn %lld ms (%lld ms of work), memory +%ld MiB\n",
               kTaken,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started)
                                          .count()),
               static_cast<long long>(longest.count()), static_cast<long long>(longestWork.count()),
               telpagestest::residentMiB() - memoryBefore);
  // A stall bound with a wide margin, not a speed figure: the page's own
  // turns take tens of ms, the list's arrival at the model a few hundred.
  // Bounded in processor time: on two cores running six tests, a turn's
  // wall time also held seconds of waits for the X server and for a core.
  EXPECT_LT(longestWork, 1s);

  std::vector<std::string> names;
  telpagestest::namesInOrder(*view, "telsettings.group", names);
  std::erase_if(names, [](const std::string& name) {
    return name != "telsettings.groups_left_out" && name.find_first_not_of("0123456789", 18) != std::string::npos;
  });
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kTaken; i++) expected.push_back("telsettings.group_" + std::to_string(i));
  expected.push_back("telsettings.groups_left_out");
  EXPECT_EQ(names, expected);
  EXPECT_NE(ui.find("telsettings.group_" + std::to_string(kOpened) + "_in_line"), nullptr);
  EXPECT_TRUE(dynamic_cast<Gtk::Expander&>(*ui.find("telsettings.group_" + std::to_string(kOpened))).get_expanded());

  // Scrolled far down, the page stays there through a rebuild.
  auto scroll = view->get_vadjustment();
  ASSERT_TRUE(ui.waitFor([&] { return scroll->get_upper() > 20 * scroll->get_page_size(); }));
  const double place = scroll->get_upper() / 2;
  scroll->set_value(place);
  ui.pump();
  const int settled = view->rebuilds();
  view->model().switchGroupExpansion(false, kOpened);
  ASSERT_TRUE(ui.waitFor([&] { return view->rebuilds() > settled && !view->building(); }, 60s));
  ui.waitFor([] { return false; }, 200ms);
  EXPECT_NEAR(scroll->get_value(), place, 1.0);
}

TEST_F(TelSettingsViewTest, TheScreenIsRegistered) {
  UI_HARNESS(ui);
  registerViews();
  auto view = ScreenRegistry::instance().create(Screen::telSettings);
  ASSERT_NE(dynamic_cast<TelSettingsView*>(view.get()), nullptr);
}

}  // namespace
