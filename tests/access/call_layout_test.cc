// The call screen in the main page at the window sizes people use (1280x800,
// 1024x768, 400x800 and the minimum height, 680, at 1024 and 400 wide), with
// a connected call: the actions of both rows and the whole in-call keypad
// with its hang-up button show without dragging, inside the
// window and apart from each other and from the party's name, the panel sits
// at the bottom, and the keys' labels stay readable.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "call_control/call_control.h"
#include "call_screen_fixture.h"
#include "runtime/ports.h"
#include "scripted_connectivity.h"
#include "ui/call_screens/call_screen_control.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui_harness.h"
#include "views/call_screens/call_action_buttons_view.h"
#include "views/call_screens/call_screen_view.h"
#include "views/main_page/my_home_page.h"
#include "views/screen_registry.h"
#include "widget_extents.h"

namespace {

using namespace std::chrono_literals;
using call_screens::BtmExpansion;
using call_screens::UiCallPtr;

// What the action buttons use of call control: the test's calls, no effect.
class RepoControl : public call_screens::CallScreenControl {
 public:
  explicit RepoControl(pj::UiCall::Repository& repo) : repo_(repo) {}
  std::vector<UiCallPtr> getAll() const override { return repo_.getAll(); }
  std::vector<UiCallPtr> getByState(const std::vector<pj::CallState>& states) const override {
    return repo_.getByState(states);
  }
  void doHangup() override {}
  void answer(UiCallPtr) override {}
  void toggleHold() override {}
  void toggleMic() override {}
  void splitConference() override {}
  void setNewMain(UiCallPtr, UiCallPtr) override {}
  rt::Task<UiCallPtr> doCall(std::optional<std::string>, std::optional<pj::NamedUri>, std::optional<Json>) override {
    co_return nullptr;
  }
  const Identity& identity() const override { return identity_; }

 private:
  pj::UiCall::Repository& repo_;
  Identity identity_;
};

// Smallest text (pixels) that reads at arm's length on a desktop screen:
// the keys' letters, the smaller of their two lines.
constexpr double kReadableLetters = 9;

struct WindowSize {
  int width;
  int height;
  std::string text() const { return std::to_string(width) + "x" + std::to_string(height); }
};

const std::vector<std::string> kActions = {"hangup", "blind_transfer", "new_call", "hold",
                                           "mute",   "start_conference", "connect_with", "dtmf"};
const std::vector<std::string> kKeys = {"key_1", "key_2", "key_3", "key_4", "key_5",    "key_6",
                                        "key_7", "key_8", "key_9", "key_star", "key_0", "key_hash"};

Gtk::Widget& named(UiHarness& ui, const std::string& name) {
  auto* widget = ui.find(name);
  if (!widget) throw std::runtime_error("no widget " + name);
  return *widget;
}

call_screens::CallActionButtons* panelOf(UiHarness& ui) {
  for (Gtk::Widget* w = ui.find("callactions.panel"); w; w = w->get_parent()) {
    if (auto* panel = dynamic_cast<call_screens::CallActionButtons*>(w)) return panel;
  }
  return nullptr;
}

// The named widgets whole, apart from each other and from `avoid`.
std::string placementFaults(UiHarness& ui, const std::string& area, const std::vector<std::string>& names,
                            const std::string& avoid) {
  return extents::placementFaults([&ui](const std::string& name) { return ui.find(name); }, area, names, avoid);
}

void saveShot(const std::string& stem) {
  const char* dir = std::getenv("SOFTPHONE_LAYOUT_SHOTS");
  if (!dir || !*dir) return;
  for (const auto& f : saveWindowShots(dir, stem)) std::fprintf(stderr, "screenshot: %s\n", f.c_str());
}

class CallLayoutTest : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<main_call_test::TestCallControl> link = std::make_shared<main_call_test::TestCallControl>();
  pj::UiCall::Repository repo;
  call_screen_test::ScriptedCalls calls;
};

