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
#include "net/http_types.h"
#include "runtime/task.h"

namespace net {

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
};

}  // namespace net
