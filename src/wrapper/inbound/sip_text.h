#pragma once
// Small readers of SIP text shared by the engine's checks of what it
// receives (datagram_filter.h, multipart_body.h, refusal_stand_in.h) and
// its other readers of names and values written in any case.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pjw {

// A character of a SIP token (a method, a header name, an option tag).
inline bool isSipTokenChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::string_view("-.!%*_+`'~").find(ch) != std::string_view::npos;
}

// Whether `text` is one or more decimal digits.
inline bool allDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The decimal number `text` is (digits only, leading zeros allowed) when it
// is at most `most`; nothing otherwise. Never overflows.
inline std::optional<std::size_t> decimalNumber(std::string_view text, std::size_t most) {
  if (!allDigits(text)) return std::nullopt;
  std::size_t value = 0;
  for (const char ch : text) {
    const auto digit = static_cast<std::size_t>(ch - '0');
    if (digit > most || value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A blank of SIP text: a space or a tab.
inline bool isBlank(char ch) { return ch == ' ' || ch == '\t'; }

// The first place at `at` or after that holds no blank (the end of `text`
// when none).
inline std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// `text` without the blanks around it.
inline std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// SIP names and tokens are ASCII: other bytes are left as they are,
// whatever the process's locale.
inline char lowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

inline std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = lowerAscii(ch);
  return out;
}

// Whether `text` is `lower` (given in lower case) in any case.
inline bool equalsLower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) { return lowerAscii(a) == b; });
}

// Where `lower` (given in lower case) first stands in `text` in any case,
// at `from` or after; npos when nowhere.
inline std::size_t findLower(std::string_view text, std::string_view lower, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), lower.begin(),
                                 lower.end(), [](char a, char b) { return lowerAscii(a) == b; });
  return found == text.end() && !lower.empty() ? std::string_view::npos
                                               : static_cast<std::size_t>(found - text.begin());
}

// Whether `text` is UTF-8 (RFC 3629: shortest forms only, no surrogates,
// nothing beyond U+10FFFF). A NUL is a character like any other here.
inline bool isUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// A header line ("Name: value", without its CRLF) split at its colon.
struct HeaderLine {
  std::string_view name;  // blanks around it trimmed
  std::string_view text;  // all that follows the colon, as written
  std::string_view value() const { return trimmedBlanks(text); }
};

// The line as a header line; nothing when it is none that belle-sip
// parses: no colon, a name that is no token, or a line that starts with a
// blank (a folded one).
inline std::optional<HeaderLine> headerLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || isBlank(line.front())) return std::nullopt;
  const std::string_view name = trimmedBlanks(line.substr(0, colon));
  if (name.empty() || !std::all_of(name.begin(), name.end(), isSipTokenChar)) return std::nullopt;
  return HeaderLine{name, line.substr(colon + 1)};
}

// Calls `each` with every item (blanks trimmed, empty ones too) of a
// comma-separated list of tokens ("gzip, identity").
template <typename Each>
void forEachListItem(std::string_view list, Each&& each) {
  for (std::size_t from = 0; from <= list.size();) {
    const std::size_t comma = std::min(list.find(',', from), list.size());
    each(trimmedBlanks(list.substr(from, comma - from)));
    from = comma + 1;
  }
}

// The values (blanks trimmed) of the header lines of `head` (lines ended by
// CRLF, unfolded) whose name is one of `lowerNames` in any case; a start
// line, or any other line that is no header line, matches none.
inline std::vector<std::string_view> headerValues(std::string_view head, std::initializer_list<std::string_view> lowerNames) {
  std::vector<std::string_view> values;
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::optional<HeaderLine> header = headerLine(head.substr(pos, eol - pos));
    pos = eol + 2;
    if (!header) continue;
    for (const std::string_view wanted : lowerNames) {
      if (equalsLower(header->name, wanted)) {
        values.push_back(header->value());
        break;
      }
    }
  }
  return values;
}

}  // namespace pjw
