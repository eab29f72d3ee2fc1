#pragma once
// Percent-encoding of query names and values: everything but
// A-Z a-z 0-9 - . _ ~ is escaped.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

enum class Blank { percent, plus };

// With Blank::plus a blank becomes "+" (form encoding; a "+" itself always
// travels as %2B).
std::string encodeQueryValue(std::string_view value, Blank blank = Blank::percent);

// An application/x-www-form-urlencoded body of the pairs, in order.
std::string encodeForm(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace net
