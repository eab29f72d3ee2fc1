/*
 * Finds elements and attributes in a libxml2 tree by local name and copies their text into
 * std::string. The searches return pointers into the caller's document, valid only while that
 * document lives.
 */
#include "contacts/xml_names.h"

namespace contacts::xml {

// libxml2 keeps the prefix apart from the name, so "Body" matches both <t:Body> and <Body>.
bool named(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && n->name && name == reinterpret_cast<const char*>(n->name);
}

const xmlNode* firstChild(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (named(child, name)) return child;
  }
  return nullptr;
}

// Depth first, document order.
const xmlNode* firstDescendant(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (named(child, name)) return child;
    if (child->type == XML_ELEMENT_NODE) {
      if (const xmlNode* found = firstDescendant(child, name)) return found;
    }
  }
  return nullptr;
}

// Appends to `out` without clearing it. For <a><b><b/></b><c><b/></c></a>, collecting "b" from a
// gives two nodes: the outer b and the one in c.
void collect(const xmlNode* parent, std::string_view name, std::vector<const xmlNode*>& out) {
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    if (named(child, name)) {
      out.push_back(child);
    } else {
      collect(child, name, out);
    }
  }
}

// Includes the text of all descendants. libxml2 returns an allocated copy, freed here.
std::string content(const xmlNode* n) {
  xmlChar* text = xmlNodeGetContent(n);
  std::string result = text ? reinterpret_cast<const char*>(text) : "";
  xmlFree(text);
  return result;
}

// An attribute by local name, any namespace.
std::optional<std::string> attributeOf(const xmlNode* n, std::string_view name) {
  // `n` must be an element. Of several attributes with this local name the first wins; an empty
  // one gives "", a missing one nullopt.
  for (const xmlAttr* attr = n->properties; attr; attr = attr->next) {
    if (attr->name && name == reinterpret_cast<const char*>(attr->name)) {
      xmlChar* value = xmlNodeListGetString(n->doc, attr->children, 1);
      std::string result = value ? reinterpret_cast<const char*>(value) : "";
      xmlFree(value);
      return result;
    }
  }
  return std::nullopt;
}

}  // namespace contacts::xml
