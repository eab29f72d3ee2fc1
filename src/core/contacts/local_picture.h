#pragma once
// The picture of a local contact (or local extension): a file named by the
// contact's uuid in the "contact_img" folder of the cache, downloaded (http,
// https) or copied (file) from the contact's `uri`. Pictures larger than
// 16 MiB, sources that are no regular files and uuids that are no plain
// file names get no picture. Main worker.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "config/config_value.h"
#include "config/local_contact.h"
#include "runtime/task.h"

namespace contacts {

inline constexpr size_t kMaxPictureBytes = 16 * 1024 * 1024;

// The contact image folder (created when missing).
std::string contactImageFolder();
// A name that stays inside a folder: not empty, no "/", not "." or "..".
bool isPlainFileName(const std::string& name);

// Whether a "file" address is copied: only for the picture the user chose
// (setImage); an address from a stored or provisioned contact is not read.
enum class LocalFiles { refused, copied };

// Fetches the picture of `uri` when there is none yet; on success sets
// `imagePath`, stores the contact and gives true.
rt::Task<bool> fetchImage(std::shared_ptr<LocalContact> contact, LocalFiles localFiles = LocalFiles::refused);
// Replaces the picture by the one at `image` (the caller stores the contact).
rt::Task<bool> setImage(std::shared_ptr<LocalContact> contact, std::string image);
// Forgets the picture (imagePath and uri none) and deletes its file when
// that is a file of the picture folder (never a path elsewhere that a
// document named). The caller stores the contact.
void deleteImage(LocalContact& contact);
// The picture file, fetched first when only its `uri` is known; none when
// there is none or `imagePath` names a file outside the picture folder.
rt::Task<std::optional<std::string>> getAvatar(std::shared_ptr<LocalContact> contact);
// Fetches the missing pictures of the contacts one after the other, then
// sets an `imagePath` that is empty, names a missing file or a file outside
// the picture folder to none and stores that contact. The picture updater of provisioning's sweep.
rt::Task<void> updatePictures(LocalContactMap contacts);

}  // namespace contacts
