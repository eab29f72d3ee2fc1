#pragma once
// Listening sockets for the peers a test plays itself (a registrar, a
// server that never answers), and a peer that takes each connection and
// closes it at once, counting them.
#include <atomic>
#include <filesystem>
#include <thread>

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at `port` (address reuse on, closed
// on exec); -1 when it cannot listen there.
int listenOnLoopback(int port);

// A stream socket listening at the Unix socket `path`; -1 when it cannot.
int listenOnUnixSocket(const std::filesystem::path& path);

// Takes each connection made to the listening socket it is given (and owns)
// and closes it at once, counting them: a server that never answers.
class ConnectionCounter {
 public:
  explicit ConnectionCounter(int listener);
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  bool ready() const { return listener_ >= 0; }
  int count() const { return count_; }

 private:
  int listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

}  // namespace testsupport
