#pragma once
// A contact's picture as an image: the sources of Contact::avatarSources()
// tried in order (local picture file, fetched first when needed; the
// record's photo bytes, decoded once per contact; a picture URL; an
// Exchange photo). Main worker.
#include "contacts/contact.h"
#include "contacts/tovr_network_image.h"

namespace contacts {

// The picture, or none.
rt::Task<Picture> loadAvatar(ContactPtr contact);

}  // namespace contacts
