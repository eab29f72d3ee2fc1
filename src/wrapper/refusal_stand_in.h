#pragma once
// A request beyond the parser's limits (datagram_filter.h) cannot reach the
// stack as it is, but dropping it unanswered leaves its sender (the
// registrar, relaying a caller's request) waiting for half a minute. In its
// place the stack gets a short stand-in: the same Vias, Call-ID, CSeq and
// tags, every costly part replaced, and kRefusedHeader, which makes the
// request screen answer it 400 (request_screen.h). Its answer then takes the
// stack's own way back to the sender, with its transaction.
#include <optional>
#include <string>
#include <string_view>

namespace pjw {

// Names why the request it stands in for is refused. A sender that writes
// it itself only gets its own request refused.
inline constexpr const char* kRefusedHeader = "X-Pjw-Refused";

// The stand-in for the request whose head (start line and header lines,
// each ended by CRLF, no blank line) is given, refused for `why`; nothing
// for an answer or an ACK (neither is answered), for folded lines, or when
// the lines it keeps are themselves beyond the limits. Never longer than
// the head.
std::optional<std::string> refusalStandIn(std::string_view head, const std::string& why);

}  // namespace pjw
