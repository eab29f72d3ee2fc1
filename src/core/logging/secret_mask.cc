#include "logging/secret_mask.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {
namespace {

constexpr std::array<std::string_view, 12> kSecretWords = {
    "password", "passwd", "pwd",           "passphrase", "secret",  "token",
    "credential", "apikey", "api_key",     "api-key",    "authorization", "cookie"};

// Header names whose value runs to the end of its line: a Digest answer and
// a cookie list hold commas, semicolons and quotes of their own.
constexpr std::array<std::string_view, 4> kWholeLineHeaders = {"authorization", "proxy-authorization", "cookie",
                                                               "set-cookie"};

bool isKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

bool isQuote(char c) { return c == '"' || c == '\''; }

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// `\"` at `i`: a quote of a JSON text written inside a JSON string.
bool escapedQuoteAt(const std::string& s, std::size_t i) {
  return i + 1 < s.size() && s[i] == '\\' && s[i + 1] == '"';
}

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

// The same for a string of a JSON text that is itself the value of a JSON
// string (its quotes written `\"`, its own escapes `\\\"`): the position of
// the closing `\"`, or of the bare quote that ends the outer string.
std::size_t closingEscapedQuote(const std::string& s, std::size_t from) {
  bool innerEscape = false;
  for (std::size_t i = from; i < s.size();) {
    char c = s[i];
    std::size_t width = 1;
    if (c == '\\' && i + 1 < s.size()) {
      c = s[i + 1];
      width = 2;
    } else if (c == '"') {
      return i;
    }
    if (innerEscape) {
      innerEscape = false;
    } else if (width == 2 && c == '\\') {
      innerEscape = true;
    } else if (width == 2 && c == '"') {
      return i;
    }
    i += width;
  }
  return s.size();
}

// End (one past) of the bracketed value opening at `from` ('{' or '['):
// the matching close, quotes honoured; the end of the text when unclosed.
std::size_t closingBracket(const std::string& s, std::size_t from, bool escaped) {
  int depth = 0;
  for (std::size_t i = from; i < s.size(); i++) {
    char c = s[i];
    if (escaped && escapedQuoteAt(s, i)) {
      i = closingEscapedQuote(s, i + 2);
      if (i >= s.size() || s[i] == '"') return i;
      i++;  // the closing `\"`
    } else if (escaped && c == '"') {
      return i;  // the outer string ends
    } else if (!escaped && isQuote(c)) {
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

// Where the start tag whose attributes begin at `from` ends: its '>', or
// the next '<' or the text's end when it is not closed. A quoted attribute
// value that is never closed runs to the text's end.
std::size_t tagEnd(const std::string& s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (isQuote(s[i])) {
      i = closingQuote(s, i + 1, s[i]);
      if (i == std::string::npos) return s.size();
    } else if (s[i] == '>' || s[i] == '<') {
      return i;
    }
  }
  return s.size();
}

// Whether the key at `keyStart` names an element: "<password", "<t:Password".
bool opensElement(const std::string& s, std::size_t keyStart) {
  if (keyStart == 0) return false;
  if (s[keyStart - 1] == '<') return true;
  if (s[keyStart - 1] != ':') return false;
  std::size_t prefix = keyStart - 1;
  while (prefix > 0 && isKeyChar(s[prefix - 1])) prefix--;
  return prefix > 0 && prefix < keyStart - 1 && s[prefix - 1] == '<';
}

bool isWholeLineHeader(const std::string& lowerKey) {
  return std::find(kWholeLineHeaders.begin(), kWholeLineHeaders.end(), lowerKey) != kWholeLineHeaders.end();
}

// End of a header value starting at `from`. Inside a JSON string the line
// ends at an escaped line break or at the string's closing quote.
std::size_t headerValueEnd(const std::string& s, std::size_t from, bool inString) {
  for (std::size_t i = from; i < s.size(); i++) {
    if (isLineEnd(s[i])) return i;
    if (!inString) continue;
    if (s[i] == '"') return i;
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'n' || s[i + 1] == 'r') return i;
      i++;
    }
  }
  return s.size();
}

std::size_t lineStartOf(const std::string& s, std::size_t pos) {
  while (pos > 0 && s[pos - 1] != '\n') pos--;
  return pos;
}

std::size_t indentAt(const std::string& s, std::size_t lineStart) {
  std::size_t i = lineStart;
  while (i < s.size() && s[i] == ' ') i++;
  return i - lineStart;
}

// The lines after the line break at `lineBreak` that are indented deeper
// than `keyIndent` (blank lines between them included): a YAML block value.
// Its end, or `lineBreak` when no such line follows.
std::size_t indentedBlockEnd(const std::string& s, std::size_t lineBreak, std::size_t keyIndent) {
  std::size_t end = lineBreak;
  std::size_t line = lineBreak;
  while (line < s.size() && isLineEnd(s[line])) {
    if (s[line] == '\r' && line + 1 < s.size() && s[line + 1] == '\n') line++;
    line++;
    std::size_t lineEnd = line;
    while (lineEnd < s.size() && !isLineEnd(s[lineEnd])) lineEnd++;
    const std::size_t indent = indentAt(s, line);
    const bool blank = line + indent == lineEnd;
    if (!blank && indent <= keyIndent) break;
    if (!blank) end = lineEnd;
    line = lineEnd;
  }
  return end;
}

// A YAML block indicator ("|", ">", "|-", ">+2", ...) alone on the rest of its line.
bool isBlockIndicator(const std::string& s, std::size_t from) {
  if (s[from] != '|' && s[from] != '>') return false;
  std::size_t i = from + 1;
  while (i < s.size() && (s[i] == '-' || s[i] == '+' || std::isdigit(static_cast<unsigned char>(s[i])))) i++;
  while (i < s.size() && s[i] == ' ') i++;
  return i == s.size() || isLineEnd(s[i]);
}

// A value found after a key: the range to hide (empty when there is none)
// and how far the text was read to find it, so that no character is read
// again for the same secret word.
struct Found {
  std::size_t from = 0;
  std::size_t to = 0;
  std::size_t scanned = 0;
};

Found valueAfterKey(const std::string& s, const std::string& lower, std::size_t keyStart, std::size_t keyEnd) {
  std::size_t i = keyEnd;
  const bool quotedKey = keyStart > 0 && isQuote(s[keyStart - 1]) && i < s.size() && s[i] == s[keyStart - 1];
  const bool escapedKey = keyStart > 1 && escapedQuoteAt(s, keyStart - 2) && escapedQuoteAt(s, i);
  if (quotedKey) i++;
  if (escapedKey) i += 2;
  if (!quotedKey && !escapedKey && opensElement(s, keyStart)) {
    // <password>value</password>, <t:Password>, <password type="...">
    if (i < s.size() && s[i] == '>') return {i + 1, elementTextEnd(s, i + 1), i + 1};
    if (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
      const std::size_t close = tagEnd(s, i);
      if (close == s.size()) return {i, close, close};  // unclosed: all of it is hidden
      if (s[close] != '>' || s[close - 1] == '/') return {0, 0, close};  // no text
      return {close + 1, elementTextEnd(s, close + 1), close + 1};
    }
  }
  while (i < s.size() && s[i] == ' ') i++;
  if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return {0, 0, i};
  const bool assign = s[i] == '=';
  i++;
  while (i < s.size() && s[i] == ' ') i++;
  if (i >= s.size()) return {0, 0, i};
  if (!assign && !quotedKey && !escapedKey && isWholeLineHeader(lower.substr(keyStart, keyEnd - keyStart))) {
    // Authorization: Digest username="bob", response="..."; also as the
    // text of a JSON string ("printed":"Authorization: ...", "\r\nCookie: ...").
    const bool inString = keyStart > 0 && (s[keyStart - 1] == '"' || (keyStart > 1 && s[keyStart - 2] == '\\'));
    const std::size_t end = headerValueEnd(s, i, inString);
    return {i, end, end};
  }
  if (!assign && !escapedKey && isLineEnd(s[i])) {
    // YAML: the value on the following, deeper indented lines.
    const std::size_t keyIndent = indentAt(s, lineStartOf(s, keyStart));
    const std::size_t end = indentedBlockEnd(s, i, keyIndent);
    if (end == i) return {0, 0, i};
    std::size_t first = i;
    while (first < end && (isLineEnd(s[first]) || s[first] == ' ')) first++;
    return {first, end, end};
  }
  if (escapedQuoteAt(s, i)) {
    const std::size_t end = closingEscapedQuote(s, i + 2);
    return {i + 2, end, end};
  }
  if (isQuote(s[i])) {
    std::size_t end = closingQuote(s, i + 1, s[i]);
    if (end == std::string::npos) end = s.size();
    return {i + 1, end, end};
  }
  // A map or list as the value ({"#cdata": "x"} of converted XML, ["x"]):
  // all of it is hidden.
  if (s[i] == '{' || s[i] == '[') {
    const std::size_t end = closingBracket(s, i, escapedKey);
    return {i, end, end};
  }
  if (!assign && isBlockIndicator(s, i)) {
    // YAML block scalar: "password: |" and the indented lines below.
    std::size_t lineEnd = i;
    while (lineEnd < s.size() && !isLineEnd(s[lineEnd])) lineEnd++;
    const std::size_t end = indentedBlockEnd(s, lineEnd, indentAt(s, lineStartOf(s, keyStart)));
    return {i, end, end};
  }
  std::size_t end = i;
  while (end < s.size()) {
    char c = s[end];
    if (c == ',' || c == ';' || c == '&' || c == '}' || c == ']' || c == ')' || c == '<' || isLineEnd(c) ||
        isQuote(c) || (assign && c == ' ') || (escapedKey && c == '\\')) {
      break;
    }
    end++;
  }
  return {i, end, end};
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
      // A key ends at an escape before it ("\r\nCookie:" in a JSON string).
      while (keyStart > 0 && isKeyChar(text[keyStart - 1]) && !(keyStart > 1 && text[keyStart - 2] == '\\')) {
        keyStart--;
      }
      std::size_t keyEnd = pos + word.size();
      while (keyEnd < text.size() && isKeyChar(text[keyEnd])) keyEnd++;
      const Found found = valueAfterKey(text, lower, keyStart, keyEnd);
      // A value is read once per word: the check stays linear.
      pos = std::max(keyEnd, found.scanned);
      const std::string_view value = std::string_view(text).substr(found.from, found.to - found.from);
      if (found.to > found.from && value != kHiddenSecret) ranges.emplace_back(found.from, found.to);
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
