#pragma once
// Finds, creates, tests and deletes the files of a box by name.
#include <memory>
#include <optional>
#include <string>

#include "zelvat_ce/backend/storage_backend_vm.h"

namespace zelvat {

class BackendManager {
 public:
  static BackendManager select() { return BackendManager(); }

  // An opened, not yet initialized backend for box `name` in `path`; it
  // holds the box's lock. Fails without touching a file when another opener
  // holds the lock.
  std::unique_ptr<StorageBackendVm> open(const std::string& name, const std::optional<std::string>& path,
                                         bool crashRecovery, std::optional<uint32_t> keyCrc,
                                         const std::optional<std::string>& collection = std::nullopt);
  // The box file after removing what an unfinished compaction left behind.
  // Only under the box's lock.
  std::string findZelvatFileAndCleanUp(const std::string& name, const std::string& directory);
  void deleteBox(const std::string& name, const std::optional<std::string>& path);
  bool boxExists(const std::string& name, const std::optional<std::string>& path);

  const std::string& separator() const { return separator_; }

 private:
  std::string separator_ = "/";
};

}  // namespace zelvat
