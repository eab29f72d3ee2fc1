/*
 * Converts doubles to and from text with std::to_chars and std::from_chars, which ignore the
 * locale. Both writers work in a 64-byte stack buffer, and the fixed form falls back to the
 * shortest one when its digits do not fit.
 */
#include "helper/number_text.h"

#include <array>
#include <charconv>
#include <system_error>

namespace helper {

std::string fixedText(double value, int decimals) {
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, decimals);
  // 1e70 in fixed form needs 71 digits before the point and overflows the buffer; the text is then
  // "1e+70", without the requested decimals.
  if (ec != std::errc()) return shortestText(value);
  return std::string(buf.data(), end);
}

std::string shortestText(double value) {
  // Large enough for any double in its shortest form.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

std::optional<double> parseDecimal(std::string_view text) {
  // from_chars takes no leading '+'; YAML and CSS allow one.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A stop before the end, as in "12px", or a number outside the range of double gives none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace helper
