#pragma once
// Percent-encoding of query names and values: everything but
// A-Z a-z 0-9 - . _ ~ is escaped.
#include <string>
#include <string_view>

namespace net {

enum class Blank { percent, plus };

// With Blank::plus a blank becomes "+" (form encoding; a "+" itself always
// travels as %2B).
std::string encodeQueryValue(std::string_view value, Blank blank = Blank::percent);

}  // namespace net
