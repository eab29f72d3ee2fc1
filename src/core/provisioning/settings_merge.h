#pragma once
// Laying received settings XML (the provisioning service's answer, a local
// provisioning file, an imported file) over a configuration. The received
// document may hold only part of the configuration and steers the merge
// with two attributes of its own:
//   op="replace"  the element replaces its match whole
//   op="remove"   the match is removed
//   uuid="..."    identifies entries of lists (accounts, contacts)
// Lists whose entries carry no uuid and share one name merge by position.
#include <libxml/tree.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "provisioning/imported_settings.h"
#include "provisioning/settings_export.h"
#include "runtime/task.h"

// A new Config: `config` with the received document merged in. Text that is
// not well-formed XML, or beyond the bounds of a settings document
// (provisioning/provisioning_document.h), gives `config` unchanged (logged
// at WARNING).
// Documents of the wrong shape raise ConfigFormatError.
Config applyXml(const Config& config, const std::string& text);

// Merges one received element into one internal element, in place. Copies
// of received nodes are made in the internal element's document. Recurses
// once per level, as removeOpAttributesRecursive and hidePasswords do: a
// received document is within the settings bounds (200 levels) first.
void mergeXml(xmlNode* internal, xmlNode* received);

// Same name, and the same "uuid" attribute (or neither has one).
bool isMatchingElement(xmlNode* internal, xmlNode* received);
// The received attributes except "op" replace those of the same name.
void copyAttributes(xmlNode* received, xmlNode* internal);
// Both lists are of one element name, without uuids, and one has more than
// one entry: they merge by position.
bool haveUuidLessList(xmlNode* internal, xmlNode* received);
// Drops "op" attributes and the children marked op="remove", recursively.
xmlNode* removeOpAttributesRecursive(xmlNode* element);
// Replaces the content of every element whose name names a secret by
// "XXXXXX", recursively. Only for copies that are logged.
xmlNode* hidePasswords(xmlNode* node);

// Reads the stored configuration, applies the settings XML onto it and
// stores the result section by section. False, with nothing stored, when the
// text is not a settings XML (logged at WARNING) or the store is unavailable.
rt::Task<bool> importConfigXml(std::string text);
// Imports a settings XML file; throws std::runtime_error when it cannot be read.
rt::Task<bool> importConfigFromFile(std::string path);
// Lets the user choose an "xml" file and imports it; none when cancelled,
// else the import's result (main worker only).
rt::Task<std::optional<bool>> importConfigFromChosenFileOrCancel();
// The same; false when cancelled.
rt::Task<bool> importConfigFromChosenFile();

// Writes the stored configuration as indented settings XML to `path`,
// readable by the owner only (it holds passwords), and reads it back
// through the import before it is done. A failed export (logged at WARNING)
// leaves a file that was at `path` as it was.
rt::Task<SettingsExport> exportSettings(std::string path);
