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
    // Copied over rather than replaced in place: GCC 12 takes replace() here
    // for an overlapping copy (-Wrestrict).
    std::string joined;
    joined.reserve(out.size());
    for (std::string::size_type at = 0; at < out.size();) {
      if (out.compare(at, 3, "%20") == 0) {
        joined += '+';
        at += 3;
      } else {
        joined += out[at++];
      }
    }
    out = std::move(joined);
  }
  return out;
}

}  // namespace net
