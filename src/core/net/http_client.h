#pragma once
// The program's one HTTP(S) client. Every request:
// - carries the user agent "Marivelt Softphone linux/1.6.2";
// - verifies TLS against the system roots plus the maker's root
//   certificate (tls_trust.h), with host-name check, TLS 1.2 at least;
// - follows no redirect unless the request asks for it;
// - has a time limit (HttpRequest::timeout) and a size limit;
// - speaks http and https only;
// - is logged (at FINE) without query, user part, headers or body.
//
// send() runs the transfer on a thread of its own and completes on the
// calling worker, so a worker never waits for the network.
#include <memory>
#include <optional>
#include <string>

#include "net/http_types.h"
#include "runtime/task.h"

namespace net {

// An answer read while it arrives: the head first, then the body in chunks on
// the worker that opened it. Dropping the stream ends the transfer.
class HttpStream {
 public:
  struct Shared;
  explicit HttpStream(std::shared_ptr<Shared> shared, HttpResponse head);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Status, reason and headers; the body stays empty.
  const HttpResponse& head() const { return head_; }
  // The next piece of the body, none at its end. Fails with HttpError when
  // the transfer breaks, takes too long or grows too large.
  rt::Task<std::optional<std::string>> next();
  // The rest of the body.
  rt::Task<std::string> readAll();
  // Replaces the request's body limit, for a reader that stores the body
  // piece by piece instead of holding it.
  void setMaxBodyBytes(std::size_t limit);

 private:
  std::shared_ptr<Shared> shared_;
  HttpResponse head_;
};

class HttpClient {
 public:
  HttpClient() = delete;

  // The answer, whatever its status code. Fails with HttpError when no
  // answer came (refused, TLS refused, timeout, too large, broken) and with
  // std::invalid_argument for a request that cannot be sent (no http or
  // https URL, bad method). Call on a worker.
  static rt::Task<HttpResponse> send(HttpRequest request);

  // The same, blocking the calling thread: for threads that are no worker.
  static HttpResponse sendBlocking(const HttpRequest& request);

  // The answer as a stream, handed over as soon as its head is there.
  // `timeout` bounds the wait for the head and then each wait for more of
  // the body; `maxResponseBytes` bounds the whole body.
  static rt::Task<std::shared_ptr<HttpStream>> openStream(HttpRequest request);
};

}  // namespace net
