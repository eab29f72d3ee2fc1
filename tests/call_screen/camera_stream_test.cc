// Door camera streams on real GStreamer under Xvfb: a motion-JPEG clip made
// by gst-launch-1.0 and served over http on 127.0.0.1 plays silently in a
// GTK widget; other schemes never open; a server that never answers gives
// the avatar and the toast after 15 s, and the stream is blocked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "call_screen_fixture.h"
#include "media/media_player.h"
#include "temp_home.h"
#include "ui_harness.h"

namespace {

using namespace std::chrono_literals;

// A one-file HTTP server on 127.0.0.1: answers every request with `body`
// as a multipart stream, or (silent) accepts and never answers.
class ClipServer {
 public:
  ClipServer(std::string body, bool silent) : body_(std::move(body)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClipServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : clients_) ::close(c);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      ++requests_;
      clients_.push_back(client);
      timeval limit{2, 0};  // a reader that stops reading never blocks the server
      ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[4096];
      (void)::recv(client, buffer, sizeof buffer, 0);
      if (silent_) continue;
      std::string head =
          "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\nConnection: close\r\n\r\n";
      std::string all = head + body_;
      std::size_t sent = 0;
      while (sent < all.size()) {
        ssize_t n = ::send(client, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
    }
  }
  std::string body_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<int> clients_;
  std::thread thread_;
};

// 320x240 motion JPEG, 10 frames a second, 4 s.
std::string makeClip(const std::filesystem::path& dir) {
  auto file = dir / "clip.mjpeg";
  std::string command =
      "gst-launch-1.0 -q videotestsrc num-buffers=40 ! video/x-raw,width=320,height=240,framerate=10/1 ! jpegenc ! "
      "multipartmux boundary=frame ! filesink location=" +
      file.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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

// The call screen with a real player against a server that never answers.
class SilentServerTest : public ::testing::Test {};

TEST_F(SilentServerTest, GivesTheAvatarAndTheToastAfter15Seconds) {
  UI_HARNESS(ui);
  TempHome home;
  ClipServer server("", true);
  std::string text = "127.0.0.1:" + std::to_string(server.port()) + "/video";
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
  ui.pump();
  call_screens::installCallScreenCalls(nullptr);
}

}  // namespace
