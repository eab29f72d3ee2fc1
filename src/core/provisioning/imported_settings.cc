#include "provisioning/imported_settings.h"

#include "config/xml_document.h"
#include "logging/logger.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/written_settings.h"

namespace {
const logging::Logger kLog("provisioning");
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