TEST_F(CallLayoutTest, ActionsKeypadAndNameShowAtCommonWindowSizes) {
  UI_HARNESS(ui);
  // Registered and booted: the main page shows the call screen itself.
  rt::ReceivePort sip([](Json) {});
  rt::removePortNameMapping("pjsipPort");
  rt::registerPortWithName(sip.sendPort(), "pjsipPort");
  auto& control = call_control::CallControl::create(std::make_unique<NoConnectivityChanges>());
  control.setBootCompleted();
  control.onMessageFromPj(Json(Json{{"what", "registrationChanged"},
                                    {"mode", "registered"},
                                    {"isAtBastrion", false},
                                    {"status", {{"code", 200}, {"text", "OK"}}}}
                                   .dump()));
  ASSERT_TRUE(ui.waitFor([&] { return control.mode() == pj::Mode::registered && control.bootCompleted(); }));
  call_screens::registerCallScreen(ScreenRegistry::instance());

  auto call = pj::UiCall::fromAnnouncement(
      link, main_call_test::announcement(1, Direction::outgoing, pj::PjInvState::confirmed, "sip:201@pbx.example"));
  repo.add(call);
  ASSERT_EQ(call->state(), pj::CallState::connected);
  calls.repo = &repo;
  calls.main = call;
  call_screens::installCallScreenCalls(&calls);
  RepoControl screenControl(repo);
  call_screens::installCallScreenControl(&screenControl);
  {
    RecordingContext context;
    MyHomePage page(std::make_unique<MyHomePageState>(context, std::nullopt));
    auto& window = ui.show(page, 1280, 800);
    auto switching = page.model().switchToScreen(Screen::calls);
    switching.ignoreError();
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("callactions.panel") != nullptr; }));

    // 680 high: the window's minimum, which leaves a 768-pixel screen room
    // for a title bar and a desktop panel.
    for (WindowSize size : {WindowSize{1280, 800}, WindowSize{1024, 768}, WindowSize{400, 800}, WindowSize{1024, 680},
                            WindowSize{400, 680}}) {
      SCOPED_TRACE(size.text());
      window.resize(size.width, size.height);
      // Asked again, as a user's drag does: the narrow layout follows the
      // first step below 600 px.
      ASSERT_TRUE(ui.waitFor([&] {
        if (window.get_allocated_width() != size.width || window.get_allocated_height() != size.height) {
          window.resize(size.width, size.height);
        }
        return window.get_allocated_width() == size.width && window.get_allocated_height() == size.height;
      })) << "the window stays " << window.get_allocated_width() << "x" << window.get_allocated_height();
      ui.pump();
      ui.waitFor([] { return false; }, 700ms);  // the panel's 300 ms animation, the re-measure
      auto* panel = panelOf(ui);
      ASSERT_NE(panel, nullptr);
      const extents::Rect body = extents::inWindow(named(ui, "mainPage.body"));
      const extents::Rect area = extents::inWindow(named(ui, "callactions.panel"));
      std::fprintf(stderr, "%s: body %s panel %s title %s\n", size.text().c_str(), body.text().c_str(),
                   area.text().c_str(), extents::inWindow(named(ui, "callscreen.title")).text().c_str());
      EXPECT_EQ(panel->model().level(), BtmExpansion::twoRows) << "the panel opens with both rows";
      EXPECT_EQ(area.y + area.height, body.y + body.height) << "the panel sits at the bottom";
      EXPECT_EQ(placementFaults(ui, "callactions", kActions, "callscreen.title"), "");
      EXPECT_EQ(placementFaults(ui, "callscreen", {"title", "avatar"}, ""), "");
      saveShot("call-" + size.text());

      panel->model().toggleDtmfInput();
      ui.waitFor([] { return false; }, 700ms);
      EXPECT_EQ(placementFaults(ui, "dtmfpad", kKeys, ""), "");
      for (const auto& key : kKeys) {
        const double font = extents::smallestFont(named(ui, "dtmfpad." + key));
        EXPECT_GE(font, kReadableLetters) << key;
      }
      EXPECT_EQ(placementFaults(ui, "dtmfpad", {"fieldScroll", "close"}, ""), "");
      // Hang up stays in reach under the keys.
      EXPECT_EQ(placementFaults(ui, "callactions", {"pad_hangup"}, "dtmfpad.key_0"), "");
      saveShot("call-" + size.text() + "-keypad");
      panel->model().closeDtmf();
      ui.waitFor([] { return false; }, 500ms);
    }
  }
  call_screens::installCallScreenControl(nullptr);
  call_screens::installCallScreenCalls(nullptr);
  ScreenRegistry::instance().remove(Screen::calls);
  control.dispose();
  rt::removePortNameMapping("pjsipPort");
}

}  // namespace
