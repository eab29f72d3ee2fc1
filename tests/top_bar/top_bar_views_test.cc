// The top bar and the sidebar on the X display: the drawer of the narrow
// layout, a long press, the forwarding overlay. A small host plays the
// main page: the bar above, the sidebar as a drawer beside a body.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>
#include <gtkmm/window.h>

#include <mutex>

#include "feature_handling/fwd_manager.h"
#include "feature_handling/switch_managers.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "test_call_control.h"
#include "top_bar_fixture.h"
#include "ui_harness.h"
#include "ui/overlay_helper.h"
#include "views/root_frame.h"
#include "views/top_bar/sidebar_view.h"
#include "views/top_bar/top_bar_view.h"

namespace {

using namespace std::chrono_literals;
using feature_handling::DndManager;
using feature_handling::FwdStdManager;
using feature_handling::FwdType;

// Bar and sidebar are built from the same link and the same calls view, as two parts of one page.
class Host : public Gtk::Box {
 public:
  explicit Host(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls)
      : Gtk::Box(Gtk::ORIENTATION_VERTICAL), bar(link, calls), sidebar(link, calls) {
    pack_start(bar, Gtk::PACK_SHRINK);
    pack_start(below, Gtk::PACK_EXPAND_WIDGET);
    // Without a transition the drawer opens and closes at once, so no test has to sit out an
    // animation.
    drawer.set_transition_type(Gtk::REVEALER_TRANSITION_TYPE_NONE);
    sidebar.set_size_request(250, -1);
    drawer.add(sidebar);
    below.pack_start(drawer, Gtk::PACK_SHRINK);
    body.set_name("test.body");
    body.set_hexpand(true);
    body.set_vexpand(true);
    below.pack_start(body, Gtk::PACK_EXPAND_WIDGET);
  }
  topbar::TopBarView bar;
  topbar::SidebarView sidebar;
  Gtk::Box below{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Revealer drawer;
  Gtk::Label body{"body"};
};

// Keeps what the views ask for: screen switches land in switches_, log messages in messages_. The
// page is built in show() and not in SetUp(), so a test can first put the managers into the state
// it wants drawn.
class TopBarViewsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both objects have thread storage because raw pointers to them are handed out below and
    // TearDown() does not take them back. They outlive the fixture; the next SetUp() on this
    // thread replaces source and registers the new one.
    thread_local TestCallControl cc;
    thread_local std::unique_ptr<MemoryConfigSource> source;
    installCallControl(&cc);
    source = std::make_unique<MemoryConfigSource>(store_);
    setConfigBoxSource(source.get());
    logging::setWorkerLevel(logging::Level::ALL);
    // The sink captures the fixture, so TearDown() has to clear it; a later message would
    // otherwise be pushed into a destroyed vector.
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { messages_.push_back(r.message); });
    link_.switchToScreen = [this](const SwitchRequest& r) { switches_.push_back(r); };
    // 800 is the answer for the time before show() has set window_.
    link_.windowWidth = [this] { return window_ ? window_->get_width() : 800; };
  }
  void TearDown() override {
    // The helper is a shared instance: an overlay left open by a test that stopped early would
    // still be there for the next one.
    OverlayHelper::instance().removeOverlay();
    logging::setWorkerRecordSink({});
  }
  // The host as the frame's home route, so the overlays have their layer.
  void show(UiHarness& ui, int width) {
    frame_ = std::make_unique<RootFrame>(navigatorKey());
    // The builder gives the host away and keeps a raw pointer for the tests, so host_ is null
    // until the frame has run it.
    frame_->addRoute("/", [this] {
      auto host = std::make_unique<Host>(link_, calls_);
      host_ = host.get();
      return host;
    });
    // Both drawer callbacks read host_ when they are called, so it does not matter here whether
    // the route has been built yet.
    link_.openDrawer = [this] { host_->drawer.set_reveal_child(true); };
    link_.closeDrawer = [this] { host_->drawer.set_reveal_child(false); };
    window_ = &ui.show(*frame_, width, 400);
    // window_ is set by now, so windowWidth answers with the real width from here on.
    host_->bar.model().refresh();
    ui.pump();
  }
  bool logged(const std::string& message) {
    // Matches the whole message against everything logged since SetUp(). Once true it stays true,
    // so a check that something was not logged has to come before the step that logs it.
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }

  TempHome home_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  MainPageLink link_;
  std::shared_ptr<topbartest::CountedCalls> calls_ = std::make_shared<topbartest::CountedCalls>();
  std::vector<SwitchRequest> switches_;
  std::vector<std::string> messages_;
  // Declared after link_ and calls_, so the frame, and the host inside it, is destroyed before the
  // objects the host was built with.
  std::unique_ptr<RootFrame> frame_;
  Host* host_ = nullptr;
  Gtk::Window* window_ = nullptr;
};

