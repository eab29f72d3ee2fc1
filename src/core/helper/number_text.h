#pragma once
// Numbers written and read for machines (CSS, YAML, log figures): always
// with a decimal point, whatever the desktop's language. printf's %f,
// std::to_string(double) and strtod follow LC_NUMERIC, which GTK sets from
// the desktop, so a German desktop would write "0,502" into CSS.
#include <optional>
#include <string>
#include <string_view>

namespace helper {

// `value` with exactly `decimals` digits after a point, e.g. (0.5, 3) -> "0.500".
std::string fixedText(double value, int decimals);

// The shortest text that reads back as `value`, e.g. 1280 -> "1280", 0.1 -> "0.1".
std::string shortestText(double value);

// The whole of `text` as a decimal or scientific number with a point; none
// when anything else is in it.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace helper
