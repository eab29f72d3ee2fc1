#include "morvane/xml2map.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <memory>
#include <mutex>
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

struct Frame {
  std::string name;
  Json map;
};

// Stores an ended element's value in its parent, turning repeated names into lists.
void addChild(Json& parent, const std::string& name, Json value) {
  auto it = parent.find(name);
  if (it == parent.end()) {
    parent[name] = std::move(value);
  } else if (it->is_array()) {
    it->push_back(std::move(value));
  } else {
    Json list = Json::array();
    list.push_back(std::move(*it));
    list.push_back(std::move(value));
    *it = std::move(list);
  }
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
  static std::once_flag initOnce;
  std::call_once(initOnce, [] { xmlInitParser(); });
  QuietGenericErrors quiet;
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForMemory(xml_.data(), static_cast<int>(xml_.size()), nullptr, nullptr, options), &xmlFreeTextReader);
  if (!reader) return std::nullopt;
  xmlTextReaderSetErrorHandler(reader.get(), &quietErrors, nullptr);

  std::vector<Frame> stack;
  Frame current{"document", Json::object()};

  auto startElement = [&](std::string name) {
    stack.push_back(std::move(current));
    current = Frame{std::move(name), Json::object()};
  };
  auto endElement = [&] {
    Json value;
    if (current.map.size() == 1 && current.map.contains("#text")) {
      value = std::move(current.map["#text"]);
    } else {
      value = std::move(current.map);
    }
    std::string name = std::move(current.name);
    current = std::move(stack.back());
    stack.pop_back();
    addChild(current.map, name, std::move(value));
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
          current.map["@" + nodeText(xmlTextReaderConstName(reader.get()))] =
              withoutLineFeeds(StringUtils::trim(nodeText(xmlTextReaderConstValue(reader.get()))));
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
        if (!text.empty()) current.map["#text"] = std::move(text);
        break;
      }
      case XML_READER_TYPE_CDATA: {
        std::string text = nodeText(xmlTextReaderConstValue(reader.get()));
        if (!text.empty()) current.map["#cdata"] = std::move(text);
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
