#pragma once
// The XML documents of received bodies, in the form the stack and the
// application get them (received_body.h).
//
// liblinphone parses typing notices (RFC 3994) itself, on the engine thread;
// the application converts the XML of NOTIFY bodies. A check that reads a
// document otherwise than libxml2 decodes it passes what it never saw: a
// document libxml2 read in another encoding (a byte order mark, EBCDIC,
// UTF-7, or a declaration naming one however far into it) held markup no
// count saw, 50,000 attributes among them. So a document is taken only in
// the form the engine reads it in: UTF-8 (a UTF-8 byte order mark is left
// out) without a NUL; at most one XML declaration, at its start, of version
// 1.0 and UTF-8 (or ASCII), written anew as `<?xml version="1.0"
// encoding="UTF-8"?>` (`<?xml version="1.0"?>` where it named no
// encoding); no document type or other markup declaration
// (liblinphone expanded entities); within the application's counts for
// outside XML (morvane/outside_xml.h: elements, depth, attributes in the
// document and on one tag, namespace declarations in scope). A typing notice
// is parsed and written anew with only its state and refresh: one that
// liblinphone could not read ("garbage", another root, no state, a stray
// element before the state) threw out of it and ended the process. Each
// reading is linear in the body's size.
#include <string>
#include <string_view>

#include "sip_status.h"

namespace pjw {

struct XmlReading {
  std::string why;           // empty when the document is taken
  int status = kBadRequest;  // 415 for another encoding or version of XML
  std::string document;      // the document as the stack gets it
};

XmlReading readXmlDocument(std::string_view body);

// An "isComposing" document with a "state": written anew.
XmlReading readTypingNotice(std::string_view body);

}  // namespace pjw
