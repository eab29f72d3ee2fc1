// The door intercom end to end: a door contact whose camera streams a clip
// from 127.0.0.1, the door (sipp behind kamailio) rings, the user answers on
// the call screen that opened for it, and the camera's stream is shown, with
// the quick-access bar switched off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app_e2e.h"
#include "call_control/call_control.h"
#include "clip_server.h"
#include "config/config.h"
#include "sipp_scenarios.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

constexpr const char* kDoorNumber = "4711";

std::shared_ptr<pj::UiCall> callIn(pj::CallState state) {
  std::shared_ptr<pj::UiCall> found;
  for (const auto& call : call_control::CallControl::existing()->callRepository().getAll()) {
    if (call->state() == state) found = call;
  }
  return found;
}

AppE2eOptions doorOptions(int cameraPort) {
  Config config;
  LocalContact door(std::string("55555555-aaaa-bbbb-cccc-000000000066"));
  door.name = "Front door";
  door.number = kDoorNumber;
  door.videoFeed = "http://127.0.0.1:" + std::to_string(cameraPort) + "/door.mjpeg";
  config.contacts.set(door.uuid, door);
  config.userInterface.showQuickAccessBar = false;
  const Json map = config.toMap();
  AppE2eOptions options;
  options.sections = {{"contacts", map["contacts"]}, {"userInterface", map["userInterface"]}};
  return options;
}

TEST(DoorCameraE2e, ARingingDoorCallAnsweredOnTheCallScreenShowsTheCamera) {
  TempDir clipDir;
  const std::string clip = call_screen_test::makeClip(clipDir.path());
  ASSERT_FALSE(clip.empty()) << "gst-launch-1.0 made no clip";
  call_screen_test::ClipServer camera(clip, false);

  APP_E2E_WITH(app, doorOptions(camera.port()));
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("mainPage.topBar") && !ui.find("mainPage.topBar")->get_visible(); }, 5s))
      << "the quick-access bar is shown";
  RtpSink rtp;
  const int proxy = app.kamailio().port();
  auto door = startSipp(app.work(), "door", stayingCaller(app.username(), proxy, rtp.port(), "Door", kDoorNumber),
                        freePort(), "127.0.0.1:" + std::to_string(proxy));

  ASSERT_TRUE(ui.waitFor([&] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the door rings";
  auto call = callIn(pj::CallState::incoming);
  ASSERT_TRUE(ui.waitFor([&] {
    return app.page()->body().screen == Screen::calls && ui.find("callactions.answer") &&
           ui.find("callactions.answer")->get_mapped();
  }, 5s));
  // The camera's feed starts while the call rings and the screen lays out
  // again: the click goes where Answer is once the screen is still.
  app.settle(1s);
  ui.clickWithXdotool("callactions.answer");
  ASSERT_TRUE(ui.waitFor([&] { return call->state() == pj::CallState::connected; }, 15s)) << "sipp gets the 200";
  EXPECT_TRUE(ui.waitFor([&] {
    auto* video = ui.find("callscreen.video");
    return video && video->get_mapped();
  }, 20s)) << "the door camera is not shown (" << camera.requests() << " requests at the camera)";
  EXPECT_GE(camera.requests(), 1);

  ui.clickWithXdotool("callactions.hangup");
  EXPECT_TRUE(ui.waitFor([&] { return call_control::CallControl::existing()->callRepository().getAll().empty(); }, 10s));
  EXPECT_EQ(door->wait(10s), 0) << "the door got the BYE";
}

}  // namespace
