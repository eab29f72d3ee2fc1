/*
 * Checks, repairs, cuts up and rewrites byte strings that are mostly UTF-8. The functions share no
 * state and can be called in any order; those that return text build new strings and leave the
 * input alone. Searching, trimming and case changes work on bytes, not characters, while GLib
 * judges and repairs the encoding.
 */
#include "helper/string_utils.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace helper {

bool StringUtils::isValidUtf8(std::string_view bytes) {
  // Most texts are plain ASCII (NUL included), which is valid as it is:
  // look for a byte with the high bit, 8 bytes at a time, before GLib's check.
  uint64_t high = 0;
  // OR-ing all words together keeps any high bit seen, so one test after the loops is enough. The
  // tail bytes land in the lowest byte, which the mask covers too.
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    high |= word;
  }
  for (; i < bytes.size(); ++i) high |= static_cast<uint8_t>(bytes[i]);
  if ((high & 0x8080808080808080ULL) == 0) return true;
  // GLib stops at a NUL byte, which is valid UTF-8: check the parts between.
  while (true) {
    // Cutting at NUL splits no character, as the later bytes of one have the high bit set: C3 00
    // A9 still fails, on its first part C3.
    std::size_t nul = bytes.find('\0');
    std::string_view part = bytes.substr(0, nul);
    if (!g_utf8_validate_len(part.data(), part.size(), nullptr)) return false;
    if (nul == std::string_view::npos) return true;
    bytes.remove_prefix(nul + 1);
  }
}

bool StringUtils::isUtf8Text(std::string_view bytes) {
  return bytes.find('\0') == std::string_view::npos && isValidUtf8(bytes);
}

std::string StringUtils::trim(std::string_view text, std::string_view chars) {
  auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  // Cannot be npos here, since a byte outside `chars` was found above.
  auto end = text.find_last_not_of(chars);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string StringUtils::trimLeft(std::string_view text, std::string_view chars) {
  auto begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin));
}

// Quotes stay in the parts. `a, "b,c"` gives two parts, the comma inside the quotes being kept.
std::vector<std::string> StringUtils::splitValueButNotInQuotas(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  bool inQuotes = false;
  for (char c : text) {
    if (c == '"') {
      inQuotes = !inQuotes;
      current += c;
    } else if (c == ',' && !inQuotes) {
      parts.push_back(trim(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // An empty last part is dropped but one in the middle is kept: "a,,b" gives three parts, "a,"
  // only one.
  if (!current.empty()) parts.push_back(trim(current));
  return parts;
}

std::string StringUtils::replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would match at `start` forever.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    // Goes on behind the match, so inserted text is not searched again: "aa" to "b" turns "aaa"
    // into "ba".
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::vector<std::string> StringUtils::split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  while (true) {
    auto pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty: ",a" split at "," gives "" and "a", and an empty text
      // one empty piece.
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
}

std::string StringUtils::toLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); });
  return out;
}

std::string StringUtils::toUpper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c); });
  return out;
}

std::string StringUtils::validUtf8(std::string_view bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string text = valid;
  // GLib allocated the result, so it is freed once copied.
  g_free(valid);
  return text;
}

}  // namespace helper
