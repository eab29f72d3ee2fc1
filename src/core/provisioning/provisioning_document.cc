#include "provisioning/provisioning_document.h"

#include <string_view>

#include "helper/json_helper.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "morvane/xml2map.h"
#include "provisioning/provisioning_exception.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");

// Why the reader refuses settings XML, for the log and the caller.
std::string xmlRefusal(std::string_view text) {
  std::string error;
  morvane::parseOutsideXml(text, morvane::BlankText::keep, &error, kSettingsXmlLimits);
  return error.empty() ? "unknown reason" : error;
}

}  // namespace

void refuseSettingsDocument(const std::string& reason) {
  kLog.warning("settings document refused: " + reason);
  throw ProvisioningDocumentError("settings document refused: " + reason);
}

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
  if (!helper::StringUtils::isUtf8Text(text)) {
    throw ProvisioningDocumentError("document is not valid UTF-8 text");
  }
}

Json yamlToJson(const std::string& text) {
  try {
    return readYaml(text, kSettingsYamlLimits);
  } catch (const YamlLimitError& e) {
    refuseSettingsDocument(e.what());
  } catch (const YamlError& e) {
    throw ProvisioningDocumentError(std::string("YAML document refused: ") + e.what());
  }
}

ProvisioningDocument readDocument(ProvisioningFormat format, std::string text) {
  if (auto refusal = settingsDocumentRefusal(format, text)) refuseSettingsDocument(*refusal);
  // Every reader below would take some text that is not (libxml2 reads
  // UTF-16 without its byte order mark by its first bytes).
  requireUtf8(text);
  ProvisioningDocument doc;
  doc.format = format;
  switch (format) {
    case ProvisioningFormat::json: {
      // Counted while read, before a value is built.
      helper::JsonReading reading = helper::readJson(text, kSettingsJsonLimits);
      if (!reading.refusal.empty()) refuseSettingsDocument(reading.refusal);
      if (!reading.value) throw ProvisioningDocumentError("not a JSON document");
      doc.map = std::move(*reading.value);
      break;
    }
    case ProvisioningFormat::yaml:
      doc.map = yamlToJson(text);
      break;
    case ProvisioningFormat::xml:
      // Within the settings bounds, so within the map's: none only for text
      // that the reader refuses. The merge would keep the configuration for
      // it and the run store that as if provisioned.
      doc.map = morvane::Xml2Map(text).transform();
      if (!doc.map) refuseSettingsDocument("not a readable XML document: " + xmlRefusal(text));
      doc.text = std::move(text);
      return doc;
  }
  if (!doc.map->is_object()) {
    throw ProvisioningDocumentError(std::string(formatName(format)) + " document holds no map at the top");
  }
  doc.text = std::move(text);
  return doc;
}

}  // namespace provisioning
