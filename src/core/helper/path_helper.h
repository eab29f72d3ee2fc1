#pragma once
// The folders in which the softphone keeps its files: the application-support
// folder ($XDG_DATA_HOME/softphone) and the cache folder
// ($XDG_CACHE_HOME/softphone).
#include <optional>
#include <string>

enum class PathType { appFiles, cachedFiles };

// The base folder of the kind joined with `part` (created with its parents)
// and `filename`. When the cache folder cannot be created, the same path
// under the application-support folder is given; a failure for appFiles
// throws std::filesystem::filesystem_error.
std::string getBasePath(PathType pathType = PathType::appFiles, const std::optional<std::string>& part = std::nullopt,
                        const std::optional<std::string>& filename = std::nullopt);

// Creates the folder with all missing parents; an existing folder is fine.
void ensureDirsExists(const std::string& path);

// Decodes HTML character references (named ones of HTML5, decimal and
// hexadecimal ones) in a picture path read from the store.
std::string pathFromZelvat(const std::string& text);
