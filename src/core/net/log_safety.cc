/*
 * Cuts text down before it is logged: a URL is parsed by libcurl and rebuilt from chosen parts, a
 * header name is judged by its trimmed, lower-cased form, and a known secret is overwritten in
 * free text. The three functions share no state, so they can be called in any order.
 */
#include "net/log_safety.h"

#include <curl/curl.h>

#include <array>
#include <memory>

#include "helper/string_utils.h"

namespace net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

}  // namespace

std::string redactUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  // The copy gives libcurl the terminating null that a string_view may lack. With flags 0 a text
  // without a scheme, such as "example.com/a", is refused and ends as the placeholder.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return "<url>";
  CurlText scheme, host, port, path;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK ||
      curl_url_get(handle.get(), CURLUPART_HOST, &host.text, 0) != CURLUE_OK) {
    return "<url>";
  }
  std::string out = std::string(scheme.text) + "://" + host.text;
  if (curl_url_get(handle.get(), CURLUPART_PORT, &port.text, 0) == CURLUE_OK && port.text) {
    out += std::string(":") + port.text;
  }
  if (curl_url_get(handle.get(), CURLUPART_PATH, &path.text, 0) == CURLUE_OK && path.text) out += path.text;
  return out;
}

bool isSensitiveHeader(std::string_view name) {
  std::string lower = helper::StringUtils::toLower(helper::StringUtils::trim(name));
  static constexpr std::array<std::string_view, 8> kExact = {
      "set-cookie",    "set-cookie2",         "cookie",
      "authorization", "proxy-authorization", "authentication-info",
      "proxy-authentication-info", "www-authenticate"};
  for (auto exact : kExact) {
    if (lower == exact) return true;
  }
  static constexpr std::array<std::string_view, 5> kParts = {"token", "password", "secret", "credential", "session"};
  for (auto part : kParts) {
    if (lower.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "...");
    // Going on behind the inserted dots keeps a secret such as "." from matching its own
    // replacement for ever.
    pos += 3;
  }
  return text;
}

}  // namespace net
