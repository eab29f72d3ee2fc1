// Door camera streams on real GStreamer under Xvfb: a motion-JPEG clip made
// by gst-launch-1.0 and served over http on 127.0.0.1 plays silently in a
// GTK widget; other schemes never open. The server that never answers has
// a program of its own (camera_silent_server_test.cc).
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
using call_screen_test::makeClip;

// The environment is set once, before GStreamer's threads exist: they read it.
TempHome home;

template <typename T>
bool await(UiHarness& ui, rt::Task<T>& task, std::chrono::milliseconds limit) {
  return ui.waitFor([&] { return task.isDone(); }, limit);
}

TEST(CameraStream, AClipOverHttpPlaysSilentlyInAWidget) {
  UI_HARNESS(ui);
  TempDir dir;
  std::string clip = makeClip(dir.path());
  ASSERT_FALSE(clip.empty()) << "gst-launch-1.0 could not make the clip";
  ClipServer server(clip, false);
  std::string uri = "http://127.0.0.1:" + std::to_string(server.port()) + "/video";

  auto player = call_screens::defaultStreamPlayerFactory()(uri);
  player->setVolume(0);
  auto init = player->initialize();
  ASSERT_TRUE(await(ui, init, 10s));
  init.result();
  ASSERT_TRUE(player->videoSize());
  EXPECT_EQ(player->videoSize()->width, 320);
  EXPECT_EQ(player->videoSize()->height, 240);
  EXPECT_DOUBLE_EQ(player->videoSize()->aspectRatio, 4.0 / 3);
  auto* widget = static_cast<GtkWidget*>(player->videoWidget());
  ASSERT_NE(widget, nullptr);
  ASSERT_NE(gtk_widget_get_parent(widget), nullptr);  // held offscreen, no window of the sink's own
  EXPECT_TRUE(GTK_IS_OFFSCREEN_WINDOW(gtk_widget_get_parent(widget)));
  Gtk::Box box;
  gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget);
  box.pack_start(*Glib::wrap(widget), true, true);
  ui.show(box, 400, 300);
  auto play = player->play();
  ASSERT_TRUE(await(ui, play, 10s));
  play.result();
  EXPECT_TRUE(player->isPlaying());
  EXPECT_EQ(player->volume(), 0);
  EXPECT_TRUE(ui.waitFor([&] { return gtk_widget_get_mapped(widget); }, 5s));
  player->dispose();
  EXPECT_EQ(player->state(), media::PlaybackState::disposed);
  EXPECT_TRUE(ui.waitFor([] { return media::pendingReleases() == 0; }, 10s)) << "the pipeline stops off the loop";
}

TEST(CameraStream, OtherSchemesNeverOpen) {
  UI_HARNESS(ui);
  for (std::string uri : {"file:///etc/passwd", "udp://0.0.0.0:5004", "/etc/passwd", "fd://0"}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(media::isNetworkStreamUri(uri));
    auto player = call_screens::defaultStreamPlayerFactory()(uri);
    auto init = player->initialize();
    ASSERT_TRUE(await(ui, init, 2s));
    EXPECT_THROW(init.result(), media::MediaError);
    EXPECT_EQ(player->state(), media::PlaybackState::failed);
    EXPECT_EQ(player->videoWidget(), nullptr);
  }
}

}  // namespace
