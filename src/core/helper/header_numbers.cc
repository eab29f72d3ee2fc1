/*
 * Turns the decimal digits in header text into bounded 64-bit values without throwing. The readers
 * first narrow a string_view to the part they want and then go through digitsValue, which checks
 * each character and the length before it converts. Returned views point into the caller's text,
 * so that text must outlive them.
 */
#include "helper/header_numbers.h"

#include <algorithm>
#include <charconv>

#include "helper/string_utils.h"

namespace helper {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "\s" of std::regex: blank, tab, line feed, vertical tab, form feed, carriage return.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(StringUtils::CS_WS);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(StringUtils::CS_WS);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view leadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isDigit(text[n])) ++n;
  return text.substr(0, n);
}

bool allDigits(std::string_view text) { return !text.empty() && leadingDigits(text).size() == text.size(); }

std::optional<rt::TimePoint> afterSeconds(rt::TimePoint from, std::int64_t seconds) {
  // Comparing with the room left up to the clock's maximum comes before the addition, so the sum
  // itself can't overflow.
  if (seconds < 0 || seconds > (rt::TimePoint::max() - from) / std::chrono::seconds(1)) return std::nullopt;
  return from + std::chrono::seconds(seconds);
}

std::optional<std::int64_t> digitsValue(std::string_view digits, std::size_t maxDigits) {
  // from_chars would take a leading minus for a signed type; allDigits refuses it here.
  if (digits.size() > maxDigits || !allDigits(digits)) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Nineteen digits can still be too large: 9999999999999999999 exceeds the 64-bit maximum and
  // ends here as none.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> digitsValueAtMost(std::string_view digits, std::int64_t ceiling) {
  if (!allDigits(digits)) return std::nullopt;
  // Leading zeros must not count against the digit limit: "0000000000000060" with ceiling 3600
  // gives 60.
  const auto significant = digits.find_first_not_of('0');
  if (significant == std::string_view::npos) return std::min<std::int64_t>(0, ceiling);
  digits.remove_prefix(significant);
  const std::optional<std::int64_t> value = digitsValue(digits, kMaxHeaderDigits);
  // After the checks above, none can only mean more than kMaxHeaderDigits significant digits.
  return value ? std::min(*value, ceiling) : ceiling;
}

std::optional<std::int64_t> wholeNumber(std::string_view text, bool allowSign) {
  std::string_view number = trimmed(text);
  // Without allowSign the minus stays in the text and digitsValue refuses it.
  const bool negative = allowSign && !number.empty() && number.front() == '-';
  if (negative) number.remove_prefix(1);
  auto value = digitsValue(number, kMaxHeaderDigits);
  if (!value) return std::nullopt;
  return negative ? -*value : *value;
}

std::optional<std::int64_t> leadingNumber(std::string_view text) {
  const auto first = text.find_first_not_of(StringUtils::CS_WS);
  if (first == std::string_view::npos) return std::nullopt;
  // A run of 13 digits is refused whole, not cut to 12.
  return digitsValue(leadingDigits(text.substr(first)), kMaxHeaderDigits);
}

std::string_view digitsAfterFirst(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return {};
  return leadingDigits(text.substr(at + key.size()));
}

std::string_view firstDigitsAfter(std::string_view text, std::string_view key) {
  if (key.empty()) return leadingDigits(text);
  // Each search starts behind the previous key, so every character is
  // looked at a bounded number of times.
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::string_view digits = leadingDigits(text.substr(at + key.size()));
    // For "a=x;a=7" and the key "a=" this goes on to 7, where digitsAfterFirst returns empty.
    if (!digits.empty()) return digits;
  }
  return {};
}

}  // namespace helper
