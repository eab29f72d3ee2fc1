#pragma once
// The one way to parse an XML document that comes from outside (servers,
// SIP peers, files the user picks): no network, no DTD loading, no entity
// substitution, and a document whose DOCTYPE declares entities or attribute
// defaults is refused as not well-formed before any of them is used, so a
// billion-laughs or quadratic-blowup document costs no more than its own
// text. Character references and the five predefined entities are read as
// usual.
//
// Before libxml2 sees the text, one lexical pass counts what its cost grows
// with and refuses a document beyond the limits: size, elements, depth,
// attributes in the document and on one tag (libxml2 checks the attributes
// of a tag pairwise: a tag with 100,000 of them took two minutes), and
// namespace declarations in scope (libxml2 searches them for every prefixed
// name: 100 levels of 500 declarations and 100,000 prefixed elements took
// 40 s).
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;

namespace morvane {

// Whether text nodes of white space only between elements are kept.
enum class BlankText { keep, drop };

struct XmlLimits {
  // The largest answer the HTTP client takes (net::HttpRequest).
  std::size_t maxBytes = 32 * 1024 * 1024;
  // libxml2's own limit without XML_PARSE_HUGE.
  std::size_t maxDepth = 256;
  std::size_t maxElements = 1'000'000;
  std::size_t maxAttributes = 1'000'000;
  std::size_t maxAttributesPerElement = 512;
  // Declarations ("xmlns", "xmlns:p") on the open elements; real documents
  // use a handful.
  std::size_t maxNamespacesInScope = 128;
  // The bytes of the declarations of its ancestors, summed over all
  // elements: what copying each element out of the document on its own
  // would declare again (the settings merge does).
  std::size_t maxInheritedNamespaceBytes = SIZE_MAX;
};

// The message of a document refused for its entity declarations.
inline constexpr std::string_view kEntitiesRefused = "entity declarations are not accepted";
// The message of a document refused for attribute-list declarations: the
// defaults they declare are added to tags where no count sees them.
inline constexpr std::string_view kAttributeDeclarationsRefused = "attribute declarations are not accepted";
// The start of the message of a document beyond its limits.
inline constexpr std::string_view kLimitRefused = "XML document refused: ";

// Why `text` is beyond `limits` ("600 attributes on one element, more than
// 512"), or none. Linear, builds nothing. Comments, CDATA sections,
// processing instructions and the DOCTYPE hold no elements or attributes;
// text that is not well-formed may be miscounted, and the parser refuses it.
std::optional<std::string> xmlLimitRefusal(std::string_view text, const XmlLimits& limits);

// The parsed document; null for text that is not well-formed, has no root
// element, declares entities or attribute defaults, or is beyond `limits`.
// `error` receives the reason (for the limits: kLimitRefused and why).
// Logs nothing.
XmlDoc parseOutsideXml(std::string_view text, BlankText blanks, std::string* error = nullptr,
                       const XmlLimits& limits = {});

}  // namespace morvane
