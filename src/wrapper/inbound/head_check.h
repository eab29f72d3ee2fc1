#pragma once
// The check of a received message's head before belle-sip parses it, the
// same for datagrams (datagram_filter.h) and stream messages
// (stream_gate.h). Each concern reads its own lines (head_scan.h):
// framing (head_framing.cc), the numbers the stack computes with
// (head_numbers.cc), the Call-ID and Replaces (head_dialog.cc), the Vias
// (head_vias.cc), challenges (head_challenges.cc) and what is refused or
// left out of answers (answer_policies.cc). The head reaches the stack
// written anew where they say.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sip_status.h"

namespace pjw {

// Bounds that keep the parser's cost of one datagram far below 50 ms.
//
// Measured with belle-sip 5.1 (belle_sip_message_parse, belle_sip_uri_parse):
// its URI parser takes time that grows with the square of a host label
// (64 characters 1.6 ms, 256 characters 33 ms) and of the text it reads
// ahead for a user part ("a.b;c?d..." up to the '@': 256 characters 3-4 ms,
// 1,000 characters 50-80 ms). Quoted strings (display names, nonces,
// +sip.instance), parameters and the number of URIs, lines or
// comma-separated bindings cost time in proportion to their length
// (a Contact of 20 bindings 1.5 ms, a 10,000-character quoted name 2 ms).
struct DatagramLimits {
  // The head (start line and headers); the body is not parsed as SIP.
  std::size_t head = 8192;
  std::size_t headerLines = 128;
  // The body a Content-Length may announce (a datagram holds no more).
  std::size_t body = 65536;
  // One comma-separated element (a binding, a route, a via) of the start
  // line or of a header that carries URIs, hosts or credentials.
  std::size_t uriElement = 1024;
  // A word of those elements: what lies between blanks, quotes, '<', '>'
  // and ','; the parser reads ahead over it. The longest, and the sum of
  // the squares of all words in one message (about 0.08 us per unit).
  std::size_t uriWord = 256;
  std::size_t uriWordSquares = 200000;
  // A run of letters, digits and '-' outside parameters (a host label or
  // a user name): the longest, and the sum of their squares (about
  // 0.35 us per unit).
  std::size_t uriRun = 64;
  std::size_t uriRunSquares = 20000;
};

struct HeadVerdict {
  std::string why;  // empty when the head passes
  // Refused while framed soundly: the message can still be answered
  // (refusal_stand_in.h). When false, the framing itself cannot be
  // trusted: a Content-Length that is no number, two different ones or one
  // beyond 16 times the longest body; or no SIP start line, a NUL or a
  // Transfer-Encoding without a Content-Length. Where the body ends is not
  // known. A head with one sound Content-Length is framed by it whatever
  // else is wrong with it, as the registrar that relayed it framed it.
  bool framed = false;
  std::optional<std::size_t> contentLength;
  // The answer a refused request gets: 415 for a Content-Encoding other
  // than identity (with "Accept-Encoding: identity"), else 400.
  int status = kBadRequest;
  // The value of the first Content-Type (a second is refused), a view of
  // the head; and the method of the first CSeq as the stack reads it
  // (empty when it cannot).
  std::optional<std::string_view> contentType;
  std::string cseqMethod;
  // The head the stack is to read, when it is not the head as given: every
  // line as the engine writes one, the times it computes with written anew,
  // a SUBSCRIBE's Expires where it has none and a request's top Via without
  // a port it cannot use (stack_numbers.h, via.h). Also for a refused head,
  // with those of its lines that were read.
  std::optional<std::string> written;
  // What of a head that passes was left out of `written` (Vias below the
  // top one that the stack cannot read, a challenge it cannot answer), for
  // the log; empty when nothing.
  std::string leftOut;
};

// RFC 3261 lets a header continue on lines that begin with a space or tab;
// belle-sip parses no such line. The head (start line and header lines,
// each ended by CRLF) with each continuation joined to its line. A line
// right after the start line is left as it is (it continues no header).
std::string unfoldedHead(std::string_view head);

// A message's head alone (the start line and header lines, unfolded, each
// ended by CRLF, without the blank line): the stream transports frame their
// messages themselves (stream_gate.h), a datagram is one message.
// Refused while framed soundly: a line beyond the limits, a header line
// without a name (a token) and colon, a body longer than the limit, a
// Content-Encoding other than identity, two Content-Types, a count that
// belle-sip reads into an int (Max-Forwards, CSeq, RSeq, RAck) not as SIP
// writes it, a time that is no delta-seconds or a floor beyond the stack's
// times (stack_numbers.h), a Call-ID that is no word, a Replaces without
// its to-tag and from-tag, in another request than an INVITE or twice (a
// request's Replaces is written anew with its call-id, tags and
// "early-only" alone), a top Via the stack cannot read, a challenge that
// is no Digest with a realm, and the answers of answer_policies.cc.
HeadVerdict checkHead(std::string_view head, const DatagramLimits& limits = {});

}  // namespace pjw
