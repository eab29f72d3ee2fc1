#include "pj/types/generic_uri.h"

#include <glib.h>

#include <memory>

namespace pj {

std::optional<GenericUri> GenericUri::parse(std::string_view text) {
  // GLib needs a NUL-terminated text; an embedded NUL is no URI anyway.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string copy(text);
  GError* error = nullptr;
  // ENCODED keeps escapes as written, so printing gives the text back.
  GUri* uri = g_uri_parse(copy.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, &g_uri_unref);
  GenericUri result;
  result.scheme_ = g_uri_get_scheme(uri);
  gchar* printed = g_uri_to_string(uri);
  result.text_ = printed ? printed : "";
  g_free(printed);
  return result;
}

}  // namespace pj
