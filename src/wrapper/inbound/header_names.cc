/*
 * Turns a header name into the lower-case full name belle-sip files it under, by a fixed table of
 * one-letter names, and compares names on that footing.
 */
#include "header_names.h"

#include <array>
#include <utility>

#include "sip_text.h"

namespace {

// belle-sip's header table (belle_sip_headers_impl.c), its one-letter names.
constexpr std::array<std::pair<char, std::string_view>, 12> kStackCompactNames{{
    {'c', "content-type"},
    {'d', "diversion"},
    {'f', "from"},
    {'i', "call-id"},
    {'k', "supported"},
    {'l', "content-length"},
    {'m', "contact"},
    {'o', "event"},
    {'r', "retry-after"},
    {'t', "to"},
    {'v', "via"},
    {'x', "session-expires"},
}};

}  // namespace

namespace pjw {

std::string_view stackHeaderName(std::string_view name) {
  if (name.size() != 1) return name;
  // Setting bit 0x20 folds upper case to lower: 'V' (0x56) becomes 'v' (0x76) and finds "via". No
  // character but a letter can match this way.
  const char letter = static_cast<char>(name[0] | 0x20);
  for (const auto& [compact, full] : kStackCompactNames) {
    if (compact == letter) return full;
  }
  return name;
}

bool isStackHeader(std::string_view name, std::string_view lowerFull) {
  return equalsLower(stackHeaderName(name), lowerFull);
}

}  // namespace pjw
