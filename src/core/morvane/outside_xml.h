#pragma once
// The one way to parse an XML document that comes from outside (servers,
// SIP peers, files the user picks): no network, no DTD loading, no entity
// substitution, and a document whose DOCTYPE declares entities is refused as
// not well-formed before any of them is referenced, so a billion-laughs or
// quadratic-blowup document costs no more than its own text. Character
// references and the five predefined entities are read as usual.
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <string_view>

struct XmlDocDeleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;

namespace morvane {

// Whether text nodes of white space only between elements are kept.
enum class BlankText { keep, drop };

// The message of a document refused for its entity declarations.
inline constexpr std::string_view kEntitiesRefused = "entity declarations are not accepted";

// The parsed document; null for text that is not well-formed, has no root
// element or declares entities. `error` receives the reason.
XmlDoc parseOutsideXml(std::string_view text, BlankText blanks, std::string* error = nullptr);

}  // namespace morvane
