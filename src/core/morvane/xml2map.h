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
// The document is parsed by parseOutsideXml (outside_xml.h): it never
// touches the network or the file system, no DTD is loaded, and a document
// whose DOCTYPE declares entities is refused; character references and the
// five predefined entities are resolved.
#include <cstddef>
#include <optional>
#include <string>

#include "helper/json.h"

namespace morvane {

struct Xml2MapLimits {
  std::size_t maxInputBytes = 8 * 1024 * 1024;
  int maxDepth = 256;
  // libxml2 checks attribute names pairwise, so a tag with many thousand
  // attributes would take minutes.
  std::size_t maxAttributesPerElement = 512;
};

class Xml2Map {
 public:
  explicit Xml2Map(std::string xml, Xml2MapLimits limits = {}) : xml_(std::move(xml)), limits_(limits) {}

  // The converted document; none for text that is not well-formed XML or
  // that exceeds the limits.
  std::optional<Json> transform() const;

 private:
  std::string xml_;
  Xml2MapLimits limits_;
};

}  // namespace morvane
