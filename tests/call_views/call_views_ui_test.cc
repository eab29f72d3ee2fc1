// The call views on the X display with scripted calls: the test thread is
// the main worker, the calls' requests land on the test's "pjsipPort".
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/widget.h>

#include "call_views_fixture.h"
#include "l10n/s.h"
#include "ui_harness.h"
#include "views/call_screens/call_action_buttons_view.h"
#include "views/call_screens/expandable_top_area_view.h"

using namespace call_screens;
using namespace call_views_test;
using namespace std::chrono;

namespace {

// Sets up what the views reach through global state: the call control, the port name and the call
// services. The calls live in repo, where the views find the ones they weren't handed directly.
class CallViewsUi : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = std::make_unique<UiHarness>();
    // The skip comes before the port exists and before anything global is replaced, so a null port
    // tells TearDown that there is nothing to undo.
    if (!harness->available()) GTEST_SKIP() << "needs an X display (make test provides Xvfb)";
    pj::CallServices::instance().reset();
    control->identity.domain = "pbx.example";
    control->identity.username = "100";
    port = std::make_unique<rt::ReceivePort>([this](Json m) { requests.push_back(std::move(m)); });
    // An earlier mapping is taken away first, so the name leads to this test's port.
    rt::removePortNameMapping("pjsipPort");
    rt::registerPortWithName(port->sendPort(), "pjsipPort");
    recording.repo = &repo;
    recording.ident = control->identity;
    // The control is installed as a plain pointer to a member, so TearDown has to take it out
    // before the fixture is destroyed.
    installCallScreenControl(&recording);
  }
  void TearDown() override {
    if (!port) return;
    installCallScreenControl(nullptr);
    rt::removePortNameMapping("pjsipPort");
  }

  UiCallPtr call(std::int64_t id, pj::PjInvState inv) {
    auto made = pj::UiCall::fromAnnouncement(
        control, main_call_test::announcement(id, Direction::incoming, inv,
                                              "sip:" + std::to_string(200 + id) + "@pbx.example"));
    repo.add(made);
    return made;
  }
  static void confirm(const UiCallPtr& c) { c->onCallState(pj::PjInvState::confirmed, "confirmed", std::nullopt); }
  UiCallPtr connected(std::int64_t id) {
    auto made = call(id, pj::PjInvState::incoming);
    confirm(made);
    return made;
  }

  // One entry per message, which may hold several digits, so the number of entries says nothing
  // about the number of keys.
  std::vector<std::string> sentDtmf() {
    std::vector<std::string> digits;
    for (const auto& m : requests) {
      if (m.value("op", "") == "dtmf") digits.push_back(m.value("digits", ""));
    }
    return digits;
  }

  std::unique_ptr<UiHarness> harness;  // first: it goes last
  std::shared_ptr<main_call_test::TestCallControl> control = std::make_shared<main_call_test::TestCallControl>();
  pj::UiCall::Repository repo;
  RecordingControl recording;
  std::unique_ptr<rt::ReceivePort> port;
  std::vector<Json> requests;
};

// The panel at the bottom of the window, as on the call screen: room to drag
// upwards and for the pad.
void showAtBottom(UiHarness& ui, Gtk::Box& screen, Gtk::Widget& panel) {
  screen.pack_end(panel, false, false);
  screen.show_all();
  ui.show(screen, 800, 800);
  ui.pump();
}

// A widget that isn't there gives an empty text rather than a crash, so waitFor can poll this
// while the view is still being built or changed.
std::string tooltipOf(UiHarness& ui, const std::string& name) {
  auto* w = ui.find(name);
  return w ? std::string(w->get_tooltip_text()) : std::string();
}

}  // namespace

TEST_F(CallViewsUi, HangupTooltipFollowsTheCall) {
  UiHarness& ui = *harness;
  auto main = call(1, pj::PjInvState::incoming);
  CallActionButtons panel(main, nullptr);
  ui.show(panel);
  // The view follows its model with a delay, so the tests wait for a state to appear before they
  // check the rest of it.
  ASSERT_TRUE(ui.waitFor([&] { return tooltipOf(ui, "callactions.hangup") == "Reject"; }));
  EXPECT_TRUE(ui.find("callactions.answer"));
  confirm(main);
  ASSERT_TRUE(ui.waitFor([&] { return tooltipOf(ui, "callactions.hangup") == "Terminate"; }));
  EXPECT_TRUE(ui.find("callactions.hold"));
  EXPECT_FALSE(ui.find("callactions.answer"));
}

