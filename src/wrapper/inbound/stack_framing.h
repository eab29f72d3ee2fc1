#pragma once
// Whether belle-sip reads a message as exactly the message the engine's
// checks framed (datagram_filter.h, stream_gate.h). Its UDP channel parses
// the head, then takes as many bytes of body as the parsed Content-Length
// says; when it cannot parse the head it keeps the body and looks for a
// message in it, joined to the next datagram of the same sender (a start
// line in the body followed by a NUL silenced that sender for good). Its
// stream channels do the same with what follows on the connection: a body
// behind a head it could not parse was read as a message of its own. Only
// its own parser can tell.
#include <cstddef>
#include <string>
#include <string_view>

namespace pjw {

enum class StackReading {
  whole,        // parsed to its end, with that Content-Length
  unparsed,     // not parsed, or not to its end
  otherLength,  // parsed, with another Content-Length
};

// How the stack reads `head` (start line, header lines and the blank line)
// whose body the engine takes to be `contentLength` bytes long (no
// Content-Length header reads as 0).
StackReading stackReadsHead(const std::string& head, std::size_t contentLength);

// Empty when the stack parses the head of `message` (a keep-alive, or one
// message with its whole body) to its end and reads its Content-Length as
// the size of the body behind it; else why not. The parse (half a
// millisecond for an INVITE's head) is spared where the body holds no
// message start.
// Whether the stack keeps every Via (each via-parm), From, To, Call-ID and
// CSeq line of `head` (a start line and header lines, each ended by CRLF,
// as the checks wrote them): belle-sip drops a header line it cannot parse
// and goes on (a '[' in a Via's branch, a name-addr it does not take), and
// a request left without one of them is never answered. Only those lines
// and the start line are parsed (the URIs of the start line, From and To
// are within the checks' limits).
bool stackKeepsAnswerLines(std::string_view head);

std::string stackFramingProblem(const std::string& message);

}  // namespace pjw
