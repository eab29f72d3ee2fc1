#pragma once
// What of a request and an answer may go into a log line. URLs may carry
// passwords in their query or user part, headers may carry cookies and
// credentials; neither reaches the log.
#include <string>
#include <string_view>

namespace net {

// scheme://host[:port]/path of a URL, without user part, query and
// fragment. A text that is no URL gives "<url>".
std::string redactUrl(std::string_view url);

// True for headers that carry cookies or credentials (Set-Cookie, Cookie,
// Authorization, Proxy-Authorization, (Proxy-)Authentication-Info,
// WWW-Authenticate and any name
// holding "token", "password", "secret", "credential" or "session").
bool isSensitiveHeader(std::string_view name);

// Removes every occurrence of `secret` (when non-empty) from `text`.
std::string scrub(std::string text, std::string_view secret);

}  // namespace net
