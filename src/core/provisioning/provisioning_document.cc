#include "provisioning/provisioning_document.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "config/yaml_map.h"
#include "helper/json_helper.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "morvane/xml2map.h"
#include "provisioning/provisioning_exception.h"

namespace provisioning {
namespace {

// Deepest nesting of brackets outside strings: the JSON parser's own limit
// is far above what later recursive walks of the tree survive.
int jsonNesting(std::string_view text) {
  int depth = 0, most = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return most;
}

// Start tags of an XML text: "<" and a name; comments, CDATA sections,
// declarations and processing instructions are skipped.
std::size_t xmlElementCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
    if (text.compare(i, 4, "<!--") == 0) {
      i = text.find("-->", i + 4);
    } else if (text.compare(i, 9, "<![CDATA[") == 0) {
      i = text.find("]]>", i + 9);
    } else if (i + 1 < text.size() && text[i + 1] != '/' && text[i + 1] != '!' && text[i + 1] != '?') {
      ++count;
    }
    if (i == std::string_view::npos) break;
  }
  return count;
}

// Map entries and list items of a decoded document, counted without
// recursion; stops counting past `limit`.
std::size_t entryCount(const Json& value, std::size_t limit) {
  std::size_t count = 0;
  std::vector<const Json*> open{&value};
  while (!open.empty() && count <= limit) {
    const Json* next = open.back();
    open.pop_back();
    if (!next->is_structured()) continue;
    count += next->size();
    for (const auto& child : *next) {
      if (child.is_structured()) open.push_back(&child);
    }
  }
  return count;
}

const logging::Logger kLog("provisioning");

[[noreturn]] void refuse(const std::string& reason) {
  kLog.warning("settings document refused: " + reason);
  throw ProvisioningDocumentError("settings document refused: " + reason);
}

}  // namespace

std::optional<std::string> settingsDocumentRefusal(ProvisioningFormat format, std::string_view text) {
  if (text.size() > kMaxSettingsBytes) {
    return std::to_string(text.size()) + " bytes, more than " + std::to_string(kMaxSettingsBytes);
  }
  if (format == ProvisioningFormat::xml) {
    const std::size_t elements = xmlElementCount(text);
    if (elements > kMaxSettingsElements) {
      return std::to_string(elements) + " elements, more than " + std::to_string(kMaxSettingsElements);
    }
  }
  return std::nullopt;
}

const char* formatName(ProvisioningFormat format) {
  switch (format) {
    case ProvisioningFormat::json:
      return "json";
    case ProvisioningFormat::yaml:
      return "yaml";
    case ProvisioningFormat::xml:
      return "xml";
  }
  return "json";
}

void requireUtf8(std::string_view text) {
  if (!helper::StringUtils::isValidUtf8(text)) {
    throw ProvisioningDocumentError("document is not valid UTF-8");
  }
}

Json yamlToJson(const std::string& text) {
  try {
    return readYaml(text);
  } catch (const YamlError& e) {
    throw ProvisioningDocumentError(std::string("YAML document refused: ") + e.what());
  }
}

ProvisioningDocument readDocument(ProvisioningFormat format, std::string text) {
  if (auto refusal = settingsDocumentRefusal(format, text)) refuse(*refusal);
  ProvisioningDocument doc;
  doc.format = format;
  switch (format) {
    case ProvisioningFormat::json: {
      if (jsonNesting(text) > kMaxDocumentDepth) throw ProvisioningDocumentError("JSON document nested too deeply");
      std::optional<Json> value = helper::decodeJson(text);
      if (!value) throw ProvisioningDocumentError("not a JSON document, or an object with too many keys");
      doc.map = std::move(*value);
      break;
    }
    case ProvisioningFormat::yaml:
      doc.map = yamlToJson(text);
      break;
    case ProvisioningFormat::xml:
      doc.map = morvane::Xml2Map(text).transform();
      doc.text = std::move(text);
      return doc;
  }
  if (!doc.map->is_object()) {
    throw ProvisioningDocumentError(std::string(formatName(format)) + " document holds no map at the top");
  }
  if (const std::size_t entries = entryCount(*doc.map, kMaxSettingsElements); entries > kMaxSettingsElements) {
    refuse("more than " + std::to_string(kMaxSettingsElements) + " entries");
  }
  doc.text = std::move(text);
  return doc;
}

}  // namespace provisioning
