#pragma once
// What of a received message's body reaches the stack.
//
// belle-sip splits a multipart body as it reads the message, and liblinphone
// parses typing notices, CPIM and the parts of a multipart text itself. Each
// check in front of those readers read a body a little otherwise than they
// did, and what it passed they then read differently: a part head naming
// Content-Type by its compact name ("c:") ended the process in belle-sip's
// split, a typing notice liblinphone could not read inside CPIM or a part
// ended it in liblinphone. So the phone takes only the kinds of body it
// uses, in the requests it uses them in; each is read once here, in time
// linear in its size, and the stack gets it as the engine writes it:
//
//   MESSAGE  text/plain in UTF-8; application/im-iscomposing+xml, written
//            anew (xml_body.h); message/cpim holding either, of which the
//            stack gets what it holds; multipart/mixed of either.
//   NOTIFY   text/plain, and by its event package: presence
//            application/pidf+xml, dialog application/dialog-info+xml (each
//            also as a resource list's multipart/related with
//            application/rlmi+xml, RFC 4662), message-summary
//            application/simple-message-summary, check-sync application/xml,
//            refer message/sipfrag (its status line).
//   INVITE, UPDATE, PRACK, ACK and the answers to the first three:
//            application/sdp, its lines "x=..." each ended by CRLF.
//
// An XML document as xml_body.h reads it; a part's head with Content-Type,
// Content-ID and a Content-Transfer-Encoding of binary, 8bit or 7bit under
// their full names, nothing else; a Content-Type with its type and subtype
// in lower case and only the parameters the kind needs (a charset of UTF-8,
// a multipart's boundary, type and start). The parts of a multipart body
// are first checked as belle-sip splits them (multipart_body.h). Any other
// body of a request is refused 415, the kinds its method takes named in
// Accept (acceptedBodies). The body of an answer, a BYE, a CANCEL or an ACK
// that is none of those is left out: none of those can be refused without
// leaving a call up or ringing.
#include <optional>
#include <string>
#include <string_view>

#include "head_check.h"
#include "sip_status.h"

namespace pjw {

struct BodyReading {
  std::string why;           // why the request is refused; empty when the body is taken
  int status = kBadRequest;  // 415 for a kind, charset or encoding the phone does not take
  // The Content-Type value and the body the stack gets in place of those
  // received; none when it gets them as they came. An empty Content-Type
  // means none: the body is left out.
  std::optional<std::string> contentType;
  std::string body;
};

// The body of the message whose head (start line and header lines,
// unfolded, each ended by CRLF, without the blank line) is given; the body
// is cut to its Content-Length. Linear in the body's size. An empty body
// is handed on without its Content-Type unless that is text/plain or
// application/sdp.
BodyReading readBody(std::string_view head, std::string_view body, const DatagramLimits& limits);

// The message as the stack gets it when the reading gave another body: the
// head without its Content-Type and Content-Length lines, the reading's,
// the blank line and the body.
std::string withBodyRead(std::string_view head, const BodyReading& reading);

// The kinds of body requests of the method are taken with ("text/plain,
// ..."), for the Accept header of a 415; empty for a method taken without.
std::string acceptedBodies(std::string_view method);

}  // namespace pjw
