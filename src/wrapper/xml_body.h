#pragma once
// What liblinphone would parse of a received request's XML body, checked
// before it sees the request (request_screen.h).
//
// liblinphone parses typing notices (RFC 3994) and delivery notices itself,
// also inside CPIM, on the engine thread. Its parsers' cost grows faster
// than the square of the attributes on one tag (a notice with 50,000 held
// the engine 14 s), and a typing notice that is not a well-formed
// "isComposing" document with a "state" (a body "garbage", another root, a
// stray element before the state) throws out of liblinphone and ends the
// process. So an XML or CPIM body is counted as the application counts
// outside XML (morvane/outside_xml.h: elements, depth, attributes in the
// document and on one tag, namespace declarations in scope), and a typing
// notice is read here and handed on as a document of the engine's own
// writing with the same state and refresh. The counts and the look for a
// document type read the bytes as UTF-8 (or ASCII): a document that libxml2
// would read in another encoding (UTF-16 or UTF-32 by its byte order mark
// or its first bytes, EBCDIC, or another encoding its declaration names)
// would pass them whatever it holds, so it is refused (415).
#include <optional>
#include <string>
#include <string_view>

#include "sip_status.h"

namespace pjw {

struct XmlBodyCheck {
  // Why the body must not reach liblinphone; empty when it may.
  std::string refusal;
  // The body liblinphone gets in its place, when it is rewritten.
  std::optional<std::string> replacement;
  // The answer to a refused request: 415 for a document in another
  // encoding than UTF-8, else 400.
  int status = kBadRequest;
};

// The body of a request with the Content-Type's type and subtype. Bodies of
// other types than XML and CPIM pass untouched. Linear in the body's size
// (a typing notice is parsed only once its counts are known).
XmlBodyCheck checkXmlBody(std::string_view type, std::string_view subtype, std::string_view body);

}  // namespace pjw
