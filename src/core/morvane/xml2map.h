#pragma once
// Turns an XML document into nested maps, lists and texts, the form in which
// the application reads settings XML and XML bodies of SIP NOTIFYs.
//
// Every element becomes a value: an element with one piece of text and
// nothing else becomes that text; every other element a map of "@attr"
// entries, "#text" (trimmed, last non-empty piece), "#cdata" (last section)
// and child entries (a list when a name repeats). The result is a map with
// the root element's name as its one key.
//
// The document is parsed by parseOutsideXml (outside_xml.h) with its
// limits: it never touches the network or the file system, no DTD is
// loaded, and a document whose DOCTYPE declares entities or attribute
// defaults is refused; character references and the five predefined
// entities are resolved.
#include <cstddef>
#include <optional>
#include <string>

#include "helper/json.h"
#include "morvane/outside_xml.h"

namespace morvane {

// The outside parse's limits, with less text: the map takes several times
// the memory of the document.
inline constexpr XmlLimits kXml2MapLimits{.maxBytes = 8 * 1024 * 1024};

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
