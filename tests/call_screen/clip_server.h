#pragma once
// A door camera for tests: a motion-JPEG clip made by gst-launch-1.0 and a
// one-file HTTP server on 127.0.0.1 that streams it (or never answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace call_screen_test {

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
inline std::string makeClip(const std::filesystem::path& dir) {
  auto file = dir / "clip.mjpeg";
  std::string command =
      "gst-launch-1.0 -q videotestsrc num-buffers=40 ! video/x-raw,width=320,height=240,framerate=10/1 ! jpegenc ! "
      "multipartmux boundary=frame ! filesink location=" +
      file.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace call_screen_test