TEST_F(TopBarViewsTest, NarrowMenuOpensTheDrawerAndAnEntryClosesIt) {
  UI_HARNESS(ui);
  show(ui, 599);
  // Finding the widget is not enough: a hidden widget can be found too, as the wide layout test
  // shows for this same button. Mapped means it is on display and can be clicked.
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.menu") && ui.find("topbar.menu")->get_mapped(); }));
  EXPECT_FALSE(host_->drawer.get_reveal_child());
  ui.click("topbar.menu");
  ASSERT_TRUE(ui.waitFor([&] { return host_->drawer.get_reveal_child(); }));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("sidebar.contacts") && ui.find("sidebar.contacts")->get_mapped(); }));
  ui.click("sidebar.contacts");
  EXPECT_TRUE(ui.waitFor([&] { return !host_->drawer.get_reveal_child(); }));
  // Stops the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(switches_.empty());
  EXPECT_EQ(switches_.back(), SwitchRequest(Screen::contacts));
}

TEST_F(TopBarViewsTest, AnEntryHeldWhileTheSidebarIsRedrawnIsTappedOnRelease) {
  UI_HARNESS(ui);
  show(ui, 599);
  link_.openDrawer();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("sidebar.contacts") && ui.find("sidebar.contacts")->get_mapped(); }));
  ui.press("sidebar.contacts");
  // Kept to compare identity after the redraw. A GTK button reports a click when press and release
  // both reach it, so a replacement under the same name would get a release without a press.
  Gtk::Widget* pressed = ui.find("sidebar.contacts");
  // A change of the page (a voicemail notice, a call) redraws the sidebar
  // between the user's press and release.
  mainPageLink().pageRedrawn();
  // Gives the redraw its turn while the button is still held; without this it could run after the
  // release and the test would prove nothing.
  ui.pump();
  EXPECT_EQ(ui.find("sidebar.contacts"), pressed) << "the held entry keeps its button";
  ui.release("sidebar.contacts");
  ASSERT_TRUE(ui.waitFor([&] { return !switches_.empty(); }, 2s)) << "the click was lost";
  EXPECT_EQ(switches_.back(), SwitchRequest(Screen::contacts));
}

