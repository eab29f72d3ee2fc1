#pragma once
// Whether belle-sip reads a message that admitDatagram (datagram_filter.h)
// passed as exactly that one message. Its UDP channel parses the head, then
// takes as many bytes of body as the parsed Content-Length says; when it
// cannot parse the head it keeps the body and looks for a message in it,
// joined to the next datagram of the same sender (a start line in the body
// followed by a NUL silenced that sender for good). Only its own parser
// can tell, so the head of a message whose body could hold a message start
// is parsed here once before.
#include <string>

namespace pjw {

// Empty when the stack parses the head of `message` (a keep-alive, or one
// message with its whole body) to its end and reads its Content-Length as
// the size of the body behind it; else why not.
std::string stackFramingProblem(const std::string& message);

}  // namespace pjw
