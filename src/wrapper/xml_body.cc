#include "xml_body.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cctype>

#include "morvane/outside_xml.h"

namespace pjw {
namespace {

constexpr std::string_view kComposingNamespace = "urn:ietf:params:xml:ns:im-iscomposing";

bool sameIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool holdsIgnoringCase(std::string_view text, std::string_view lower) {
  const auto found = std::search(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return found != text.end();
}

std::string_view xmlText(const xmlChar* value) {
  return value ? std::string_view(reinterpret_cast<const char*>(value)) : std::string_view();
}

// An element of the composing notice's namespace with the local name.
bool isComposingElement(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && xmlText(node->name) == name && node->ns != nullptr &&
         xmlText(node->ns->href) == kComposingNamespace;
}

const xmlNode* firstChild(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (isComposingElement(child, name)) return child;
  }
  return nullptr;
}

std::string contentOf(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string value(xmlText(content));
  xmlFree(content);
  return value;
}

// The notice read as liblinphone reads it (its state, "active" or another,
// and the refresh in seconds), written anew; a refusal when it has none.
XmlBodyCheck rewrittenComposing(std::string_view body) {
  std::string error;
  const XmlDoc doc = morvane::parseOutsideXml(body, morvane::BlankText::keep, &error);
  // libxml2's reason may quote a name of the sender's.
  if (!doc) return {"a typing notice that is not well-formed XML: " + error.substr(0, 200), std::nullopt};
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!isComposingElement(root, "isComposing")) return {"a typing notice whose root is not isComposing", std::nullopt};
  const xmlNode* state = firstChild(root, "state");
  if (state == nullptr) return {"a typing notice without a state", std::nullopt};
  const bool active = contentOf(state) == "active";
  std::string notice = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<isComposing xmlns=\"" +
                       std::string(kComposingNamespace) + "\"><state>" + (active ? "active" : "idle") + "</state>";
  if (const xmlNode* refresh = firstChild(root, "refresh"); refresh != nullptr && active) {
    // A positive number of seconds, as liblinphone's timer takes it.
    const std::string seconds = contentOf(refresh);
    const bool digits = !seconds.empty() && seconds.size() <= 9 &&
                        std::all_of(seconds.begin(), seconds.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && seconds.find_first_not_of('0') != std::string::npos) notice += "<refresh>" + seconds + "</refresh>";
  }
  return {"", notice + "</isComposing>"};
}

}  // namespace

XmlBodyCheck checkXmlBody(std::string_view type, std::string_view subtype, std::string_view body) {
  if (!holdsIgnoringCase(subtype, "xml") && !holdsIgnoringCase(subtype, "cpim")) return {};
  // liblinphone's parsers expand a document type's entities.
  if (holdsIgnoringCase(body, "<!doctype")) return {"a document type declaration in its XML body", std::nullopt};
  // A CPIM body is counted whole: its own heads add an element or two.
  if (auto beyond = morvane::xmlLimitRefusal(body, morvane::XmlLimits{})) {
    return {"its XML body: " + *beyond, std::nullopt};
  }
  if (sameIgnoringCase(type, "application") && sameIgnoringCase(subtype, "im-iscomposing+xml")) {
    return rewrittenComposing(body);
  }
  return {};
}

}  // namespace pjw
