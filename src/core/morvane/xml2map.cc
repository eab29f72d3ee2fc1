#include "morvane/xml2map.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "helper/string_utils.h"
#include "logging/logger.h"

namespace morvane {
namespace {
const logging::Logger kLog("Xml2Map");
using helper::StringUtils;

std::string nodeText(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

std::string withoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// The reader reports errors through this hook instead of printing them.
void quietErrors(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

void ignoreGenericError(void*, const char*, ...) {}

// Silences libxml2's per-thread generic error output (encoding errors are
// printed there, not through the reader) while one document is read.
class QuietGenericErrors {
 public:
  QuietGenericErrors() : oldHandler_(xmlGenericError), oldContext_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(nullptr, &ignoreGenericError);
  }
  ~QuietGenericErrors() { xmlSetGenericErrorFunc(oldContext_, oldHandler_); }
  QuietGenericErrors(const QuietGenericErrors&) = delete;
  QuietGenericErrors& operator=(const QuietGenericErrors&) = delete;

 private:
  xmlGenericErrorFunc oldHandler_;
  void* oldContext_;
};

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
  // No NOENT (no entity substitution), no DTDLOAD/DTDATTR/DTDVALID (nothing
  // fetched for a DOCTYPE), NONET as a second guard; HUGE is left off so the
  // parser keeps its own size and depth limits.
  if (maxAttributesInATag(xml_) > limits_.maxAttributesPerElement) {
    kLog.warning("xml element with too many attributes");
    return std::nullopt;
  }
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });
  QuietGenericErrors quiet;
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(xml_.data(), static_cast<int>(xml_.size()), nullptr, nullptr, options), &xmlFreeTextReader);
  if (!reader) return std::nullopt;
  xmlTextReaderSetErrorHandler(reader.get(), &quietErrors, nullptr);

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

  int status;
  while ((status = xmlTextReaderRead(reader.get())) == 1) {
    switch (xmlTextReaderNodeType(reader.get())) {
      case XML_READER_TYPE_ELEMENT: {
        if (static_cast<int>(stack.size()) >= limits_.maxDepth) {
          kLog.warning("xml nested too deeply");
          return std::nullopt;
        }
        bool empty = xmlTextReaderIsEmptyElement(reader.get()) == 1;
        startElement(nodeText(xmlTextReaderConstName(reader.get())));
        while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
          current.set("@" + nodeText(xmlTextReaderConstName(reader.get())),
                      withoutLineFeeds(StringUtils::trim(nodeText(xmlTextReaderConstValue(reader.get())))));
        }
        xmlTextReaderMoveToElement(reader.get());
        // "<a/>" has no end report of its own.
        if (empty) endElement();
        break;
      }
      case XML_READER_TYPE_END_ELEMENT:
        if (!stack.empty()) endElement();
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_WHITESPACE:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE: {
        std::string text = withoutLineFeeds(StringUtils::trim(nodeText(xmlTextReaderConstValue(reader.get()))));
        if (!text.empty()) current.set("#text", std::move(text));
        current.afterCdata = false;
        break;
      }
      case XML_READER_TYPE_CDATA: {
        std::string text = nodeText(xmlTextReaderConstValue(reader.get()));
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
  }
  if (status != 0 || !stack.empty()) {
    kLog.fine("xml is not well-formed");
    return std::nullopt;
  }
  return std::move(current.map);
}

}  // namespace morvane
