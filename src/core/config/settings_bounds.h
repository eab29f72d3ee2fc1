#pragma once
// The bounds of a settings document, one for reading and for writing. Every
// reader of settings (a provisioning answer, a local provisioning file, a
// check-sync download, the XML merge, the import of an export) refuses a
// document beyond them, and every store of settings (CfgTools::store)
// refuses what would write one: the settings stored are always settings
// that the next start, provisioning run, merge and import read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/outside_xml.h"

class Config;

// Largest nesting of maps and lists accepted in settings documents.
inline constexpr int kMaxDocumentDepth = 200;

// Real settings documents are a few KB. Larger ones, and ones with more
// elements (XML elements; map entries and list items of JSON and YAML), are
// refused before they are read into a tree, merged or filled in: parsing,
// merging and reading back grow with both, and a few MB of empty elements
// cost a gigabyte.
inline constexpr std::size_t kMaxSettingsBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxSettingsElements = 50'000;

// The bounds of settings XML; attributes count like elements. The merge
// copies received elements, each with the namespace declarations of its
// ancestors that it uses: those copies together stay within the document's
// size.
inline constexpr morvane::XmlLimits kSettingsXmlLimits{.maxBytes = kMaxSettingsBytes,
                                                       .maxDepth = kMaxDocumentDepth,
                                                       .maxElements = kMaxSettingsElements,
                                                       .maxAttributes = kMaxSettingsElements,
                                                       .maxInheritedNamespaceBytes = kMaxSettingsBytes};

// Why settings are not stored.
struct SettingsRefusal {
  enum class Kind {
    // The settings XML would be beyond kSettingsXmlLimits.
    beyondBounds,
    // The settings XML would not be read back as written.
    unreadable,
    // A contact extends a directory contact whose id the settings do not
    // hold (kMaxStoredDirectoryIdBytes).
    directoryId,
  };
  Kind kind = Kind::beyondBounds;
  // Why, in English, for the log.
  std::string reason;
};

// Why the settings XML that `config` writes would be refused by the
// settings readers: beyond kSettingsXmlLimits, or not read back as written
// (texts that settings XML cannot hold: control characters, U+FFFE, a NUL
// that the writer cuts at, bytes that are no UTF-8). None when the next
// read takes it.
std::optional<SettingsRefusal> settingsRefusal(const Config& config);

// The same as a reason only.
std::optional<std::string> writtenSettingsRefusal(const Config& config);
