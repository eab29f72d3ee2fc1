#pragma once
// Settings XML read as the import reads it: the settings import of a file or
// a pasted text, and the export that reads back what it wrote.
#include <optional>
#include <string>

#include "config/config.h"

// A well-formed document whose root element is "config", without a
// document type declaration (no entities of its own).
bool isSettingsXml(const std::string& text);

// The settings that importing `text` (settings XML) over `current` gives,
// read as every provisioning path reads settings XML (within the settings
// bounds, a settings XML, the result within what the next read takes).
// None when refused (logged), with the reason in `why` when given.
std::optional<Config> importedSettings(const Config& current, const std::string& text, std::string* why);

// Whether `a` and `b` write the same settings: every section, and the same
// accounts and contacts whatever their order and the keys they are held
// under (an entry read without a uuid gets a new key at every read).
bool sameSettings(const Config& a, const Config& b);
