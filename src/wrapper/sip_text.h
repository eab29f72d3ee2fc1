#pragma once
// Small readers of SIP text shared by the engine's checks of what it
// receives (datagram_filter.h, multipart_body.h, refusal_stand_in.h).
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace pjw {

// A character of a SIP token (a method, a header name, an option tag).
inline bool isSipTokenChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::string_view("-.!%*_+`'~").find(ch) != std::string_view::npos;
}

// `text` without the blanks (spaces and tabs) around it.
inline std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether `text` is `lower` (given in lower case) in any case.
inline bool equalsLower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The values (blanks trimmed) of the header lines of `head` (lines ended by
// CRLF, unfolded) whose name is one of `lowerNames` in any case; a start
// line matches none.
inline std::vector<std::string_view> headerValues(std::string_view head, std::initializer_list<std::string_view> lowerNames) {
  std::vector<std::string_view> values;
  for (std::size_t pos = 0; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimmedBlanks(line.substr(0, colon));
    for (const std::string_view wanted : lowerNames) {
      if (equalsLower(name, wanted)) {
        values.push_back(trimmedBlanks(line.substr(colon + 1)));
        break;
      }
    }
  }
  return values;
}

}  // namespace pjw
