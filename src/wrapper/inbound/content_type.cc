/*
 * Reads a Content-Type value strictly: one piece that breaks the accepted form makes the whole
 * value unreadable. The value is first cut at the semicolons outside quotes, then the media type
 * and each parameter are checked in turn. Type and subtype come out in lower case, while parameter
 * values keep their case and their quotes, which unquoted() takes off.
 */
#include "content_type.h"

#include <algorithm>

#include "sip_text.h"

namespace pjw {
namespace {

constexpr std::size_t kMaxParameterValue = 256;

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isSipTokenChar);
}

// A quoted string of visible ASCII characters that no reader of
// parameters can take for more than one value: no escape, no blank, no
// ';', ',' or '=' ("application/rlmi+xml", "<list@example.com>", "UTF-8").
bool isPlainQuoted(std::string_view text) {
  // Three characters at least, so an empty quoted string is refused.
  if (text.size() < 3 || text.front() != '"' || text.back() != '"') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char ch) {
    return ch > ' ' && ch < 0x7F && std::string_view("\"\\;,=").find(ch) == std::string_view::npos;
  });
}

}  // namespace

// Gives every match in the order written, so a repeated parameter stays visible.
std::vector<ContentType::Parameter> ContentType::named(std::string_view lowerName) const {
  std::vector<Parameter> found;
  for (const Parameter& parameter : parameters) {
    if (equalsLower(parameter.name, lowerName)) found.push_back(parameter);
  }
  return found;
}

std::optional<ContentType> readContentType(std::string_view value) {
  // Each ';' outside quotes ends a piece; the first is the media type.
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  // Runs one step past the end to close the last piece: "text/plain;charset=utf-8" gives
  // "text/plain" at i = 10 and "charset=utf-8" at i = 24. So pieces is never empty, even for an
  // empty value.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i == value.size() || (!quoted && value[i] == ';')) {
      pieces.push_back(trimmedBlanks(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  if (quoted) return std::nullopt;
  const std::size_t slash = pieces.front().find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view type = trimmedBlanks(pieces.front().substr(0, slash));
  const std::string_view subtype = trimmedBlanks(pieces.front().substr(slash + 1));
  if (!isToken(type) || !isToken(subtype)) return std::nullopt;
  ContentType read{lowerAscii(type), lowerAscii(subtype), {}};
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::size_t equals = pieces[i].find('=');
    // A trailing semicolon leaves an empty piece, which is refused here too.
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = trimmedBlanks(pieces[i].substr(0, equals));
    const std::string_view parameter = trimmedBlanks(pieces[i].substr(equals + 1));
    if (!isToken(name) || parameter.size() > kMaxParameterValue ||
        !(isToken(parameter) || isPlainQuoted(parameter))) {
      return std::nullopt;
    }
    read.parameters.push_back({name, parameter});
  }
  return read;
}

std::string_view unquoted(std::string_view value) {
  // The length check keeps a lone quote from counting as both ends.
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' ? value.substr(1, value.size() - 2) : value;
}

bool namesUtf8(std::string_view charset) {
  return equalsLower(charset, "utf-8") || equalsLower(charset, "utf8") || equalsLower(charset, "us-ascii") ||
         equalsLower(charset, "ascii");
}

}  // namespace pjw
