#pragma once
// The picture file of a local contact (or local extension) in the contact
// image folder.
#include "config/local_contact.h"

namespace contacts {

// Forgets the picture (imagePath and uri none) and deletes its file. The
// caller stores the contact.
void deleteImage(LocalContact& contact);

}  // namespace contacts
