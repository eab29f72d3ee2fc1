// The call screen with a real player against a door camera that never
// answers: after 15 s the avatar, the toast and the stream blocked, and the
// camera's password never in the log. A program of its own: it waits the
// whole 15 s and gets a time-out of its own.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include "call_screen_fixture.h"
#include "clip_server.h"
#include "media/media_player.h"
#include "temp_home.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;
using call_screen_test::ClipServer;

// The environment is set once, before GStreamer's threads exist: they read it.
TempHome home;

// The call screen with a real player against a server that never answers.
class SilentServerTest : public ::testing::Test {};

TEST_F(SilentServerTest, GivesTheAvatarAndTheToastAfter15Seconds) {
  UI_HARNESS(ui);
  ClipServer server("", true);
  std::string text = "admin:door-secret@127.0.0.1:" + std::to_string(server.port()) + "/video";
  auto control = std::make_shared<main_call_test::TestCallControl>();
  pj::UiCall::Repository repo;
  call_screen_test::ScriptedCalls calls;
  calls.repo = &repo;
  auto call = pj::UiCall::fromAnnouncement(
      control, main_call_test::announcement(1, Direction::incoming, pj::PjInvState::confirmed));
  repo.add(call);
  calls.main = call;
  calls.streams[1] = text;
  call_screens::installCallScreenCalls(&calls);
  RecordingContext context;
  auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  {
    auto model = call_screens::CallScreenModel::create(context);
    EXPECT_TRUE(ui.waitFor([&] { return !context.toasts.empty(); }, 20s));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 15s);
    EXPECT_EQ(context.toasts, std::vector<std::string>{"Video cannot be loaded"});
    EXPECT_EQ(model->mainPlayer(), nullptr);
    EXPECT_FALSE(model->showsStream(call));
    EXPECT_EQ(calls.blocks.count("http://" + text), 1u);
    EXPECT_GE(server.requests(), 1);
    model->dispose();
  }
  EXPECT_TRUE(ui.waitFor([] { return media::pendingReleases() == 0; }, 10s));
  std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("timeout initialize()"), std::string::npos);
  EXPECT_EQ(logged.find("door-secret"), std::string::npos) << "the camera's password reached the log";
  call_screens::installCallScreenCalls(nullptr);
}

}  // namespace
