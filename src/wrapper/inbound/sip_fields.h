#pragma once
// The fields the stack tells a message by, each read one way for every
// check: the start line (an answer's status, a request's method), the
// CSeq (number and method: which request an answer ends) and the Call-ID.
// The Via, whose top branch matches an answer to its request, has its own
// reader (via.h). A check that read one of them otherwise than the stack
// drifted from it: a look for a space in the CSeq let "20<tab>REGISTER"
// pass as an answer to nothing, and a guard that knew a call by the
// Call-ID an answer names was led by whatever its sender wrote there.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pjw {

// A start line in the forms belle-sip takes for a message start where they
// stand: "SIP/2.0 <digit>..." (an answer) or "<method> <uri> SIP/2.0" with
// a method of at most 16 token characters and a URI without blanks (a
// request). Anything else it looks for further on, also in a body.
struct StartLine {
  bool answer = false;
  // An answer's status: three digits, then a blank or the line's end (0
  // when it has none the stack reads).
  int status = 0;
  std::string_view method;  // a request's

  bool isStatus(int code) const { return answer && status == code; }
  bool isFinal() const { return answer && status >= 200 && status <= 699; }
};
std::optional<StartLine> readStartLine(std::string_view line);

// The start line of `text` (a head or a whole message), read as above.
std::optional<StartLine> startLineOf(std::string_view text);

// Whether `text` starts with an answer's status line.
inline bool isAnswer(std::string_view text) {
  const std::optional<StartLine> start = startLineOf(text);
  return start && start->answer;
}

// The largest sequence number (CSeq, RSeq, RAck): below 2^31 (RFC 3261, 8.1.1.5).
inline constexpr std::uint32_t kLargestSequence = 2147483647;

// A CSeq value as SIP writes it (RFC 3261, 20.16): a number below 2^31
// (leading zeros allowed), one or more blanks, the method (a token),
// nothing after; blanks around it allowed. belle-sip reads the number into
// an int: 4294967296 came out as 0, and a sign made it drop the header.
struct CSeq {
  std::uint32_t number = 0;
  std::string_view method;
};
std::optional<CSeq> readCSeq(std::string_view value);

// The first CSeq of a head (start line and header lines, each ended by
// CRLF), as read above; nothing when it has none or the first is unread.
std::optional<CSeq> cseqOf(std::string_view head);

// A Call-ID as SIP writes it (RFC 3261, 25.1): word ["@" word], blanks
// around it allowed; the value without them. belle-sip read "a b" as "a".
std::optional<std::string_view> readCallId(std::string_view value);

// The first Call-ID of a head ("Call-ID" or "i", any case), as read above.
std::optional<std::string_view> callIdOf(std::string_view head);

}  // namespace pjw