TEST_F(CallViewsUi, StartConferenceMenuNamesBothCalls) {
  UiHarness& ui = *harness;
  auto main = connected(1);
  // Held, while the third call stays active: both have to show up in the menu.
  connected(2)->hold(true);
  connected(3);
  CallActionButtons panel(main, nullptr);
  ui.show(panel);
  ui.click("callactions.start_conference");
  ASSERT_TRUE(ui.waitFor([&] { return ui.findAll("callactions.start_conference.item").size() == 2; }));
  auto items = ui.findAll("callactions.start_conference.item");
  std::vector<std::string> labels;
  for (auto* item : items) labels.push_back(dynamic_cast<Gtk::MenuItem*>(item)->get_label());
  EXPECT_EQ(labels, (std::vector<std::string>{"202", "203"}));
  // Activating an item from code emits its signal but leaves the menu open, so the menu is closed
  // by hand afterwards.
  dynamic_cast<Gtk::MenuItem*>(items[1])->activate();
  dynamic_cast<Gtk::Menu*>(items[1]->get_parent())->popdown();
  ui.pump();
  EXPECT_EQ(recording.ops, (std::vector<std::string>{"setNewMain 1 3"}));
}

TEST_F(CallViewsUi, DragsFoldAndOpenTheSecondRow) {
  UiHarness& ui = *harness;
  CallActionButtons panel(connected(1), nullptr);
  Gtk::Box screen(Gtk::ORIENTATION_VERTICAL);
  showAtBottom(ui, screen, panel);
  ASSERT_EQ(panel.model().level(), BtmExpansion::twoRows);
  // Down by 120 pixels folds one level, and the same way up brings it back. Both are real pointer
  // drags on the display, unlike those of the model test.
  ui.dragWithXdotool("callactions.panel", 0, 120);
  ASSERT_TRUE(ui.waitFor([&] { return panel.model().level() == BtmExpansion::oneRow; }));
  ui.dragWithXdotool("callactions.panel", 0, -120);
  ASSERT_TRUE(ui.waitFor([&] { return panel.model().level() == BtmExpansion::twoRows; }));
  auto* area = ui.find("callactions.panel");
  ASSERT_TRUE(area);
  // Read after the drags, when the layout has entered the measured heights into the shared table.
  // The panel's real height must match it, so the level is not just set in the model but also
  // drawn.
  const int twoRows = static_cast<int>(CallActionButtonsModel::btmHeights()[BtmExpansion::twoRows]);
  EXPECT_TRUE(ui.waitFor([&] { return area->get_allocated_height() == twoRows; }))
      << area->get_allocated_height() << " vs " << twoRows;
}

TEST_F(CallViewsUi, InformationBarExpands) {
  UiHarness& ui = *harness;
  auto main = call(1, pj::PjInvState::incoming);
  int collapsed = 0;
  ExpandableTopArea bar([&] { collapsed++; }, true, main, nullptr);
  ui.show(bar);
  ASSERT_TRUE(ui.waitFor([&] { return ui.textOf("callinfo.caller") == "201"; }));
  EXPECT_EQ(ui.textOf("callinfo.duration"), "00:00:00");
  // The same widget is asked again after the click: folding hides the table and doesn't remove it.
  auto* table = ui.find("callinfo.table");
  ASSERT_TRUE(table);
  EXPECT_TRUE(table->get_visible());
  ui.click("callinfo.expand");
  ASSERT_TRUE(ui.waitFor([&] { return !table->get_visible(); }));
  EXPECT_EQ(collapsed, 1);
}

TEST_F(CallViewsUi, TheBellOfARingingCallSwingsOnceASecond) {
  UiHarness& ui = *harness;
  auto main = call(1, pj::PjInvState::incoming);
  ExpandableTopArea bar([] {}, true, main, nullptr);
  ui.show(bar);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("callinfo.state_ringing") != nullptr; }));
  // Valid while the call rings. After the confirm below another icon takes its place, so this
  // pointer isn't used from there on.
  auto* icon = dynamic_cast<CallBellView*>(ui.find("callinfo.state_ringing"));
  ASSERT_NE(icon, nullptr);
  // A swing is drawn frame by frame, from its start to its end.
  double low = 1, high = 0;
  ASSERT_TRUE(ui.waitFor([&] {
    low = std::min(low, icon->bell().drawnProgress());
    high = std::max(high, icon->bell().drawnProgress());
    return icon->bell().framesDrawn() >= 10 && high - low > 0.5;
  }));
  confirm(main);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("callinfo.state_phone_in_talk") != nullptr; }));
  EXPECT_FALSE(ui.find("callinfo.state_ringing"));
}

