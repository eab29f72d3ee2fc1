#pragma once
// A message beyond the parser's limits (datagram_filter.h), or one whose
// head the parser cannot take, cannot reach the stack as it is, but dropping
// it unanswered leaves its sender (the registrar, relaying a caller's
// request) waiting for half a minute, and an answer to one of our own
// requests dropped left that request waiting for its time. In its place the
// stack gets a short stand-in: the same Vias, Call-ID, CSeq and tags, every
// costly part replaced, and kRefusedHeader. A request's stand-in makes the
// request screen answer it 400 (request_screen.h), and that answer takes
// the stack's own way back to the sender, with its transaction. An answer's
// stand-in is a 502 that ends our request with a failure at once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "head_check.h"

namespace pjw {

// Names why the message it stands in for is refused. A sender that writes
// it itself only gets its own request refused.
inline constexpr const char* kRefusedHeader = "X-Pjw-Refused";
// The answer a refused request gets when it is not 400 (415 for a
// Content-Encoding); a sender that writes it picks its own refusal only.
inline constexpr const char* kRefusedStatusHeader = "X-Pjw-Refused-Status";

// The status of an answer's stand-in.
inline constexpr int kRefusedAnswerStatus = 502;

// How much longer than the message it replaces (head and blank line) a
// stand-in may be: by this many bytes, and this many times. A reader that
// hands on stand-ins in place of what it read knows what it may write.
inline constexpr std::size_t kStandInGrowth = 256;
inline constexpr std::size_t kStandInRatio = 5;

// The stand-in for the message whose head (start line and header lines,
// unfolded, each ended by CRLF, no blank line) is given, refused for
// `why` (a request to be answered `status`); nothing for a provisional
// answer, an ACK or a CANCEL (none ends or gets an answer), or when the lines it
// keeps are themselves beyond `limits` or hold a NUL. When all the Vias of
// a request are, the stand-in keeps the first alone: the hop that sent it
// still gets its answer.
std::optional<std::string> refusalStandIn(std::string_view head, const std::string& why,
                                          const DatagramLimits& limits = {}, int status = kBadRequest);

// The stand-in as above, when the stack parses it and keeps its Vias,
// From, To, Call-ID and CSeq (stack_framing.h); for a request whose Vias
// the stack would still drop, the stand-in of the head without them (its
// top Via then points at the request's source). Nothing when neither is
// read by the stack: the message is dropped.
std::optional<std::string> stackReadStandIn(std::string_view head, const std::string& why,
                                            const DatagramLimits& limits = {}, int status = kBadRequest);

}  // namespace pjw
