#pragma once
// The clipboard as the dial pads read it. Main worker only.
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.h"

// Both operations may fail (throw).
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual rt::Task<bool> hasText() = 0;
  virtual rt::Task<std::optional<std::string>> readText() = 0;

  // The worker's clipboard: the desktop's once the views installed it; none before.
  static std::shared_ptr<ClipboardAccess> current();
  static void install(std::shared_ptr<ClipboardAccess> access);
};
