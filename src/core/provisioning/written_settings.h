#pragma once
// What a settings document becomes once laid over the configuration. A
// document within every bound of its own can still write far more than it
// holds: each entry of "contacts" or "contactsAccounts", even an empty
// "{}", becomes a whole record of about twenty fields (49,990 empty
// contacts, 150 KB, took 8-24 s and a gigabyte to apply, and wrote settings
// that no later read took). So what a document brings is counted by what it
// becomes before anything is applied, and the configuration that results is
// measured against the bounds of settings XML (writtenSettingsRefusal,
// config/settings_bounds.h) before it is stored: settings that were stored
// are always settings that the next start, an XML merge or an import reads.
#include <optional>
#include <string>

#include "config/config.h"
#include "config/settings_bounds.h"
#include "helper/json.h"
#include "provisioning/provisioning_document.h"

namespace provisioning {

// Why the records that `map` (a document's map, any format) adds would
// write more than the settings bounds (each entry at least as much as a
// record of defaults), or none. Counts only the lists of records, without
// recursion; builds nothing.
std::optional<std::string> addedRecordsRefusal(const Json& map);

// `document` laid over `stored` (fillFromMap for JSON and YAML, the XML
// merge for XML), refused before it is applied when what it adds is beyond
// the bounds, and after when the result would be: ProvisioningDocumentError
// (one warning "settings document refused: ..."), and nothing is to be
// stored.
Config layOver(const Config& stored, const ProvisioningDocument& document);

}  // namespace provisioning
