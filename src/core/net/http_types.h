#pragma once
// Requests, answers and failures of the HTTP client (http_client.h).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace net {

class HttpConnections;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  // Extra request headers. A "User-Agent" given here is dropped: every
  // request carries the program's own.
  HttpHeaders headers;
  std::optional<std::string> body;
  // Whole request, connecting included.
  std::chrono::milliseconds timeout{30000};
  std::chrono::milliseconds connectTimeout{10000};
  // Off unless a caller asks: an answer 3xx comes back as it is.
  bool followRedirects = false;
  int maxRedirects = 5;
  // Larger answers fail with HttpErrorKind::tooLarge.
  std::size_t maxResponseBytes = 32 * 1024 * 1024;
  // When set: no response head within this time (from the start) fails
  // with HttpErrorKind::timeout.
  std::optional<std::chrono::milliseconds> headTimeout;
  // When set and open: connections to the host are kept for its next requests.
  std::shared_ptr<HttpConnections> connections;
  // Bytes of the body so far and the announced total; called on the
  // transfer's own thread.
  std::function<void(std::size_t received, std::optional<std::size_t> total)> onProgress;
};

struct HttpResponse {
  int statusCode = 0;
  std::string reasonPhrase;  // empty on HTTP/2, which has none
  HttpHeaders headers;       // of the last answer, in the order received
  std::string body;          // raw bytes

  // Value of the first header of that name (names compared without case).
  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> contentType() const { return header("content-type"); }
  bool isSuccess() const { return statusCode >= 200 && statusCode < 300; }
  bool isRedirect() const { return statusCode >= 300 && statusCode < 400; }
};

enum class HttpErrorKind {
  connect,   // refused, unreachable, name not resolved
  tls,       // handshake failed, certificate not trusted or not for this host
  timeout,   // no complete answer in time
  tooLarge,  // answer larger than the request allows
  protocol,  // broken answer, connection dropped mid-way, anything else
};

const char* httpErrorKindName(HttpErrorKind kind);

// A request that brought no answer. The message never holds the URL's query.
class HttpError : public std::runtime_error {
 public:
  HttpError(HttpErrorKind kind, const std::string& message, int curlCode = 0)
      : std::runtime_error(message), kind_(kind), curlCode_(curlCode) {}
  HttpErrorKind kind() const { return kind_; }
  int curlCode() const { return curlCode_; }

 private:
  HttpErrorKind kind_;
  int curlCode_;
};

}  // namespace net
