#include "net/query_encoding.h"

#include <glib.h>

namespace net {

std::string encodeQueryValue(std::string_view value, Blank blank) {
  // GLib escapes everything but the unreserved characters of RFC 3986.
  char* escaped = g_uri_escape_bytes(reinterpret_cast<const guint8*>(value.data()), value.size(), nullptr);
  std::string_view text(escaped);
  std::string out;
  out.reserve(text.size());
  // A "+" of the value is already "%2B", so "+" for a blank stays unambiguous.
  for (std::size_t at = 0; at < text.size();) {
    if (blank == Blank::plus && text.compare(at, 3, "%20") == 0) {
      out += '+';
      at += 3;
    } else {
      out += text[at++];
    }
  }
  g_free(escaped);
  return out;
}

}  // namespace net
