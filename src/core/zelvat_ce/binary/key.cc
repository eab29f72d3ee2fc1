#include "zelvat_ce/binary/key.h"

#include <algorithm>

#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

std::string Key::toString() const { return isInt() ? std::to_string(asInt()) : asString(); }

namespace {

// Decodes the code point starting at byte i (which must be a lead byte);
// malformed sequences count as their lead byte so the order stays total.
uint32_t codePointAt(std::string_view s, size_t i) {
  auto b = static_cast<uint8_t>(s[i]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (extra == 0 || i + extra >= s.size()) return b;
  uint32_t cp = b & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

// The first UTF-16 unit of a code point, and the second (0 when there is none).
std::pair<uint32_t, uint32_t> utf16Units(uint32_t cp) {
  if (cp < 0x10000) return {cp, 0};
  cp -= 0x10000;
  return {0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF)};
}

}  // namespace

int compareUtf16(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  // Step back to the start of the character in which the texts differ.
  while (i > 0 && (static_cast<uint8_t>(a[i]) & 0xC0) == 0x80) --i;
  auto ua = utf16Units(codePointAt(a, i));
  auto ub = utf16Units(codePointAt(b, i));
  if (ua != ub) return ua < ub ? -1 : 1;
  // Identical units from different bytes only happen for malformed text.
  return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]) ? -1 : 1;
}

int defaultKeyComparator(const Key& a, const Key& b) {
  if (a.isInt()) {
    if (!b.isInt()) return -1;
    return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
  }
  if (!b.isString()) return 1;
  return compareUtf16(a.text(), b.text());
}

void checkKeyEncodable(const Key& key) {
  if (key.isInt()) {
    if (key.asInt() < 0 || key.asInt() > 0xFFFFFFFFLL)
      throw ZelvatError("Integer keys need to be in the range 0 - 0xFFFFFFFF");
  } else if (key.text().size() > 255) {
    throw ZelvatError("String keys need to be at most 255 bytes long (UTF-8)");
  }
}

}  // namespace zelvat
