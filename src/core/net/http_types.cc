/*
 * Looks up response headers by name and gives error kinds the short names used in log lines.
 */
#include "net/http_types.h"

#include <strings.h>

namespace net {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Equal sizes are required first, so "Content" does not match "Content-Type"; later duplicates
    // are ignored.
    if (key.size() == name.size() && strncasecmp(key.c_str(), name.c_str(), key.size()) == 0) return value;
  }
  return std::nullopt;
}

const char* httpErrorKindName(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::tooLarge:
      return "tooLarge";
    case HttpErrorKind::protocol:
      return "protocol";
  }
  return "unknown";
}

}  // namespace net
