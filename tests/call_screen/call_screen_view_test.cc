// The call screen's view on the display: the door camera's clip, served on
// 127.0.0.1, plays in "callscreen.video" under the party's title; a second
// call is a bubble whose card answers it.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "call_screen_fixture.h"
#include "clip_server.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "ui/call_screens/call_screen_control.h"
#include "views/call_screens/call_screen_view.h"

namespace {

using namespace std::chrono_literals;
using call_screen_test::ClipServer;
using call_screens::UiCallPtr;

// What the information bar and the action buttons use: the test's calls.
class RepoControl : public call_screens::CallScreenControl {
 public:
  // Keeps a reference and no copy, so calls added to the repository later are seen too; the
  // repository must outlive this object.
  explicit RepoControl(pj::UiCall::Repository& repo) : repo_(repo) {}
  std::vector<call_screens::UiCallPtr> getAll() const override { return repo_.getAll(); }
  std::vector<call_screens::UiCallPtr> getByState(const std::vector<pj::CallState>& states) const override {
    return repo_.getByState(states);
  }
  // The actions do nothing, because the bubble's answer button goes through the ScriptedCalls
  // object, whose ops the test checks.
  void doHangup() override {}
  void answer(call_screens::UiCallPtr) override {}
  void toggleHold() override {}
  void toggleMic() override {}
  void splitConference() override {}
  void setNewMain(call_screens::UiCallPtr, call_screens::UiCallPtr) override {}
  rt::Task<call_screens::UiCallPtr> doCall(std::optional<std::string>, std::optional<pj::NamedUri>,
                                           std::optional<Json>) override {
    // co_return makes this a coroutine, so the caller gets a proper task whose result is a null
    // call.
    co_return nullptr;
  }
  const Identity& identity() const override { return identity_; }

 private:
  pj::UiCall::Repository& repo_;
  Identity identity_;
};

class CallScreenViewTest : public ::testing::Test {
 protected:
  // Each id gets its own address, 201 for call 1 and 202 for call 2, so the parties can be told
  // apart.
  UiCallPtr add(std::int64_t id, pj::PjInvState inv) {
    auto call = pj::UiCall::fromAnnouncement(
        control, main_call_test::announcement(id, Direction::incoming, inv,
                                              "sip:" + std::to_string(200 + id) + "@pbx.example"));
    repo.add(call);
    return call;
  }
  TempHome home;
  TempDir dir;
  std::shared_ptr<main_call_test::TestCallControl> control = std::make_shared<main_call_test::TestCallControl>();
  pj::UiCall::Repository repo;
  call_screen_test::ScriptedCalls calls;
};

TEST_F(CallScreenViewTest, TheClipPlaysInTheCentreAndABubbleAnswers) {
  UI_HARNESS(ui);
  std::string clip = call_screen_test::makeClip(dir.path());
  ASSERT_FALSE(clip.empty());
  ClipServer server(clip, false);
  calls.repo = &repo;
  auto door = add(1, pj::PjInvState::confirmed);
  auto ringing = add(2, pj::PjInvState::incoming);
  calls.main = door;
  calls.streams[1] = "127.0.0.1:" + std::to_string(server.port()) + "/video";
  // Both installed pointers must be set before the view is built. The view lives in an inner block
  // so that it is gone before they are cleared.
  call_screens::installCallScreenCalls(&calls);
  RepoControl screenControl(repo);
  call_screens::installCallScreenControl(&screenControl);
  {
    call_screens::CallScreenView view;
    ui.show(view, 1000, 760);
    // Real time here, not the virtual clock: the wait covers the 100 ms setup delay and the start
    // of a real player.
    ASSERT_TRUE(ui.waitFor(
        [&] {
          auto* video = ui.find("callscreen.video");
          return video && video->get_mapped();
        },
        15s));
    EXPECT_EQ(ui.find("callscreen.avatar"), nullptr);
    EXPECT_EQ(ui.textOf("callscreen.title"), door->remoteInfo.getPuiName());
    EXPECT_LE(ui.find("callscreen.video")->get_allocated_width(), 320);
    ASSERT_TRUE(view.model().mainPlayer());
    EXPECT_EQ(view.model().mainPlayer()->volume(), 0);

    ASSERT_NE(ui.find("bubbles.call_2"), nullptr);
    // The call was already ringing when the view opened, so its card is closed. Only a ringing
    // call added later expands itself.
    EXPECT_EQ(ui.find("bubbles.answer_2"), nullptr);
    ui.click("bubbles.call_2");
    ASSERT_TRUE(ui.waitFor([&] { return ui.find("bubbles.answer_2") != nullptr; }));
    ui.click("bubbles.answer_2");
    EXPECT_EQ(calls.ops, std::vector<std::string>{"answer 2"});
  }
  // Players may still be closing after the view is gone. Waiting here keeps the clip server and
  // the temporary directory alive until they have finished.
  EXPECT_TRUE(ui.waitFor([] { return media::pendingReleases() == 0; }, 10s));
  // The installed pointers lead to a local and to a fixture member, so they are cleared before
  // either is destroyed.
  call_screens::installCallScreenControl(nullptr);
  call_screens::installCallScreenCalls(nullptr);
}

}  // namespace
