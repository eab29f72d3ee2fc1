#include "net/query_encoding.h"

#include <glib.h>

namespace net {

std::string encodeQueryValue(std::string_view value, Blank blank) {
  // GLib escapes everything but the unreserved characters of RFC 3986.
  char* escaped = g_uri_escape_bytes(reinterpret_cast<const guint8*>(value.data()), value.size(), nullptr);
  const std::string escapedText(escaped);
  g_free(escaped);
  if (blank != Blank::plus) return escapedText;
  // A "+" of the value is already "%2B", so "+" for a blank stays unambiguous.
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on replace here.
  std::string out;
  out.reserve(escapedText.size());
  std::string::size_type from = 0;
  for (auto at = escapedText.find("%20"); at != std::string::npos; at = escapedText.find("%20", from)) {
    out.append(escapedText, from, at - from);
    out += '+';
    from = at + 3;
  }
  out.append(escapedText, from, std::string::npos);
  return out;
}

}  // namespace net
