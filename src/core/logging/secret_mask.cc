#include "logging/secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {
namespace {

constexpr std::array<std::string_view, 9> kSecretWords = {"password", "passwd", "pwd",    "passphrase",   "secret",
                                                          "token",    "credential", "apikey", "authorization"};

bool isKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// End of a quoted value starting after the opening quote at `from`; honours
// backslash escapes. npos when the quote is not closed.
std::size_t closingQuote(const std::string& s, std::size_t from, char quote) {
  for (std::size_t i = from; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
      continue;
    }
    if (s[i] == quote) return i;
  }
  return std::string::npos;
}

// End (one past) of the bracketed value opening at `from` ('{' or '['):
// the matching close, quotes honoured; the end of the text when unclosed.
std::size_t closingBracket(const std::string& s, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < s.size(); i++) {
    char c = s[i];
    if (isQuote(c)) {
      std::size_t end = closingQuote(s, i + 1, c);
      if (end == std::string::npos) return s.size();
      i = end;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return s.size();
}

constexpr std::string_view kCdataOpen = "<![CDATA[";
constexpr std::string_view kCdataClose = "]]>";

// The text of an element starting at `from`: up to the next tag, taking in
// CDATA sections (a value with "]]>" is written as adjacent sections).
std::size_t elementTextEnd(const std::string& s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    if (s.compare(i, kCdataOpen.size(), kCdataOpen) == 0) {
      std::size_t close = s.find(kCdataClose, i + kCdataOpen.size());
      if (close == std::string::npos) return s.size();
      i = close + kCdataClose.size();
    } else if (s[i] == '<') {
      return i;
    } else {
      i++;
    }
  }
  return s.size();
}

// The value range that belongs to the key ending at `keyEnd`, or an empty
// range when no value follows.
std::pair<std::size_t, std::size_t> valueAfterKey(const std::string& s, std::size_t keyStart, std::size_t keyEnd) {
  std::size_t i = keyEnd;
  const bool quotedKey = keyStart > 0 && isQuote(s[keyStart - 1]) && i < s.size() && s[i] == s[keyStart - 1];
  if (quotedKey) i++;
  // <password>value</password>, <password><![CDATA[value]]></password>
  if (!quotedKey && keyStart > 0 && s[keyStart - 1] == '<' && i < s.size() && s[i] == '>') {
    return {i + 1, elementTextEnd(s, i + 1)};
  }
  while (i < s.size() && s[i] == ' ') i++;
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return {0, 0};
  const bool assign = s[i] == '=';
  i++;
  while (i < s.size() && s[i] == ' ') i++;
  if (i >= s.size()) return {0, 0};
  if (isQuote(s[i])) {
    std::size_t end = closingQuote(s, i + 1, s[i]);
    if (end == std::string::npos) end = s.size();
    return {i + 1, end};
  }
  // A map or list as the value ({"#cdata": "x"} of converted XML, ["x"]):
  // all of it is hidden.
  if (s[i] == '{' || s[i] == '[') return {i, closingBracket(s, i)};
  std::size_t end = i;
  while (end < s.size()) {
    char c = s[end];
    if (c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == ')' || c == '<' || c == '\n' ||
        c == '\r' || isQuote(c) || (assign && c == ' ')) {
      break;
    }
    end++;
  }
  return {i, end};
}

bool endsUserInfo(char c) {
  return c == '/' || c == '?' || c == '#' || c == '@' || c == '<' || c == '>' || isQuote(c) ||
         std::isspace(static_cast<unsigned char>(c));
}

// The passwords of URLs with user info ("https://user:pw@host").
void addUrlPasswords(const std::string& s, std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string::npos) {
    std::size_t start = pos + 3;
    std::size_t end = start;
    while (end < s.size() && !endsUserInfo(s[end])) end++;
    pos = end;  // each character is looked at once
    if (end >= s.size() || s[end] != '@') continue;
    std::size_t colon = s.find(':', start);
    if (colon < end && colon + 1 < end) ranges.emplace_back(colon + 1, end);
  }
}

}  // namespace

bool isSecretName(std::string_view name) {
  std::string lower(name.size(), '\0');
  std::transform(name.begin(), name.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string maskSecrets(const std::string& text) {
  std::string lower(text.size(), '\0');
  std::transform(text.begin(), text.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::string_view word : kSecretWords) {
    std::size_t pos = 0;
    while ((pos = lower.find(word, pos)) != std::string::npos) {
      std::size_t keyStart = pos;
      while (keyStart > 0 && isKeyChar(text[keyStart - 1])) keyStart--;
      std::size_t keyEnd = pos + word.size();
      while (keyEnd < text.size() && isKeyChar(text[keyEnd])) keyEnd++;
      auto [from, to] = valueAfterKey(text, keyStart, keyEnd);
      pos = keyEnd;
      if (to > from && std::string_view(text).substr(from, to - from) == kHiddenSecret) {
        pos = std::max(pos, to);
      } else if (to > from) {
        ranges.emplace_back(from, to);
        pos = std::max(pos, to);  // a value is scanned once: the check stays linear
      }
    }
  }
  addUrlPasswords(text, ranges);
  if (ranges.empty()) return text;
  std::sort(ranges.begin(), ranges.end());
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (auto [from, to] : ranges) {
    if (from < copied) {
      // Overlaps a range already masked (a key found by two words).
      copied = std::max(copied, to);
      continue;
    }
    out.append(text, copied, from - copied);
    out += kMaskedSecret;
    copied = to;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace logging