TEST_F(TopBarViewsTest, WideLayoutShowsTheTitleAndNoMenu) {
  UI_HARNESS(ui);
  show(ui, 800);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.register") && ui.find("topbar.register")->get_mapped(); }));
  // The button exists in the wide layout as well and is merely unmapped, hence one check for
  // presence and one for visibility.
  auto* menu = ui.find("topbar.menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_FALSE(menu->get_mapped());
}

TEST_F(TopBarViewsTest, LongPressOnDndOpensIncomingCallsAndTogglesNothing) {
  UI_HARNESS(ui);
  DndManager::instance().setStatus(FeatureState::off);
  show(ui, 800);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.dnd") && ui.find("topbar.dnd")->get_mapped(); }));
  ui.pressAndHold("topbar.dnd", 1000ms);
  // The condition is never true, so this just runs the loop for 100 ms. A tap that followed the
  // long press late would show up in the checks below.
  ui.waitFor([] { return false; }, 100ms);
  ASSERT_EQ(switches_.size(), 1u);
  EXPECT_EQ(switches_[0], SwitchRequest(Screen::telSettings, OpenTelSection::incomingCalls, "", true));
  // This message is the trace a toggle leaves here, so its absence shows that the long press was
  // not also taken as a tap.
  EXPECT_FALSE(logged("skipping dnd-toggle because subscription isn't established"));
  // A short click is a tap: the manager is asked to toggle.
  ui.click("topbar.dnd");
  EXPECT_TRUE(ui.waitFor([&] { return logged("skipping dnd-toggle because subscription isn't established"); }));
  EXPECT_EQ(switches_.size(), 1u);
  // The context key (Shift+F10, Menu) is the keyboard's long press.
  ui.pressKeyWith("topbar.dnd", GDK_KEY_F10, GDK_SHIFT_MASK);
  ASSERT_TRUE(ui.waitFor([&] { return switches_.size() == 2u; }));
  EXPECT_EQ(switches_[1], switches_[0]);
  // On the registration circle too: its settings open.
  ASSERT_TRUE(ui.find("topbar.register.circle"));
  // The key goes to the window, which passes it to the focused widget, so the circle needs the
  // focus first.
  ui.find("topbar.register.circle")->grab_focus();
  ui.keyToWindow(GDK_KEY_F10, GDK_SHIFT_MASK);
  ASSERT_TRUE(ui.waitFor([&] { return switches_.size() == 3u; }));
  EXPECT_EQ(switches_[2], SwitchRequest(Screen::regSettings, OpenTelSection::none, "", true));
  // The manager is shared by the whole process, so the state set at the start is put back for
  // later tests.
  DndManager::instance().setStatus(FeatureState::unknown);
}

TEST_F(TopBarViewsTest, ForwardingOverlayOpensAndAClickBelowTheBarClosesIt) {
  UI_HARNESS(ui);
  auto& fwd = FwdStdManager::instance();
  for (FwdType type : {FwdType::busy, FwdType::immediate, FwdType::timeout}) fwd.get(type).state = FeatureState::off;
  fwd.get(FwdType::immediate).target = "0301234";
  show(ui, 800);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.fwd") && ui.find("topbar.fwd")->get_mapped(); }));
  ui.click("topbar.fwd");
  ASSERT_TRUE(ui.waitFor([&] {
    auto* field = ui.find("fwdoverlay.immediate_target");
    return field && field->get_mapped();
  }));
  EXPECT_TRUE(host_->bar.model().overlay().has_value());
  // Below the bar, beside the panel: the frame's closing area.
  ASSERT_TRUE(ui.waitFor([&] {
    // GTK gives a widget a y of -1 until its first layout, so this waits for a real position
    // before the click is aimed.
    auto* area = ui.find("frame.overlayDismiss");
    return area && area->get_mapped() && area->get_allocation().get_y() >= 0;
  }));
  ui.clickWithXdotool("frame.overlayDismiss");
  EXPECT_TRUE(ui.waitFor([&] { return !host_->bar.model().overlay().has_value(); }))
      << "entry " << OverlayHelper::instance().overlayEntry().value_or("none") << " dismiss mapped "
      << (ui.find("frame.overlayDismiss") && ui.find("frame.overlayDismiss")->get_mapped());
  for (FwdType type : {FwdType::busy, FwdType::immediate, FwdType::timeout}) fwd.get(type).state = FeatureState::unknown;
}

// From the keyboard: the open overlay takes the focus, Tab goes round inside
// it, Escape closes it and the focus is back on the button that opened it.
TEST_F(TopBarViewsTest, TheForwardingOverlayHoldsTheKeyboardUntilEscape) {
  UI_HARNESS(ui);
  auto& fwd = FwdStdManager::instance();
  for (FwdType type : {FwdType::busy, FwdType::immediate, FwdType::timeout}) fwd.get(type).state = FeatureState::off;
  show(ui, 800);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.fwd") && ui.find("topbar.fwd")->get_mapped(); }));
  ui.find("topbar.fwd")->grab_focus();
  ui.keyToWindow(GDK_KEY_Return);
  auto inPanel = [&] {
    auto* panel = ui.find("fwdoverlay.panel");
    auto* window = dynamic_cast<Gtk::Window*>(ui.find("topbar.fwd")->get_toplevel());
    auto* focus = window ? window->get_focus() : nullptr;
    // True for a widget inside the panel; the panel itself does not count as its own ancestor. Any
    // missing piece, such as no focus at all, gives false.
    return panel && focus && focus->is_ancestor(*panel);
  };
  ASSERT_TRUE(ui.waitFor([&] { return host_->bar.model().overlay().has_value() && inPanel(); }))
      << "focus on \"" << ui.focusedName() << "\"";
  for (int i = 0; i < 8; ++i) {
    // Even rounds press Tab and odd rounds Shift+Tab, so the focus is tried in both directions: 0
    // goes forward, 1 back, up to 7.
    ui.keyToWindow(GDK_KEY_Tab, i % 2 ? GDK_SHIFT_MASK : 0);
    EXPECT_TRUE(inPanel()) << "Tab " << i << " went to \"" << ui.focusedName() << "\"";
  }
  ui.keyToWindow(GDK_KEY_Escape);
  EXPECT_TRUE(ui.waitFor([&] { return !host_->bar.model().overlay().has_value(); }));
  EXPECT_EQ(ui.focusedName(), "topbar.fwd");
  for (FwdType type : {FwdType::busy, FwdType::immediate, FwdType::timeout}) fwd.get(type).state = FeatureState::unknown;
}

}  // namespace
