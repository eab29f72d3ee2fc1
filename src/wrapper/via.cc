/*
 * Fills a host and a port from a Via value in two passes. The sent-by sets both first, then the
 * parameters overwrite what they name, so the order of the passes decides which wins. A port that
 * does not parse leaves the value set before it, and a return before the last step leaves the
 * result invalid.
 */
#include "via.h"

#include <cctype>
#include <charconv>
#include <optional>

namespace pjw {
namespace {

std::string trim(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// The whole text must be a number from 1 to 65535: "5060x", "+5060", "70000" and an empty text all
// give nothing.
std::optional<int> portOf(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 65535) return std::nullopt;
  return value;
}

}  // namespace

ViaSource viaSource(const std::string& via) {
  ViaSource source;
  // Only the first of several comma-separated values is the last hop.
  std::string first = trim(via.substr(0, via.find(',')));
  const auto space = first.find(' ');  // "SIP/2.0/UDP host:port;params"
  if (space == std::string::npos) return source;
  std::string rest = trim(first.substr(space + 1));
  const auto semicolon = rest.find(';');
  std::string sentBy = trim(rest.substr(0, semicolon));
  const std::string params = semicolon == std::string::npos ? "" : rest.substr(semicolon + 1);
  if (!sentBy.empty() && sentBy.front() == '[') {
    const auto close = sentBy.find(']');
    if (close == std::string::npos) return source;
    source.host = sentBy.substr(1, close - 1);
    // In "[::1]:5070" the bracket closes at 4, so the port is read from 6. With nothing after the
    // colon the default port stays.
    if (close + 1 < sentBy.size() && sentBy[close + 1] == ':') {
      if (auto p = portOf(sentBy.substr(close + 2))) source.port = *p;
    }
  } else {
    const auto colon = sentBy.find(':');
    source.host = sentBy.substr(0, colon);
    if (colon != std::string::npos) {
      if (auto p = portOf(sentBy.substr(colon + 1))) source.port = *p;
    }
  }
  std::size_t pos = 0;
  // After a trailing ';' pos equals the size, where substr still gives an empty text.
  while (pos <= params.size()) {
    const auto next = params.find(';', pos);
    const std::string param = trim(params.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    const auto eq = param.find('=');
    const std::string name = param.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : trim(param.substr(eq + 1));
    if (name == "received" && !value.empty()) source.host = value;
    if (name == "rport" && !value.empty()) {
      if (auto p = portOf(value)) source.port = *p;
    }
    if (next == std::string::npos) break;
    pos = next + 1;
  }
  source.valid = !source.host.empty();
  return source;
}

}  // namespace pjw
