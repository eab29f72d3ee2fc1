#include "contacts/local_picture.h"

#include <exception>

#include "helper/file_helper.h"
#include "logging/logger.h"

namespace contacts {
namespace {
const logging::Logger kLog("local_contact");
}

void deleteImage(LocalContact& contact) {
  std::optional<std::string> path = contact.imagePath;
  contact.imagePath.reset();
  contact.uri.reset();
  try {
    if (path && !path->empty()) deleteFile(path);
  } catch (const std::exception& e) {
    kLog.warning("error deleting local image", e.what());
  }
}

}  // namespace contacts
