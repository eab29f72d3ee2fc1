/*
 * Escapes text for XML through GLib and returns a copy, freeing GLib's own buffer.
 */
#include "helper/xml_escape.h"

#include <glib.h>

namespace helper {

std::string escapeXml(std::string_view text) {
  gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

}  // namespace helper
