#pragma once
// Connections kept open for reuse by the requests that share this object
// (one per host, held by the caller, e.g. the picture loader). close()
// ends the reuse: requests made afterwards with it open new connections,
// and the kept connections are closed once no transfer uses them.
#include <atomic>
#include <memory>
#include <mutex>

namespace net {

class HttpConnections {
 public:
  HttpConnections();
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  void close();
  bool isClosed() const { return closed_; }
  // Objects made and not closed yet in this process (tests).
  static int openCount();

  // The libcurl share handle, null once closed (the client's use).
  void* shareHandle() const { return closed_ ? nullptr : share_; }

 private:
  void* share_ = nullptr;
  std::mutex mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace net
