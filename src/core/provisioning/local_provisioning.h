#pragma once
// Local provisioning files: "local_provisioning.xml", ".yaml" or ".json" in
// the working directory of the process. Only the first that exists, in that
// order, is applied.
#include <filesystem>
#include <optional>

#include "provisioning/provisioning_document.h"

namespace provisioning {

inline constexpr const char* kLocalProvisioningStem = "local_provisioning.";

// The first existing local provisioning file in `directory` (by default the
// working directory), or none.
std::optional<std::filesystem::path> findLocalProvisioningFile(
    const std::filesystem::path& directory = std::filesystem::current_path());

// How a file is read, by its name's exact ending: ".xml" as settings XML,
// ".yaml" as YAML, anything else (".json", ".XML", ...) as JSON.
ProvisioningFormat localProvisioningFormat(const std::filesystem::path& file);

// Largest local provisioning file read.
inline constexpr std::uintmax_t kMaxLocalFileBytes = 8 * 1024 * 1024;

// Reads the whole file as UTF-8 text into a document. Throws
// ProvisioningDocumentError when it cannot be read or parsed, or holds more
// than kMaxLocalFileBytes (whatever size it gave before the read; blocking
// file I/O: a small file, read once at start).
ProvisioningDocument readLocalProvisioningFile(const std::filesystem::path& file);

}  // namespace provisioning
