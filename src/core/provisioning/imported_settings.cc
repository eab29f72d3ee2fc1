#include "provisioning/imported_settings.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "config/xml_document.h"
#include "logging/logger.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/written_settings.h"

namespace {
const logging::Logger kLog("provisioning");

// The settings' map with the accounts and contacts in one order.
Json ordered(const Config& config) {
  Json map = config.toMap();
  for (const char* list : {"contactsAccounts", "contacts"}) {
    std::vector<std::pair<std::string, Json>> entries;
    for (Json& entry : map[list]) entries.emplace_back(entry.dump(), std::move(entry));
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    Json sorted = Json::array();
    for (auto& [text, entry] : entries) sorted.push_back(std::move(entry));
    map[list] = std::move(sorted);
  }
  return map;
}
}  // namespace

bool isSettingsXml(const std::string& text) {
  XmlDoc doc = parseXmlDocument(text, nullptr);
  if (!doc || doc->intSubset || doc->extSubset) return false;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  return root && !root->ns && xmlStrEqual(root->name, reinterpret_cast<const xmlChar*>("config"));
}

std::optional<Config> importedSettings(const Config& current, const std::string& text, std::string* why) {
  // applyXml keeps the configuration for text it cannot read; storing that
  // would report an import that did not happen. The refusals are the ones
  // of every provisioning path (logged there).
  auto refused = [why](std::string reason) -> std::optional<Config> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::optional<provisioning::ProvisioningDocument> document;
  try {
    document = provisioning::readDocument(provisioning::ProvisioningFormat::xml, text);
  } catch (const provisioning::ProvisioningDocumentError& e) {
    return refused(e.what());
  }
  if (!isSettingsXml(document->text)) {
    kLog.warning("import: the text is not a settings XML; nothing stored");
    return refused("the text is not a settings XML");
  }
  try {
    // Refused (logged there) when the settings it results in are beyond
    // what the next read takes.
    return provisioning::layOver(current, *document);
  } catch (const provisioning::ProvisioningDocumentError& e) {
    return refused(e.what());
  }
}

bool sameSettings(const Config& a, const Config& b) { return ordered(a) == ordered(b); }
