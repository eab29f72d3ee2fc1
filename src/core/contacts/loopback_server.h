#pragma once
// The HTTP server on 127.0.0.1 that catches the browser's answer of a login
// (libsoup's SoupServer on the calling worker's main context). Only a GET of
// "/" carrying the login's state ends the wait; every other request gets 404.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace contacts {

class LoopbackClosed : public std::runtime_error {
 public:
  LoopbackClosed() : std::runtime_error("loopback server was closed") {}
};

class LoopbackServer {
 public:
  struct Answer {
    std::optional<std::string> code;
    std::optional<std::string> error;
  };
  // The page sent to the browser, by whether a code came.
  using PageFn = std::function<std::string(bool gotCode)>;
  // Port, and whether it was free.
  using PortReport = std::function<void(int, bool)>;

  // Listens on the first free port of `ports`; null when none is free.
  static std::unique_ptr<LoopbackServer> bind(const std::vector<int>& ports, std::string state, PageFn page,
                                              const PortReport& report);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // The first request carrying the state; fails with LoopbackClosed when
  // the server is closed before.
  rt::Task<Answer> answer() const { return answer_.task(); }
  void close();

 private:
  struct Impl;
  LoopbackServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  rt::Completer<Answer> answer_;
};

}  // namespace contacts
