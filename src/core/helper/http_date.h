#pragma once
// The dates of HTTP headers (RFC 9110 5.6.7, as Retry-After may carry one),
// read by hand in one pass over a text of a few dozen bytes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace helper {

// Seconds since 1970-01-01 00:00:00 UTC that an HTTP-date names: the
// IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" and the two obsolete forms a
// recipient reads as well, "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit
// year below 70 is 20xx) and "Sun Nov  6 08:49:37 1994". None for any other
// text, a day the month does not have, or a time out of range.
std::optional<std::int64_t> httpDateSeconds(std::string_view text);

}  // namespace helper
