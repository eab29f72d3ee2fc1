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
    for (std::string::size_type at = out.find("%20"); at != std::string::npos; at = out.find("%20", at + 1)) {
      out.replace(at, 3, "+");
    }
  }
  return out;
}

}  // namespace net
