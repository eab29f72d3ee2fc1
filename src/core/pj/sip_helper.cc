/*
 * Decides whether a text is a phone number, whether two user parts mean the same party, and
 * whether pasted text can serve as a number. The comparison reads each side in two steps: first in
 * international form, then by its leading zeros, where the second step may return another number
 * or overwrite the first result. Both steps go through helper::parseNumber and depend on the
 * identity handed in. This code keeps no state of its own.
 */
#include "pj/sip_helper.h"

#include "helper/number_helper.h"
#include "helper/string_utils.h"
#include "pj/types/sip_uri.h"

namespace pj {
namespace {
using helper::ParsedPhoneNumber;
using helper::StringUtils;

// Length in bytes of the white-space character at position i (the set of
// "\s" in the usual regular-expression engines, Unicode spaces included), or 0.
size_t whiteSpaceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // Yields 0 past the end, so a sequence cut off by the end of the text matches none of the
  // patterns below.
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && at(1) == 0xA0) return 2;                                             // U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                            // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                     at(2) == 0xAF)) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

// Prefers the second result of parseNumber over the first; none when the text gives neither.
std::optional<std::string> internationalOf(const std::string& text, const helper::IdentityParams* identity) {
  auto [first, second] = helper::parseNumber(text, true, identity);
  if (second) return second->international;
  if (first) return first->international;
  return std::nullopt;
}

// The second reading of one side (step 5 of the comparison); may replace pa.
std::optional<ParsedPhoneNumber> nationalReading(const std::string& a, std::optional<std::string>& pa,
                                                 const helper::IdentityParams* identity, bool dialLikeInput) {
  // Must come before the "00" test, which such a text would also pass. "00049123" sets pa to
  // "+49123" and returns no second reading.
  if (StringUtils::startsWith(a, "000")) {
    pa = "+" + a.substr(3);
    return std::nullopt;
  }
  if (StringUtils::startsWith(a, "00")) {
    // "0049301234" is read nationally as "049301234" and internationally as "+49301234". The
    // international reading is returned when the national one failed or when its national number
    // begins with the country code itself.
    auto nat = helper::parseNumber(a.substr(1), false, identity).first;
    auto intl = helper::parseNumber("+" + a.substr(2), false, identity).first;
    if (!nat || StringUtils::startsWith(nat->nationalNumber, std::to_string(nat->countryCode))) return intl;
    return nat;
  }
  if (StringUtils::startsWith(a, "0") && dialLikeInput) {
    // Replaces the first reading even when the rest does not parse; pa is then none.
    pa = internationalOf(a.substr(1), identity);
  }
  return std::nullopt;
}
}  // namespace

bool isPhoneNumberValid(std::string_view text) {
  bool hasDigit = false;
  size_t i = 0;
  if (!text.empty() && text[0] == '+') i = 1;
  while (i < text.size()) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      hasDigit = true;
      ++i;
      continue;
    }
    if (StringUtils::CS_WS.find(c) != std::string_view::npos || std::string_view("()[]._|-+\\/").find(c) != std::string_view::npos) {
      ++i;
      continue;
    }
    // Unicode spaces take two or three bytes; stepping by that length puts i at the start of the
    // next character.
    size_t ws = whiteSpaceAt(text, i);
    if (ws == 0) return false;
    i += ws;
  }
  // Separators alone, such as "+-()", are no number.
  return hasDigit;
}

std::pair<std::optional<std::string>, bool> compareUsers(const std::optional<std::string>& a,
                                                         const std::optional<std::string>& b,
                                                         const helper::IdentityParams* identity, bool dialLikeInput,
                                                         bool trustA) {
  // A missing side matches nothing, not even another missing side.
  if (!a || !b) return {std::nullopt, false};
  if (*a == "anonymous" && *a == *b) return {a, true};
  // "110" and "110" match here without parsing. Equal texts with a leading 0, or longer than 4
  // bytes without trustA, still have to match as numbers below.
  if (*a == *b && !StringUtils::startsWith(*a, "0") && (trustA || a->size() <= 4)) return {a, true};

  auto pa = internationalOf(*a, identity);
  auto pb = internationalOf(*b, identity);
  // These calls may overwrite pa and pb, so they must run before the comparisons that follow.
  auto na = nationalReading(*a, pa, identity, dialLikeInput);
  auto nb = nationalReading(*b, pb, identity, dialLikeInput);

  if (na && na->international == pb) return {na->international, true};
  if (nb && pa == nb->international) return {nb->international, true};
  if (na && nb && na->countryCode == nb->countryCode && na->nationalNumber == nb->nationalNumber) {
    return {na->international, true};
  }
  // Two sides that both failed to parse are both none and would compare equal; the tests on pa
  // keep them from matching.
  if (pa && !pa->empty() && pa == pb) return {pa, true};
  return {trustA ? a : std::nullopt, false};
}

std::optional<std::string> cleanupNumberForPasting(const std::optional<std::string>& text,
                                                   const helper::IdentityParams* identity) {
  if (!text || text->empty()) return std::nullopt;
  std::string trimmed = StringUtils::trim(*text);
  // UTF-8 continuation bytes (10xxxxxx) are skipped, so the limit of 50 counts characters: "ü" has
  // two bytes but counts once.
  size_t codePoints = 0;
  for (char c : trimmed) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++codePoints;
  }
  if (codePoints > 50 || trimmed.find('\n') != std::string::npos) return std::nullopt;
  // cleanPhoneNumber serves only as a test here; its cleaned text is not returned.
  if (SipUri::cleanPhoneNumber(trimmed, identity).second) return trimmed;
  return std::nullopt;
}

}  // namespace pj
