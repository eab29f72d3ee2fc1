/*
 * Turns the ordered source list of a contact into one image. loadAvatar() takes the sources in
 * turn and returns at the first that yields a picture; inside the switch a break moves on to the
 * next source. Files and photo bytes are decoded through rt::runBlocking(), the two network kinds
 * by their image classes, whose exceptions count as no picture from that source.
 */
#include "contacts/avatar.h"

#include <fstream>
#include <sstream>

#include "contacts/ews_network_image.h"
#include "contacts/local_picture.h"
#include "runtime/async.h"

namespace contacts {
namespace {

Picture decodeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  try {
    return decodePicture(bytes.str());
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

rt::Task<Picture> loadAvatar(ContactPtr contact) {
  for (const auto& source : contact->avatarSources()) {
    switch (source.kind) {
      case AvatarSource::Kind::localPicture: {
        // localPicture is the first source of the list and nothing is awaited before it, so the
        // local part the list was made from is still there. The copy belongs to this coroutine.
        auto local = std::make_shared<LocalContact>(*contact->localPart());
        auto asking = getAvatar(local);
        std::optional<std::string> path = co_await asking;
        if (!path) break;
        auto decoding = rt::runBlocking([file = *path] { return decodeFile(file); });
        Picture picture = co_await decoding;
        if (picture) co_return picture;
        break;
      }
      case AvatarSource::Kind::bytes: {
        // The decoded image stays with the contact, so the next call skips the decoding. A failed
        // decoding is not remembered and is tried again.
        if (!contact->photoImage()) {
          // Off the worker: a directory's photo is outside input.
          auto decoding = rt::runBlocking([bytes = *source.bytes]() -> Picture {
            try {
              return decodePicture(bytes, PictureKinds::pngOrJpeg);
            } catch (const std::exception&) {
              return nullptr;
            }
          });
          Picture picture = co_await decoding;
          if (!picture) break;
          contact->photoImage() = picture;
        }
        co_return std::static_pointer_cast<GdkPixbuf>(contact->photoImage());
      }
      case AvatarSource::Kind::url: {
        TovrNetworkImage image(source.url, source.headers.empty() ? std::nullopt : std::optional(source.headers));
        // A directory's photo: PNG or JPEG only.
        image.restrict(kMaxPictureBytes, true);
        try {
          auto loading = image.load();
          Picture picture = co_await loading;
          co_return picture;
        } catch (const std::exception&) {
          // Logged by the loader.
        }
        break;
      }
      case AvatarSource::Kind::ewsItem: {
        EwsNetworkImage image(contact);
        try {
          auto loading = image.resolve();
          Picture picture = co_await loading;
          co_return picture;
        } catch (const std::exception&) {
          // Logged by the loader; the next display tries again.
        }
        break;
      }
    }
  }
  co_return nullptr;
}

}  // namespace contacts
