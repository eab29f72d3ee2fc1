#pragma once
// After a provisioned configuration is stored, the cached contact pictures
// (folder "contact_img" of the cache, one file per contact uuid) are brought
// in line with the new contacts.
//
// Here only the part that needs nothing of the contacts area is done: the
// files of contacts that no longer exist are deleted. Fetching the pictures
// of new contacts and correcting their `imagePath` belongs to the contacts
// manager, which stores the contacts it changes; it installs itself with
// setContactPictureUpdater() on its worker. Until then that step is skipped.
#include <functional>

#include "config/local_contact.h"
#include "config/config_value.h"
#include "runtime/task.h"

namespace provisioning {

inline constexpr const char* kContactImageFolder = "contact_img";

using ContactPictureUpdater = std::function<rt::Task<void>(LocalContactMap)>;

// Installs (or with an empty function removes) the calling worker's updater.
void setContactPictureUpdater(ContactPictureUpdater updater);

// Deletes the cached pictures whose file name is no key of `contacts`, then
// runs the worker's picture updater, if any. Logs the contacts' number at
// FINE; failures to delete are logged at INFO and skipped.
rt::Task<void> sweepImages(LocalContactMap contacts);

}  // namespace provisioning
