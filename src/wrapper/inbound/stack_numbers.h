#pragma once
// The numbers of a message's head that belle-sip and liblinphone compute
// with, read by SIP's grammar and written anew before the stack parses them.
//
// belle-sip reads the times of Expires, a Contact's expires, Min-Expires,
// Retry-After, Session-Expires, Min-SE and Subscription-State's expires and
// retry-after with atoi into an int, and turns seconds into milliseconds in
// an int: a registration's refresh at 90 % (seconds x 900), a retry
// (x 1000), liblinphone's session refresh at half (x 500). So a sign or a
// number beyond the int came out as another number ("+2147483648" and
// 2147483648 as -2147483648), and a number within it wrapped in the
// product (Expires 1073741824 x 900 is 0, 4772186 is 104 ms): the REGISTER
// refresher sent again at once, thousands of times in 5 s. A second reader
// in front of the stack's, which took "+" and compact names otherwise, let
// such numbers through.
//
// Here each of those headers is read once: a time is delta-seconds
// (1*DIGIT; a sign, a quote or any other character makes it none, and the
// message is refused), and the line the stack parses is the engine's own,
// with the header's full name and every time in plain digits. A time
// beyond kLongestStackSeconds is shortened to it (RFC 3261 lets a client
// refresh a registration earlier than it was granted); a floor the peer
// asks for beyond it (Min-Expires, Min-SE) cannot be met and is refused.
//
// A Retry-After shorter than kShortestRetrySeconds is lengthened to it:
// belle-sip's refresher sends its request again after that time, and a
// registrar's 503 with "Retry-After: 0" had it send dozens of REGISTERs
// in a fifth of a second, without end.
//
// The counts belle-sip reads with atoi into an int (Max-Forwards, CSeq,
// RSeq, RAck) are read by their grammar too (RFC 3261, 20.16 and 20.22;
// RFC 3262, 7.1 and 7.2): each number 1*DIGIT, a CSeq or RAck number below
// 2^31, RSeq and RAck's response number from 1, Max-Forwards at most 255,
// the method a token. A sign, a leading "+", a number beyond the int or
// anything after it make the message refused (before, only the length of
// each run of digits was looked at: belle-sip read "+5" and "-5" as it
// liked); the line the stack reads is written anew in plain digits.
//
// Linear in the line, no search restarted.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pjw {

// The longest time handed to the stack: no product of the stack's (x 500,
// x 900, x 1000) passes 2^31 - 1 with it. About 24.8 days.
inline constexpr std::size_t kLongestStackSeconds = 2147483;

// The shortest wait before a retry handed to the stack (Retry-After).
inline constexpr std::size_t kShortestRetrySeconds = 10;

// The Expires a SUBSCRIBE without one is handed to the stack with: the
// default of the event packages the phone knows (presence, dialog,
// message-summary). liblinphone copies the SUBSCRIBE's Expires into its
// 200 unchecked, and one without it ended the engine.
inline constexpr std::size_t kDefaultSubscribeSeconds = 3600;

// A header line as the stack is to read it.
struct WrittenLine {
  std::string line;  // "Name: value", without CRLF (the line as given when refused)
  std::string why;   // why the message is refused; empty when it is not
};

// For a header the stack computes times with (Expires, Min-Expires,
// Retry-After, Session-Expires or "x", Min-SE, Subscription-State, Contact
// or "m"; any case): its line written anew from `value` (the header's
// value as written, blanks around it allowed). Nothing for another header.
std::optional<WrittenLine> stackTimeLine(std::string_view name, std::string_view value);

// For a header whose count the stack reads into an int (Max-Forwards,
// CSeq, RSeq, RAck; any case): its line written anew from `value` (blanks
// around it allowed, one or more between its words). Nothing for another
// header.
std::optional<WrittenLine> stackCountLine(std::string_view name, std::string_view value);

}  // namespace pjw
