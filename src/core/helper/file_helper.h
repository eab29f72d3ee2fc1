#pragma once
// Small file operations. Failures come back as results (false or none) and
// are logged at INFO.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

bool fileExists(const std::string& path);
// Writes all of `data` to the descriptor, across short writes and
// interruptions; throws std::system_error.
void writeAll(int fd, std::string_view data);
// The whole file; none when it cannot be read.
std::optional<std::string> readTextFile(const std::string& path);
// True when no file is left at the path (also when there was none, or no
// path was given); false when deleting failed.
bool deleteFile(const std::optional<std::string>& path);
// Copies source to target; none when the target exists (it is left alone)
// or copying failed.
std::optional<std::string> copyFileTo(const std::string& source, const std::string& target);
// Copies the file into the application-support folder under a new random UUID.
std::optional<std::string> copyFileWithUuidTarget(const std::string& source);
// Deletes `path` only when it is one of those copies: a plain file (not a
// link) directly in the application-support folder, named by a UUID. Other
// paths are left alone. True when a copy was deleted.
bool deleteOwnUuidCopy(const std::string& path);

enum class FileKind { any, image, video, audio, custom };
// Lets the user choose a file with the desktop's file chooser (main worker
// only). Calls `done` with the chosen path, or none when the user cancels.
void selectFile(FileKind kind, const std::vector<std::string>& allowedExtensions,
                std::function<void(std::optional<std::string>)> done);
// Lets the user choose where to save a file, proposing `proposedName`; the
// chooser asks before replacing a file (main worker only).
void selectSavePath(const std::string& proposedName, std::function<void(std::optional<std::string>)> done);
// Lets the user choose a directory the same way (main worker only).
void selectDirectory(std::function<void(std::optional<std::string>)> done);
