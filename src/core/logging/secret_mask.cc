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
constexpr std::string_view kCommentOpen = "<!--";
constexpr std::string_view kCommentClose = "-->";

// The value of the element named `lowerName` whose content starts at
// `from`: up to its closing tag, whatever it holds (child elements such as
// <value>, comments, CDATA sections, in which a closing tag does not count).
// The text's end when it is never closed.
std::size_t elementValueEnd(const std::string& lower, std::size_t from, std::string_view lowerName) {
  std::size_t i = from;
  while (i < lower.size()) {
    if (lower.compare(i, kCdataOpen.size(), kCdataOpen) == 0) {
      std::size_t close = lower.find(kCdataClose, i + kCdataOpen.size());
      if (close == std::string::npos) return lower.size();
      i = close + kCdataClose.size();
    } else if (lower.compare(i, kCommentOpen.size(), kCommentOpen) == 0) {
      std::size_t close = lower.find(kCommentClose, i + kCommentOpen.size());
      if (close == std::string::npos) return lower.size();
      i = close + kCommentClose.size();
    } else if (lower[i] == '<' && i + 1 < lower.size() && lower[i + 1] == '/' &&
               lower.compare(i + 2, lowerName.size(), lowerName) == 0) {
      const std::size_t after = i + 2 + lowerName.size();
      if (after >= lower.size() || lower[after] == '>' || std::isspace(static_cast<unsigned char>(lower[after]))) {
        return i;
      }
      i++;
    } else {
      i++;
    }
  }
  return lower.size();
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

// Where the element name holding the key at `keyStart` starts ("<password",
// "<t:Password": the prefix included), or npos when the key names no element.
std::size_t elementNameStart(const std::string& s, std::size_t keyStart) {
  if (keyStart == 0) return std::string::npos;
  if (s[keyStart - 1] == '<') return keyStart;
  if (s[keyStart - 1] != ':') return std::string::npos;
  std::size_t prefix = keyStart - 1;
  while (prefix > 0 && isKeyChar(s[prefix - 1])) prefix--;
  if (prefix > 0 && prefix < keyStart - 1 && s[prefix - 1] == '<') return prefix;
  return std::string::npos;
}

bool isWholeLineHeader(const std::string& lowerKey) {
  return std::find(kWholeLineHeaders.begin(), kWholeLineHeaders.end(), lowerKey) != kWholeLineHeaders.end();
}

// Whether a header line that ends at `lineEnd` is continued on the next
// line (folding: the next line starts with a space or a tab); where the
// next line starts, or npos.
std::size_t foldedLineAt(const std::string& s, std::size_t lineEnd, bool inString) {
  std::size_t next = lineEnd;
  if (inString) {
    // "\r\n" and "\t" written as escapes of a JSON string.
    if (s.compare(next, 2, "\\r") == 0) next += 2;
    if (s.compare(next, 2, "\\n") == 0) next += 2;
    if (next < s.size() && (s[next] == ' ' || s.compare(next, 2, "\\t") == 0)) return next;
    return std::string::npos;
  }
  if (s[next] == '\r') next++;
  if (next < s.size() && s[next] == '\n') next++;
  if (next < s.size() && (s[next] == ' ' || s[next] == '\t')) return next;
  return std::string::npos;
}

// End of a header value starting at `from`, folded lines included. Inside
// a JSON string the line ends at an escaped line break or at the string's
// closing quote.
std::size_t headerValueEnd(const std::string& s, std::size_t from, bool inString) {
  for (std::size_t i = from; i < s.size(); i++) {
    if (isLineEnd(s[i])) {
      const std::size_t next = foldedLineAt(s, i, false);
      if (next == std::string::npos) return i;
      i = next;
      continue;
    }
    if (!inString) continue;
    if (s[i] == '"') return i;
    if (s[i] == '\\' && i + 1 < s.size()) {
      if (s[i + 1] == 'n' || s[i + 1] == 'r') {
        const std::size_t next = foldedLineAt(s, i, true);
        if (next == std::string::npos) return i;
        i = next;
        continue;
      }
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

std::size_t backslashesBefore(const std::string& s, std::size_t pos, std::size_t floor = 0) {
  std::size_t n = 0;
  while (pos > floor + n && s[pos - n - 1] == '\\') n++;
  return n;
}

// JSON written in a string of JSON written in a string (and deeper): the
// key's quotes are preceded by 3, 7, ... backslashes. That count, or 0 for
// a key quoted plainly or once (read elsewhere).
std::size_t deepEscapeLevel(const std::string& s, std::size_t keyStart, std::size_t keyEnd) {
  if (keyStart < 4 || s[keyStart - 1] != '"') return 0;
  const std::size_t n = backslashesBefore(s, keyStart - 1);
  if (n < 3 || keyEnd + n >= s.size()) return 0;
  for (std::size_t k = 0; k < n; k++) {
    if (s[keyEnd + k] != '\\') return 0;
  }
  return s[keyEnd + n] == '"' ? n : 0;
}

bool quoteOfLevel(const std::string& s, std::size_t i, std::size_t level) {
  if (i + level >= s.size()) return false;
  for (std::size_t k = 0; k < level; k++) {
    if (s[i + k] != '\\') return false;
  }
  return s[i + level] == '"';
}

// The value after a key quoted with `level` backslashes. A string ends at a
// quote with `level` or fewer backslashes before it (fewer: an outer string
// ends); a map or list is hidden whole, to its matching bracket.
Found deepEscapedValue(const std::string& s, std::size_t keyEnd, std::size_t level) {
  std::size_t i = keyEnd + level + 1;
  while (i < s.size() && s[i] == ' ') i++;
  if (i >= s.size() || s[i] != ':') return {0, 0, i};
  i++;
  while (i < s.size() && s[i] == ' ') i++;
  if (quoteOfLevel(s, i, level)) {
    const std::size_t from = i + level + 1;
    for (std::size_t j = from; j < s.size(); j++) {
      if (s[j] != '"') continue;
      const std::size_t n = backslashesBefore(s, j, from);
      if (n <= level) return {from, j - n, j};
    }
    return {from, s.size(), s.size()};
  }
  if (i < s.size() && (s[i] == '{' || s[i] == '[')) {
    int depth = 0;
    for (std::size_t j = i; j < s.size(); j++) {
      if (s[j] == '"' && backslashesBefore(s, j, i) < level) return {i, j, j};  // an outer string ends
      if (s[j] == '{' || s[j] == '[') depth++;
      if ((s[j] == '}' || s[j] == ']') && --depth == 0) return {i, j + 1, j + 1};
    }
    return {i, s.size(), s.size()};
  }
  std::size_t end = i;
  while (end < s.size() && s[end] != ',' && s[end] != '}' && s[end] != ']' && s[end] != '\\' && s[end] != '"' &&
         !isLineEnd(s[end])) {
    end++;
  }
  return {i, end, end};
}

// A key of URL-encoded JSON: %22password%22 (the key as found starts at the
// "22" of the opening %22).
bool urlEncodedKey(const std::string& lower, std::size_t keyStart, std::size_t keyEnd) {
  return keyStart > 0 && lower[keyStart - 1] == '%' && lower.compare(keyStart, 2, "22") == 0 &&
         lower.compare(keyEnd, 3, "%22") == 0;
}

std::size_t skipEncodedSpaces(const std::string& lower, std::size_t i) {
  while (i < lower.size()) {
    if (lower[i] == ' ' || lower[i] == '+') {
      i++;
    } else if (lower.compare(i, 3, "%20") == 0) {
      i += 3;
    } else {
      break;
    }
  }
  return i;
}

bool endsUrlValue(const std::string& lower, std::size_t i) {
  const char c = lower[i];
  return c == '&' || c == ' ' || c == '"' || isLineEnd(c) || lower.compare(i, 3, "%22") == 0;
}

// The value after a URL-encoded JSON key, read from just after its closing %22.
Found urlEncodedValue(const std::string& lower, std::size_t i) {
  i = skipEncodedSpaces(lower, i);
  if (lower.compare(i, 3, "%3a") == 0) {
    i += 3;
  } else if (i < lower.size() && lower[i] == ':') {
    i++;
  } else {
    return {0, 0, i};
  }
  i = skipEncodedSpaces(lower, i);
  if (lower.compare(i, 3, "%22") == 0) {
    const std::size_t from = i + 3;
    std::size_t end = from;
    while (end < lower.size() && !endsUrlValue(lower, end)) end++;
    return {from, end, end};
  }
  if (lower.compare(i, 3, "%7b") == 0 || lower.compare(i, 3, "%5b") == 0) {
    int depth = 0;
    for (std::size_t j = i; j < lower.size(); j++) {
      if (lower[j] == '&' || lower[j] == ' ' || isLineEnd(lower[j])) return {i, j, j};
      if (lower.compare(j, 3, "%7b") == 0 || lower.compare(j, 3, "%5b") == 0) depth++;
      if ((lower.compare(j, 3, "%7d") == 0 || lower.compare(j, 3, "%5d") == 0) && --depth == 0) {
        return {i, j + 3, j + 3};
      }
    }
    return {i, lower.size(), lower.size()};
  }
  std::size_t end = i;
  while (end < lower.size() && !endsUrlValue(lower, end) && lower.compare(end, 3, "%2c") != 0 &&
         lower.compare(end, 3, "%7d") != 0 && lower.compare(end, 3, "%5d") != 0) {
    end++;
  }
  return {i, end, end};
}

Found valueAfterKey(const std::string& s, const std::string& lower, std::size_t keyStart, std::size_t keyEnd) {
  std::size_t i = keyEnd;
  const bool quotedKey = keyStart > 0 && isQuote(s[keyStart - 1]) && i < s.size() && s[i] == s[keyStart - 1];
  const bool escapedKey = keyStart > 1 && escapedQuoteAt(s, keyStart - 2) && escapedQuoteAt(s, i);
  if (quotedKey) i++;
  if (escapedKey) i += 2;
  const std::size_t nameStart = quotedKey || escapedKey ? std::string::npos : elementNameStart(s, keyStart);
  if (nameStart != std::string::npos) {
    // <password>value</password>, <t:Password>, <password type="...">,
    // <password><value>x</value></password>
    const std::string_view name = std::string_view(lower).substr(nameStart, keyEnd - nameStart);
    if (i < s.size() && s[i] == '>') {
      const std::size_t end = elementValueEnd(lower, i + 1, name);
      return {i + 1, end, end};
    }
    if (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
      const std::size_t close = tagEnd(s, i);
      if (close == s.size()) return {i, close, close};  // unclosed: all of it is hidden
      if (s[close] != '>' || s[close - 1] == '/') return {0, 0, close};  // no text
      const std::size_t end = elementValueEnd(lower, close + 1, name);
      return {close + 1, end, end};
    }
  }
  if (const std::size_t level = deepEscapeLevel(s, keyStart, keyEnd)) return deepEscapedValue(s, keyEnd, level);
  if (urlEncodedKey(lower, keyStart, keyEnd)) return urlEncodedValue(lower, keyEnd + 3);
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

// The password of the user info starting at `start`, when there is one;
// where the reading ended.
std::size_t addUserInfoPassword(const std::string& s, std::size_t start, std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::size_t end = start;
  while (end < s.size() && !endsUserInfo(s[end])) end++;
  if (end >= s.size() || s[end] != '@') return end;
  std::size_t colon = s.find(':', start);
  if (colon < end && colon + 1 < end) ranges.emplace_back(colon + 1, end);
  return end;
}

// The passwords of URLs with user info ("https://user:pw@host") and of SIP
// URIs, which have no "//" ("sip:user:pw@host").
void addUrlPasswords(const std::string& s, const std::string& lower,
                     std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  std::size_t pos = 0;
  while ((pos = s.find("://", pos)) != std::string::npos) {
    pos = addUserInfoPassword(s, pos + 3, ranges);  // each character is looked at once
  }
  pos = 0;
  while ((pos = lower.find("sip", pos)) != std::string::npos) {
    std::size_t colon = pos + 3;
    if (colon < lower.size() && lower[colon] == 's') colon++;
    const bool scheme = colon < lower.size() && lower[colon] == ':' && (pos == 0 || !isKeyChar(lower[pos - 1])) &&
                        lower.compare(colon, 3, "://") != 0;
    pos = scheme ? addUserInfoPassword(s, colon + 1, ranges) : pos + 3;
  }
}

// Keys of JSON written with escapes of their letters ("pass" backslash
// "u0077ord"): each quoted key
// holding an escape is read once, decoded, and its value hidden when the
// decoded name names a secret.
void addUnicodeEscapedKeys(const std::string& s, const std::string& lower,
                           std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.find("\\u") == std::string::npos) return;
  std::size_t quote = s.find('"');
  while (quote != std::string::npos) {
    std::size_t i = quote + 1;
    std::string name;
    bool escaped = false;
    while (i < s.size()) {
      if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u') {
        int code = 0;
        bool valid = true;
        for (std::size_t k = 2; k < 6; k++) {
          const int digit = hex(s[i + k]);
          valid = valid && digit >= 0;
          code = code * 16 + std::max(digit, 0);
        }
        if (!valid) break;
        name += code < 0x80 ? static_cast<char>(code) : '?';
        escaped = true;
        i += 6;
      } else if (isKeyChar(s[i])) {
        name += s[i++];
      } else {
        break;
      }
    }
    std::size_t next = std::max(i, quote + 1);
    if (escaped && i < s.size() && s[i] == '"' && isSecretName(name)) {
      const Found found = valueAfterKey(s, lower, quote + 1, i);
      if (found.to > found.from) ranges.emplace_back(found.from, found.to);
      next = std::max(next, found.scanned);
    }
    quote = s.find('"', next);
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
  addUrlPasswords(text, lower, ranges);
  addUnicodeEscapedKeys(text, lower, ranges);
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
