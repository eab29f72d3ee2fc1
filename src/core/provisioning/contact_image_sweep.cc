/*
 * Brings the contact picture folder in line with the local contacts: a sweep deletes entries that
 * belong to no contact, then awaits the installed updater, if there is one.
 */
#include "provisioning/contact_image_sweep.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "helper/path_helper.h"
#include "logging/logger.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");

// Held per thread, so a sweep sees only an updater set on its own thread.
thread_local std::unique_ptr<ContactPictureUpdater> tUpdater;

void deleteOrphanPictures(const LocalContactMap& contacts) {
  std::string folder;
  try {
    folder = getBasePath(PathType::cachedFiles, kContactImageFolder);
  } catch (const std::exception& e) {
    kLog.info(std::string("contact picture folder not available: ") + e.what());
    return;
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // An unreadable folder ends just the deletion; the updater still runs.
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // The whole file name, extension included, must be a key of the map.
    if (contacts.contains(name)) continue;
    std::error_code removeError;
    std::filesystem::remove(entry.path(), removeError);
    if (removeError) kLog.info("could not delete contact picture " + name + ": " + removeError.message());
  }
}

}  // namespace

void setContactPictureUpdater(ContactPictureUpdater updater) {
  if (updater) {
    tUpdater = std::make_unique<ContactPictureUpdater>(std::move(updater));
  } else {
    tUpdater.reset();
  }
}

rt::Task<void> sweepImages(LocalContactMap contacts) {
  kLog.fine("sweepImages contacts length: " + std::to_string(contacts.size()));
  // Must precede the updater call, which moves `contacts` away.
  deleteOrphanPictures(contacts);
  if (!tUpdater) co_return;
  ContactPictureUpdater updater = *tUpdater;  // a copy: the hook may be replaced meanwhile
  auto updating = updater(std::move(contacts));
  co_await updating;
}

}  // namespace provisioning
