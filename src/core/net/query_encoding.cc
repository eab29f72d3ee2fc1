#include "net/query_encoding.h"

#include <glib.h>

namespace net {

std::string encodeQueryValue(std::string_view value, Blank blank) {
  // GLib escapes everything but the unreserved characters of RFC 3986.
  char* escaped = g_uri_escape_bytes(reinterpret_cast<const guint8*>(value.data()), value.size(), nullptr);
  std::string_view in(escaped);
  std::string out;
  out.reserve(in.size());
  // A "+" of the value is already "%2B", so "+" for a blank stays unambiguous.
  for (std::string_view::size_type i = 0; i < in.size();) {
    if (blank == Blank::plus && in.substr(i, 3) == "%20") {
      out += '+';
      i += 3;
    } else {
      out += in[i++];
    }
  }
  g_free(escaped);
  return out;
}

}  // namespace net