// The state icon is a glyph of the icon font, whose text is its ligature
// ("phone_in_talk"): screen readers read the call's state in the desktop's
// language instead.
TEST_F(CallViewsUi, TheStateIconReadsTheCallsStateInTheDesktopsLanguage) {
  UiHarness& ui = *harness;
  // A missing widget and a missing name both come back as an empty string, which matches none of
  // the expected texts.
  auto readName = [&](const std::string& name) {
    auto* widget = ui.find(name);
    const char* got = widget ? atk_object_get_name(gtk_widget_get_accessible(widget->gobj())) : nullptr;
    return std::string(got ? got : "");
  };
  // Each language gets a call with a new id, 11 to 13, since the calls of the earlier rounds are
  // still in repo.
  std::int64_t id = 10;
  for (const char* language : {"en_US", "de_DE", "el_GR"}) {
    SCOPED_TRACE(language);
    // Loaded before the bar is built, so that the bar takes its texts from this language. The
    // reference to the texts is fetched anew in each round for the same reason.
    S::load(language);
    const S& texts = S::current();
    auto main = call(++id, pj::PjInvState::incoming);
    ExpandableTopArea bar([] {}, true, main, nullptr);
    ui.show(bar);
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("callinfo.state_ringing") != nullptr; }));
    EXPECT_EQ(readName("callinfo.state_ringing"), texts.callStateIncoming());
    confirm(main);
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("callinfo.state_phone_in_talk") != nullptr; }));
    EXPECT_EQ(readName("callinfo.state_phone_in_talk"), texts.callStateConnected());
  }
  // The language is global, and other tests compare English texts such as "Reject".
  S::load("en_US");
}

TEST_F(CallViewsUi, DtmfPadSendsItsKeys) {
  UiHarness& ui = *harness;
  CallActionButtons panel(connected(1), nullptr);
  Gtk::Box screen(Gtk::ORIENTATION_VERTICAL);
  showAtBottom(ui, screen, panel);
  ui.click("callactions.dtmf");
  ASSERT_TRUE(ui.waitFor([&] { return panel.model().level() == BtmExpansion::dtmf; }));
  auto* field = ui.find("dtmfpad.field");
  ASSERT_TRUE(field);
  // A level change in the model comes before the pad is on the screen; clicks need the keys to be
  // mapped.
  ASSERT_TRUE(ui.waitFor([&] { return field->get_mapped(); }));
  for (const char* key : {"dtmfpad.key_1", "dtmfpad.key_2", "dtmfpad.key_hash"}) ui.click(key);
  // The three keys may arrive in one message or in several, depending on how fast the clicks come,
  // so the digits are joined. Waiting for the full text also covers the pause before they are
  // sent.
  ASSERT_TRUE(ui.waitFor([&] {
    std::string all;
    for (const auto& d : sentDtmf()) all += d;
    return all == "12#";
  })) << ::testing::PrintToString(sentDtmf());
  ui.pressKey("dtmfpad.field", GDK_KEY_Escape);
  ASSERT_TRUE(ui.waitFor([&] { return panel.model().level() == BtmExpansion::twoRows; }));
}

TEST_F(CallViewsUi, AButtonHeldWhileTheCallChangesIsClickedOnRelease) {
  UiHarness& ui = *harness;
  // By the pointer, and by the keyboard: Return on the focused button
  // clicks on the key's release (or GTK's short timeout), not on its press.
  for (const bool byKey : {false, true}) {
    SCOPED_TRACE(byKey ? "Return" : "pointer");
    // The call and the panel are built anew in each round, so the second starts with two rows
    // again and its click has a level to change.
    auto main = connected(1);
    CallActionButtons panel(main, nullptr);
    Gtk::Box screen(Gtk::ORIENTATION_VERTICAL);
    showAtBottom(ui, screen, panel);
    Gtk::Widget* pressed = ui.find("callactions.dtmf");
    ASSERT_NE(pressed, nullptr);
    if (byKey) {
      // What the window does with Return on its focused widget.
      pressed->grab_focus();
      ASSERT_TRUE(pressed->activate());
    } else {
      ui.press("callactions.dtmf");
    }
    // The call changes (its media, its state) between the press and the release.
    panel.model().update(main, nullptr);
    ui.pump();
    // Compares the widget's address, not just its name: a new button of the same name wouldn't
    // know about the press, and the release would click nothing.
    EXPECT_EQ(ui.find("callactions.dtmf"), pressed) << "the held button stays";
    // With the keyboard there is no release to send; GTK's timeout finishes the click, and the
    // wait of 2 s below leaves time for it.
    if (!byKey) ui.release("callactions.dtmf");
    EXPECT_TRUE(ui.waitFor([&] { return panel.model().level() == BtmExpansion::dtmf; }, seconds(2)))
        << "the click was lost";
  }
}
