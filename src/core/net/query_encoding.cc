#include "net/query_encoding.h"

#include <glib.h>

namespace net {

std::string encodeQueryValue(std::string_view value, Blank blank) {
  // GLib escapes everything but the unreserved characters of RFC 3986.
  char* escaped = g_uri_escape_bytes(reinterpret_cast<const guint8*>(value.data()), value.size(), nullptr);
  std::string out(escaped);
  g_free(escaped);
  if (blank == Blank::plus) {
    // A "+" of the value is already "%2B", so "+" for a blank stays unambiguous.
    // Built anew: GCC 12 warns (wrongly) about replace() here.
    std::string plus;
    plus.reserve(out.size());
    for (std::string::size_type at = 0; at < out.size();) {
      if (out.compare(at, 3, "%20") == 0) {
        plus += '+';
        at += 3;
      } else {
        plus += out[at++];
      }
    }
    out = std::move(plus);
  }
  return out;
}

}  // namespace net
