#include "morvane/xml2map.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helper/string_utils.h"
#include "logging/logger.h"
#include "morvane/outside_xml.h"

namespace morvane {
namespace {
const logging::Logger kLog("Xml2Map");
using helper::StringUtils;

std::string nodeText(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// The name as written: a prefixed name keeps its prefix and colon.
std::string qualifiedName(const xmlChar* name, const xmlNs* ns) {
  if (!ns || !ns->prefix) return nodeText(name);
  return nodeText(ns->prefix) + ":" + nodeText(name);
}

// An attribute's value with its character references resolved.
std::string attributeValue(xmlAttr* attribute) {
  xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute));
  std::string text = nodeText(value);
  xmlFree(value);
  return text;
}

std::string withoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

bool isXmlSpace(const xmlAttr* attribute) {
  return attribute->ns && xmlStrEqual(attribute->ns->href, XML_XML_NAMESPACE) &&
         xmlStrEqual(attribute->name, reinterpret_cast<const xmlChar*>("space"));
}

// One open element. The index spares the ordered map's linear key search,
// which would make an element with many distinct children quadratic.
struct Frame {
  explicit Frame(std::string elementName) : name(std::move(elementName)) {}

  std::string name;
  Json map = Json::object();
  std::unordered_map<std::string, size_t> index;
  // The last report inside this element was a CDATA section: a writer that
  // must put "]]>" into CDATA splits it into adjacent sections, which are
  // one text.
  bool afterCdata = false;
  // Inside xml:space="preserve": texts are kept as they stand.
  bool keepsBlanks = false;
  bool hasChildElements = false;
  // A text of blanks only inside xml:space="preserve": the value of an
  // element without child elements, else the layout between them.
  std::optional<std::string> blankText;

  Json* find(const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : &(entries().begin() + static_cast<std::ptrdiff_t>(it->second))->second;
  }
  // Replaces the value of an existing key in place, else appends.
  void set(const std::string& key, Json value) {
    if (Json* old = find(key)) {
      *old = std::move(value);
      return;
    }
    index.emplace(key, entries().size());
    entries().Container::emplace_back(key, std::move(value));
  }
  // Stores an ended child's value, turning repeated names into lists.
  void addChild(const std::string& key, Json value) {
    hasChildElements = true;
    Json* old = find(key);
    if (!old) {
      set(key, std::move(value));
    } else if (old->is_array()) {
      old->push_back(std::move(value));
    } else {
      Json list = Json::array();
      list.push_back(std::move(*old));
      list.push_back(std::move(value));
      *old = std::move(list);
    }
  }

 private:
  using Container = Json::object_t::Container;
  Json::object_t& entries() { return map.get_ref<Json::object_t&>(); }
};
}  // namespace

std::string xmlTextAsRead(std::string_view text) { return withoutLineFeeds(StringUtils::trim(text)); }

std::optional<Json> Xml2Map::transform() const {
  std::string error;
  XmlDoc doc = parseOutsideXml(xml_, BlankText::keep, &error, limits_);
  if (!doc) {
    if (error.starts_with(kLimitRefused)) {
      kLog.warning(error);
    } else {
      kLog.fine("xml is not well-formed: " + error);
    }
    return std::nullopt;
  }

  std::vector<Frame> stack;
  Frame current("document");

  auto startElement = [&](std::string name) {
    current.afterCdata = false;
    const bool keepsBlanks = current.keepsBlanks;
    stack.push_back(std::move(current));
    current = Frame(std::move(name));
    current.keepsBlanks = keepsBlanks;
  };
  auto endElement = [&] {
    if (current.blankText && !current.hasChildElements && !current.find("#text")) {
      current.set("#text", std::move(*current.blankText));
    }
    Json value;
    if (current.map.size() == 1 && current.find("#text")) {
      value = std::move(*current.find("#text"));
    } else {
      value = std::move(current.map);
    }
    std::string name = std::move(current.name);
    current = std::move(stack.back());
    stack.pop_back();
    current.addChild(name, std::move(value));
  };

  // Document order without recursion: down into an element's children, on
  // to the next sibling, and up (ending elements) when a level is done.
  xmlNode* node = doc->children;
  while (node) {
    bool descend = false;
    switch (node->type) {
      case XML_ELEMENT_NODE: {
        // The parse refused documents nested deeper than the limits.
        startElement(qualifiedName(node->name, node->ns));
        // Namespace declarations are attributes like any other.
        for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
          current.set(ns->prefix ? "@xmlns:" + nodeText(ns->prefix) : "@xmlns",
                      withoutLineFeeds(StringUtils::trim(nodeText(ns->href))));
        }
        for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
          if (isXmlSpace(attribute)) {
            const std::string space = attributeValue(attribute);
            if (space == "preserve") current.keepsBlanks = true;
            if (space == "default") current.keepsBlanks = false;
            continue;
          }
          current.set("@" + qualifiedName(attribute->name, attribute->ns),
                      withoutLineFeeds(StringUtils::trim(attributeValue(attribute))));
        }
        descend = node->children != nullptr;
        if (!descend) endElement();
        break;
      }
      case XML_TEXT_NODE: {
        std::string text = nodeText(node->content);
        std::string asRead = xmlTextAsRead(text);
        if (!current.keepsBlanks) {
          if (!asRead.empty()) current.set("#text", std::move(asRead));
        } else if (!asRead.empty()) {
          current.set("#text", std::move(text));
        } else if (!text.empty()) {
          current.blankText = std::move(text);
        }
        current.afterCdata = false;
        break;
      }
      case XML_CDATA_SECTION_NODE: {
        std::string text = nodeText(node->content);
        Json* previous = current.afterCdata ? current.find("#cdata") : nullptr;
        if (previous) {
          previous->get_ref<std::string&>() += text;
        } else if (!text.empty()) {
          current.set("#cdata", std::move(text));
        }
        current.afterCdata = true;
        break;
      }
      default:  // comments, processing instructions, DOCTYPE, entity references
        break;
    }
    if (descend) {
      node = node->children;
      continue;
    }
    while (!node->next && node->parent && node->parent->type == XML_ELEMENT_NODE) {
      node = node->parent;
      endElement();
    }
    node = node->next;
  }
  return std::move(current.map);
}

}  // namespace morvane
