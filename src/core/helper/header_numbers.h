#pragma once
// Numbers in header values and bodies that peers write (Expires, Min-Expires,
// Retry-After, Subscription-State, message summaries). Every reader walks
// the text once and keeps no state per character: a peer's text of any
// length costs linear time and no stack (std::regex recurses per character
// and overflows the stack on long runs of digits or blanks).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/clock.h"

namespace helper {

// Most digits a time value in a header may have; longer ones are refused.
inline constexpr std::size_t kMaxHeaderDigits = 12;

// The run of ASCII digits at the start of `text` (empty when it starts
// with anything else).
std::string_view leadingDigits(std::string_view text);

// Whether `text` is one or more ASCII digits and nothing else.
bool allDigits(std::string_view text);

// The value of 1 to `maxDigits` ASCII digits and nothing else; none when
// empty, longer, holding anything else or beyond 64 bits.
std::optional<std::int64_t> digitsValue(std::string_view digits, std::size_t maxDigits = 19);

// The value of one or more ASCII digits and nothing else, any number of
// leading zeros included, at most `ceiling` (a longer run of significant
// digits than kMaxHeaderDigits reads as `ceiling`); none for other text.
std::optional<std::int64_t> digitsValueAtMost(std::string_view digits, std::int64_t ceiling);

// "^\s*(-?[0-9]{1,12})\s*$": a number between white space and nothing else;
// a minus sign only when `allowSign`.
std::optional<std::int64_t> wholeNumber(std::string_view text, bool allowSign = false);

// "^\s*([0-9]{1,12})": the digits after leading white space, whatever
// follows them ("30;duration=60", "30 (busy)"); none for more than 12.
std::optional<std::int64_t> leadingNumber(std::string_view text);

// `from` plus `seconds` that a peer wrote (an Expires, a Subscription-State's
// expires): none when negative or when the sum does not fit the clock (from
// ten digits on it would wrap around into the past).
std::optional<rt::TimePoint> afterSeconds(rt::TimePoint from, std::int64_t seconds);

// "key(\d*)": the digits right behind the first `key` (empty when `key`
// does not occur or no digit follows it).
std::string_view digitsAfterFirst(std::string_view text, std::string_view key);

// "key(\d+)": the digits behind the first `key` that a digit follows.
std::string_view firstDigitsAfter(std::string_view text, std::string_view key);

}  // namespace helper
