#include "xml_body.h"

#include <libxml/tree.h>

#include <algorithm>
#include <optional>

#include "morvane/outside_xml.h"
#include "sip_text.h"

namespace pjw {
namespace {

constexpr std::string_view kComposingNamespace = "urn:ietf:params:xml:ns:im-iscomposing";

bool holdsLower(std::string_view text, std::string_view lower) {
  return findLower(text, lower) != std::string_view::npos;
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
    if (seconds.size() <= 9 && allDigits(seconds) && seconds.find_first_not_of('0') != std::string::npos) notice += "<refresh>" + seconds + "</refresh>";
  }
  return {"", notice + "</isComposing>"};
}

// An encoding of an XML declaration that reads ASCII text as UTF-8 does.
bool readsAsUtf8(std::string_view encoding) {
  return equalsLower(encoding, "utf-8") || equalsLower(encoding, "utf8") || equalsLower(encoding, "us-ascii") ||
         equalsLower(encoding, "ascii");
}

// The encoding pseudo-attribute of the XML declaration that starts at the
// front of `text` ("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"), if any.
std::optional<std::string_view> declaredEncoding(std::string_view text) {
  // A declaration is short; what follows an unclosed one is no part of it.
  const std::string_view declaration = text.substr(0, std::min<std::size_t>(text.find("?>"), 256));
  const std::size_t name = declaration.find("encoding");
  if (name == std::string_view::npos) return std::nullopt;
  std::size_t at = declaration.find_first_not_of(" \t\r\n", name + 8);
  if (at == std::string_view::npos || declaration[at] != '=') return std::string_view();
  at = declaration.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string_view::npos || (declaration[at] != '"' && declaration[at] != '\'')) return std::string_view();
  const std::size_t close = declaration.find(declaration[at], at + 1);
  if (close == std::string_view::npos) return std::string_view();
  return declaration.substr(at + 1, close - at - 1);
}

// Why libxml2 would read an XML document of the body (the whole body, or
// what follows a CPIM message's two header blocks) in another encoding than
// the checks here read it; empty when it reads it as UTF-8.
std::string otherEncoding(std::string_view body, bool cpim) {
  // UTF-16 and UTF-32 hold NULs wherever ASCII does markup.
  if (body.find('\0') != std::string_view::npos) return "an XML body with a NUL byte (not UTF-8)";
  std::string_view document = body;
  if (cpim) {
    const std::size_t heads = body.find("\r\n\r\n");
    const std::size_t content = heads == std::string_view::npos ? heads : body.find("\r\n\r\n", heads + 4);
    document = content == std::string_view::npos ? std::string_view() : body.substr(content + 4);
  }
  if (document.substr(0, 3) == "\xEF\xBB\xBF") document.remove_prefix(3);
  const std::size_t start = document.find_first_not_of(" \t\r\n");
  if (start != std::string_view::npos) document.remove_prefix(start);
  // What libxml2 looks at first: byte order marks, EBCDIC's "<?xm".
  if (document.substr(0, 2) == "\xFE\xFF" || document.substr(0, 2) == "\xFF\xFE" ||
      document.substr(0, 4) == "\x4C\x6F\xA7\x94") {
    return "an XML body in another encoding than UTF-8";
  }
  // Every declaration libxml2 may meet (also one of a document in CPIM).
  for (std::size_t at = body.find("<?xml"); at != std::string_view::npos; at = body.find("<?xml", at + 5)) {
    const std::optional<std::string_view> encoding = declaredEncoding(body.substr(at));
    if (encoding && !readsAsUtf8(*encoding)) return "an XML body declared in another encoding than UTF-8";
  }
  return {};
}

}  // namespace

XmlBodyCheck checkXmlBody(std::string_view type, std::string_view subtype, std::string_view body) {
  if (!holdsLower(subtype, "xml") && !holdsLower(subtype, "cpim")) return {};
  if (std::string why = otherEncoding(body, holdsLower(subtype, "cpim")); !why.empty()) {
    return {std::move(why), std::nullopt, kUnsupportedMediaType};
  }
  // liblinphone's parsers expand a document type's entities.
  if (holdsLower(body, "<!doctype")) return {"a document type declaration in its XML body", std::nullopt};
  // A CPIM body is counted whole: its own heads add an element or two.
  if (auto beyond = morvane::xmlLimitRefusal(body, morvane::XmlLimits{})) {
    return {"its XML body: " + *beyond, std::nullopt};
  }
  if (equalsLower(type, "application") && equalsLower(subtype, "im-iscomposing+xml")) {
    return rewrittenComposing(body);
  }
  return {};
}

}  // namespace pjw
