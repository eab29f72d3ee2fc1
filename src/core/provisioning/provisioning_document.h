#pragma once
// A configuration document as provisioning receives it (an answer of the
// provisioning service, a local provisioning file, a check-sync download),
// read but not yet laid over the configuration.
//
// JSON and YAML documents are maps that are filled onto the stored
// configuration; an XML document (settings XML) is merged onto it element
// by element, for which its text is kept.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_bounds.h"
#include "config/yaml_map.h"
#include "helper/json.h"
#include "helper/json_helper.h"
#include "morvane/outside_xml.h"

namespace provisioning {

enum class ProvisioningFormat { json, yaml, xml };

const char* formatName(ProvisioningFormat format);

struct ProvisioningDocument {
  ProvisioningFormat format = ProvisioningFormat::json;
  // The document's text (UTF-8).
  std::string text;
  // JSON and YAML: the top-level map. XML: the XML-to-map form of the
  // document, none when it is not well-formed XML (the merge then keeps the
  // configuration as it is).
  std::optional<Json> map;
};

// The bounds of settings documents (config/settings_bounds.h), which every
// store of settings keeps too.
using ::kMaxDocumentDepth;
using ::kMaxSettingsBytes;
using ::kMaxSettingsElements;
using ::kSettingsXmlLimits;

// The bounds of settings JSON and YAML, counted before anything is built.
inline constexpr helper::JsonLimits kSettingsJsonLimits{.maxBytes = kMaxSettingsBytes,
                                                        .maxDepth = kMaxDocumentDepth,
                                                        .maxEntries = kMaxSettingsElements};
inline constexpr YamlMapLimits kSettingsYamlLimits{.maxInputBytes = kMaxSettingsBytes,
                                                   .maxDepth = kMaxDocumentDepth,
                                                   .maxEntries = kMaxSettingsElements};

// Why `text` is refused as a settings document of `format` (its size; for
// XML also its elements, depth and attributes as kSettingsXmlLimits
// counts them), or none when it is within the bounds. Linear, and builds
// nothing. Every path that reads settings XML (provisioning answer,
// check-sync download, local file, merge, import) asks this first, so a
// document refused once is refused by each.
std::optional<std::string> settingsDocumentRefusal(ProvisioningFormat format, std::string_view text);

// Read a document of the given format from UTF-8 text (refused otherwise,
// as requireUtf8 says). JSON and YAML throw
// ProvisioningDocumentError when the text is not such a document or holds
// no map at the top. Every format throws it for a document beyond its
// bounds (size, elements or entries, nesting, XML attributes; logged once).
ProvisioningDocument readDocument(ProvisioningFormat format, std::string text);

// A YAML text as a Json value, read by the configuration's YAML reader
// (config/yaml_map.h) with its typing, within kSettingsYamlLimits. Throws
// ProvisioningDocumentError (a document beyond the limits logged once, as
// "settings document refused: ...").
Json yamlToJson(const std::string& text);

// Throws ProvisioningDocumentError("settings document refused: " + reason)
// after the one warning that tells it.
[[noreturn]] void refuseSettingsDocument(const std::string& reason);

// Fails unless `text` is valid UTF-8 without NUL bytes (UTF-16 without its
// byte order mark is mostly ASCII and NUL bytes).
void requireUtf8(std::string_view text);

}  // namespace provisioning
