#pragma once
// What of a received UDP datagram reaches belle-sip's parser.
//
// belle-sip parses URIs and host names in time that grows with the square of
// their length (a 5,000-character URI blocks the engine thread for seconds),
// and it keeps reading a message whose Content-Length is larger than its
// datagram, or whose head holds a NUL byte, from the next datagram of the
// same sender, so one bad datagram silenced that sender for good. Each
// datagram is checked here on its own, in time linear in its size, before
// the stack sees it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pjw {

// Bounds that keep the parser's cost of one datagram far below 50 ms.
struct DatagramLimits {
  // The head (start line and headers); the body is not parsed as SIP.
  std::size_t head = 8192;
  std::size_t headerLines = 128;
  // Longest start line or line of a header that carries URIs, hosts or
  // credentials: the parser is slowest on those.
  std::size_t uriLine = 256;
  // Sum of the lengths of those lines in one message.
  std::size_t uriLines = 1024;
  // The parser's time grows with the square of each run of letters, digits
  // and '-' in those lines: the longest run, and the sum of their squares.
  std::size_t uriRun = 64;
  std::size_t uriRunSquares = 12000;
};

struct DatagramVerdict {
  // The bytes to hand to the stack, or nothing when the datagram is dropped.
  std::optional<std::string> bytes;
  std::string why;  // the reason of a drop
  // Dropped for a limit alone: the message is framed soundly, so a request
  // can still be answered (refusal_stand_in.h).
  bool overBounds = false;
};

struct HeadVerdict {
  std::string why;  // empty when the head passes
  bool overBounds = false;  // as in DatagramVerdict
  std::optional<std::size_t> contentLength;
};

// The checks of admitDatagram on a message's head alone (the start line and
// header lines, each ended by CRLF, without the blank line): the stream
// transports frame their messages themselves (stream_gate.h).
HeadVerdict checkHead(std::string_view head, const DatagramLimits& limits = {});

// A keep-alive (only CR and LF) passes as it is. A message passes with its
// body cut to its Content-Length; without a Content-Length it gets one that
// counts the whole rest of the datagram. Dropped: no end of the head, a
// NUL byte before the body, a first line that is no SIP start line, a
// Transfer-Encoding, a Content-Length that is not one number or exceeds the
// body, lines beyond the limits.
DatagramVerdict admitDatagram(std::string_view datagram, const DatagramLimits& limits = {});

// A character of a SIP token (a method or a header name).
inline bool isSipTokenChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         std::string_view("-.!%*_+`'~").find(ch) != std::string_view::npos;
}

}  // namespace pjw
