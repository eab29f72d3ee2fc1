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
  if (format == ProvisioningFormat::xml) return morvane::xmlLimitRefusal(text, kSettingsXmlLimits);
  if (text.size() > kMaxSettingsBytes) {
    return std::to_string(text.size()) + " bytes, more than " + std::to_string(kMaxSettingsBytes);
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
      // Counted while read, before a value is built.
      helper::JsonReading reading = helper::readJson(text, kSettingsJsonLimits);
      if (!reading.refusal.empty()) refuse(reading.refusal);
      if (!reading.value) throw ProvisioningDocumentError("not a JSON document");
      doc.map = std::move(*reading.value);
      break;
    }
    case ProvisioningFormat::yaml:
      doc.map = yamlToJson(text);
      break;
    case ProvisioningFormat::xml:
      // Within the settings bounds, so within the map's: none only for text
      // that is not well-formed.
      doc.map = morvane::Xml2Map(text).transform();
      doc.text = std::move(text);
      return doc;
  }
  if (!doc.map->is_object()) {
    throw ProvisioningDocumentError(std::string(formatName(format)) + " document holds no map at the top");
  }
  // YAML is counted once read (its aliases can expand it).
  if (const std::size_t entries = entryCount(*doc.map, kMaxSettingsElements); entries > kMaxSettingsElements) {
    refuse("more than " + std::to_string(kMaxSettingsElements) + " entries");
  }
  doc.text = std::move(text);
  return doc;
}

}  // namespace provisioning
