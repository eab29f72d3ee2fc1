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
// The largest number of attributes in one tag, from a lexical scan that
// skips comments, CDATA sections, processing instructions and DOCTYPE.
// Malformed text may be miscounted; the parser rejects it anyway.
std::size_t maxAttributesInATag(std::string_view xml) {
  std::size_t most = 0;
  std::size_t i = 0;
  auto skipPast = [&](std::string_view end) {
    auto pos = xml.find(end, i);
    i = pos == std::string_view::npos ? xml.size() : pos + end.size();
  };
  // Walks from the character after i to the one for which `stop` says true,
  // passing only characters outside quoted attribute values.
  auto scanOutsideQuotes = [&](auto stop) {
    char quote = 0;
    for (++i; i < xml.size(); ++i) {
      char c = xml[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (stop(c)) {
        break;
      }
    }
  };
  while ((i = xml.find('<', i)) != std::string_view::npos) {
    std::string_view rest = xml.substr(i);
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      // DOCTYPE: its internal subset may hold quoted texts and nested "<...>".
      int depth = 0;
      scanOutsideQuotes([&](char c) {
        if (c == '[') ++depth;
        if (c == ']') --depth;
        return c == '>' && depth <= 0;
      });
    } else {
      std::size_t count = 0;
      scanOutsideQuotes([&](char c) {
        if (c == '=') ++count;
        return c == '>';
      });
      most = std::max(most, count);
    }
  }
  return most;
}
}  // namespace

std::optional<Json> Xml2Map::transform() const {
  if (xml_.size() > limits_.maxInputBytes) {
    kLog.warning("xml too large: " + std::to_string(xml_.size()) + " bytes");
    return std::nullopt;
  }
  if (maxAttributesInATag(xml_) > limits_.maxAttributesPerElement) {
    kLog.warning("xml element with too many attributes");
    return std::nullopt;
  }
  std::string error;
  XmlDoc doc = parseOutsideXml(xml_, BlankText::keep, &error);
  if (!doc) {
    kLog.fine("xml is not well-formed: " + error);
    return std::nullopt;
  }

  std::vector<Frame> stack;
  Frame current("document");

  auto startElement = [&](std::string name) {
    current.afterCdata = false;
    stack.push_back(std::move(current));
    current = Frame(std::move(name));
  };
  auto endElement = [&] {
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
        if (static_cast<int>(stack.size()) >= limits_.maxDepth) {
          kLog.warning("xml nested too deeply");
          return std::nullopt;
        }
        startElement(qualifiedName(node->name, node->ns));
        // Namespace declarations are attributes like any other.
        for (const xmlNs* ns = node->nsDef; ns; ns = ns->next) {
          current.set(ns->prefix ? "@xmlns:" + nodeText(ns->prefix) : "@xmlns",
                      withoutLineFeeds(StringUtils::trim(nodeText(ns->href))));
        }
        for (xmlAttr* attribute = node->properties; attribute; attribute = attribute->next) {
          current.set("@" + qualifiedName(attribute->name, attribute->ns),
                      withoutLineFeeds(StringUtils::trim(attributeValue(attribute))));
        }
        descend = node->children != nullptr;
        if (!descend) endElement();
        break;
      }
      case XML_TEXT_NODE: {
        std::string text = withoutLineFeeds(StringUtils::trim(nodeText(node->content)));
        if (!text.empty()) current.set("#text", std::move(text));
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
