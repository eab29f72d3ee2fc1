#include "zelvat_ce/backend/backend_manager.h"

#include <fcntl.h>

#include <filesystem>
#include <stdexcept>

#include "zelvat_ce/backend/box_lock.h"
#include "zelvat_ce/io/file_handle.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {

namespace fs = std::filesystem;

namespace {
std::string withoutTrailingSlash(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

std::string requirePath(const std::optional<std::string>& path) {
  if (!path) throw std::invalid_argument("Invalid argument(s) (path): Must not be null");
  return withoutTrailingSlash(*path);
}

void deleteFileIfExists(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throwFileSystemError("Cannot delete file", path, ec.value());
}
}  // namespace

std::unique_ptr<StorageBackendVm> BackendManager::open(const std::string& name, const std::optional<std::string>& path,
                                                       bool crashRecovery, std::optional<uint32_t> keyCrc,
                                                       const std::optional<std::string>& collection) {
  if (!path) throw ZelvatError("You need to initialize Zelvat or provide a path to store the box.");
  std::string dir = withoutTrailingSlash(*path);
  if (collection) dir += separator_ + *collection;
  makePrivateFolder(dir);
  std::string boxFile = dir + separator_ + name + ".zelvat";
  std::string lockFile = dir + separator_ + name + ".lock";
  // A FIFO, a device node, a directory or a link at either path is refused
  // before anything opens it (a FIFO would block the open for ever).
  requireRegularFileOrNothing(boxFile, "box file");
  requireRegularFileOrNothing(lockFile, "lock file");
  auto backend = std::make_unique<StorageBackendVm>(boxFile, lockFile, crashRecovery, keyCrc);
  // Lock before cleaning up: the compaction file may be the holder's work in progress.
  backend->lock();
  findZelvatFileAndCleanUp(name, dir);
  backend->open();
  return backend;
}

std::string BackendManager::findZelvatFileAndCleanUp(const std::string& name, const std::string& directory) {
  std::string boxFile = directory + separator_ + name + ".zelvat";
  std::string compactFile = directory + separator_ + name + ".zelvatc";
  std::error_code ec;
  if (fs::exists(boxFile, ec)) {
    // A compaction that never reached its rename: the box file is intact.
    deleteFileIfExists(compactFile);
  } else if (fs::exists(compactFile, ec)) {
    Logger::i("Restoring compacted file.");
    fs::rename(compactFile, boxFile, ec);
    if (ec) throwFileSystemError("Cannot rename file to '" + boxFile + "'", compactFile, ec.value());
  } else {
    FileHandle created = FileHandle::regular(boxFile, O_WRONLY | O_CREAT, "box file");
  }
  return boxFile;
}

void BackendManager::deleteBox(const std::string& name, const std::optional<std::string>& path) {
  std::string dir = requirePath(path);
  // A box another opener holds is not ours to delete: fail before touching it.
  BoxLock lock(dir + separator_ + name + ".lock", dir + separator_ + name + ".zelvat");
  lock.take();
  for (const char* ending : {".zelvat", ".zelvatc", ".lock"}) deleteFileIfExists(dir + separator_ + name + ending);
  lock.release(false);
}

bool BackendManager::boxExists(const std::string& name, const std::optional<std::string>& path) {
  std::string dir = requirePath(path);
  std::error_code ec;
  for (const char* ending : {".zelvat", ".zelvatc", ".lock"})
    if (fs::exists(dir + separator_ + name + ending, ec)) return true;
  return false;
}

}  // namespace zelvat
