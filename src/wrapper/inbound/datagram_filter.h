#pragma once
// What of a received UDP datagram reaches belle-sip's parser.
//
// belle-sip parses URIs and host names in time that grows with the square of
// their length (a 5,000-character URI blocks the engine thread for seconds),
// and it keeps reading a message whose Content-Length is larger than its
// datagram, or whose head holds a NUL byte, from the next datagram of the
// same sender, so one bad datagram silenced that sender for good. Each
// datagram is checked here on its own, in time linear in its size, before
// the stack sees it: its head by checkHead (head_check.h), its body by
// readBody (received_body.h).
#include <optional>
#include <string>
#include <string_view>

#include "head_check.h"
#include "sip_status.h"
#include "sip_text.h"

namespace pjw {

struct DatagramVerdict {
  // The bytes to hand to the stack, or nothing when the datagram is dropped.
  std::optional<std::string> bytes;
  std::string why;  // the reason of a drop
  // Dropped for a limit or a malformed header line alone: the message is
  // framed soundly, so it can still be answered (refusal_stand_in.h).
  bool framed = false;
  int status = kBadRequest;  // the answer a refused request gets (refusal_stand_in.h)
  // Of a message refused while framed soundly: its head (unfolded, its
  // lines ended by CRLF, without the blank line) as the stack is to read
  // it (HeadVerdict::written), which its stand-in is made of.
  std::string head;
  // Of a message that passes: what of it was left out (HeadVerdict).
  std::string leftOut;
};

// A keep-alive (only CR and LF) passes as it is. A message passes with its
// head unfolded (and written anew where HeadVerdict::written says; a
// request's top Via naming UDP, the transport it came on) and its body cut
// to its Content-Length; without a Content-Length it gets one that counts
// the whole rest of the datagram. Dropped: no end of the head, a NUL byte
// before the body, a first line that is no SIP start line, a
// Transfer-Encoding, a Content-Length that is not one number or exceeds
// the body, a header line without a colon, lines beyond the limits, a body
// the stack would split wrongly (multipart_body.h).
DatagramVerdict admitDatagram(std::string_view datagram, const DatagramLimits& limits = {});

}  // namespace pjw
