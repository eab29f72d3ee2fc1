/*
 * Opens listening sockets whose descriptors pass to the caller, and counts connections on a thread
 * that ConnectionCounter starts and joins.
 */
#include "listening_sockets.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>

namespace testsupport {

int listenOnLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Lets a port be bound again while old connections on it linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int listenOnUnixSocket(const std::filesystem::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bind() creates the socket file and fails if the path already exists; closing the descriptor
  // does not remove it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

ConnectionCounter::ConnectionCounter(int listener) : listener_(listener) {
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd fd{listener_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice stop_. poll() ignores a negative descriptor, so a
      // failed listener just counts nothing.
      if (poll(&fd, 1, 20) <= 0) continue;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++count_;
      close(connection);
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  stop_ = true;
  // Joined before the close, so the thread cannot poll a number that has been reused.
  thread_.join();
  if (listener_ >= 0) close(listener_);
}

}  // namespace testsupport
