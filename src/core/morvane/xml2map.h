#pragma once
// Turns an XML document into nested maps, lists and texts, the form in which
// the application reads settings XML and XML bodies of SIP NOTIFYs.
//
// Every element becomes a value: an element with one piece of text and
// nothing else becomes that text; every other element a map of "@attr"
// entries, "#text" (the last non-empty piece, as xmlTextAsRead gives it),
// "#cdata" (last section) and child entries (a list when a name repeats).
// The result is a map with the root element's name as its one key.
//
// Inside xml:space="preserve" (inherited, ended by xml:space="default") a
// text is kept as it stands, also when it is only blanks in an element
// without child elements: the settings writer marks so a value that the
// trimming would change. The xml:space attribute itself is no entry.
//
// The document is parsed by parseOutsideXml (outside_xml.h) with its
// limits: it never touches the network or the file system, no DTD is
// loaded, and a document whose DOCTYPE declares entities or attribute
// defaults is refused; character references and the five predefined
// entities are resolved.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "helper/json.h"
#include "morvane/outside_xml.h"

namespace morvane {

// The outside parse's limits, with less text: the map takes several times
// the memory of the document.
inline constexpr XmlLimits kXml2MapLimits{.maxBytes = 8 * 1024 * 1024};

// A text as the map gives it outside xml:space="preserve": blanks at both
// ends trimmed and line feeds removed, so the indentation of documents
// written by hand never becomes part of a value.
std::string xmlTextAsRead(std::string_view text);

class Xml2Map {
 public:
  explicit Xml2Map(std::string xml, XmlLimits limits = kXml2MapLimits) : xml_(std::move(xml)), limits_(limits) {}

  // The converted document; none for text that is not well-formed XML or
  // that exceeds the limits (that refusal is logged as one warning).
  std::optional<Json> transform() const;

 private:
  std::string xml_;
  XmlLimits limits_;
};

}  // namespace morvane
