/*
 * Loads a contact's picture in steps and notifies after each. build and update lead to startLoad,
 * which runs loadImage: it tries the contact's photo, turns to the picture address when there is
 * none or it fails, publishes the source without a picture, then publishes the loaded picture.
 * generation_ marks the newest load and alive_ the model's life; both are checked after each
 * co_await in loadImage, because a load can be overtaken or outlive the model.
 */
#include "ui/elements/contacts_avatar.h"

#include <algorithm>
#include <stdexcept>

#include "contacts/avatar.h"
#include "logging/logger.h"

namespace elements {
namespace {

const logging::Logger kLog("ContactsAvatar");

std::optional<std::string> identifierOf(const contacts::ContactPtr& contact) {
  if (!contact) return std::nullopt;
  return contact->identifier();
}

bool isWebAddress(const std::string& address) {
  std::string lower = address.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

rt::Task<Picture> loadContactPhoto(contacts::ContactPtr contact) {
  auto loading = contacts::loadAvatar(contact);
  Picture picture = co_await loading;
  // A null picture becomes an error here, so that loadImage sees a failure and goes on to the
  // picture address.
  if (!picture) throw std::runtime_error("no picture of the contact could be loaded");
  co_return picture;
}

rt::Task<Picture> loadAddress(std::string address) {
  contacts::TovrNetworkImage image(address);
  image.restrict(ContactsAvatarModel::kMaxAddressBytes, true);
  auto loading = image.load();
  co_return co_await loading;
}

struct Loaded {
  Picture picture;
  std::optional<std::string> error;
};

// The source through the worker's image cache; a failure is given, not thrown.
rt::Task<Loaded> precache(ImageSource source) {
  Loaded loaded;
  try {
    auto precaching = ImageCache::instance().precache(source);
    loaded.picture = co_await precaching;
  } catch (const std::exception& e) {
    loaded.error = e.what();
  }
  co_return loaded;
}

}  // namespace

std::optional<ImageSource> getAvatar(const contacts::ContactPtr& contact) {
  if (!contact || contact->avatarSources().empty()) return std::nullopt;
  // The type is part of the key, so equal identifiers of two contact types do not share a cached
  // picture.
  std::string key = "contact:" + std::to_string(static_cast<int>(contact->type())) + ":" +
                    identifierOf(contact).value_or("");
  return ImageSource{key, [contact] { return loadContactPhoto(contact); }};
}

std::optional<ImageSource> pictureAddressSource(const std::string& address) {
  if (!isWebAddress(address)) return std::nullopt;
  return ImageSource{"TovrNetworkImage:" + address, [address] { return loadAddress(address); }};
}

ContactsAvatarModel::ContactsAvatarModel(contacts::ContactPtr contact, std::optional<double> radius,
                                         std::optional<std::string> pictureAddress)
    : contact_(std::move(contact)), radius_(radius), pictureAddress_(std::move(pictureAddress)) {}

// Loads still waiting hold a raw pointer to the model; they read the shared flag, which outlives
// it, before they touch the model again.
ContactsAvatarModel::~ContactsAvatarModel() {
  *alive_ = false;
  reloadTimer_.cancel();
}

void ContactsAvatarModel::build() {
  if (!loadStarted_) startLoad();
}

void ContactsAvatarModel::startLoad() {
  loadStarted_ = true;
  loadDone_ = false;
  // Raising the number makes a load that is still waiting give up when it resumes, so an older,
  // slower picture cannot replace a newer one.
  int generation = ++generation_;
  auto loading = loadImage(this, alive_, generation);
  loading.ignoreError();
}

void ContactsAvatarModel::update(contacts::ContactPtr contact, std::optional<double> radius,
                                 std::optional<std::string> pictureAddress) {
  bool reload = false;
  // Compares identifiers, not pointers: a new object for the same contact causes no reload, nor do
  // two null contacts.
  if (identifierOf(contact) != identifierOf(contact_)) {
    // A changed contact object may be the very one held in contact_, so its photo is compared with
    // what loadImage noted when it last started, not with contact_ itself.
    reload = true;
  } else if (contact && hadPhoto_ && contact->hasPhoto() != *hadPhoto_) {
    reload = true;
  } else if (pictureAddress != pictureAddress_) {
    reload = true;
  }
  contact_ = std::move(contact);
  radius_ = radius;
  pictureAddress_ = std::move(pictureAddress);
  if (reload) startLoad();
}

void ContactsAvatarModel::forceRebuild() {
  if (!mounted_) return;
  // build does nothing while this flag is set, so it has to be cleared for a reload to start.
  loadStarted_ = false;
  build();
}

rt::Task<void> ContactsAvatarModel::loadImage(ContactsAvatarModel* self, std::shared_ptr<bool> alive,
                                              int generation) {
  self->hadPhoto_ = self->contact_ && self->contact_->hasPhoto();
  std::optional<ImageSource> source = getAvatar(self->contact_);
  // An unmounted element skips the loading but still gets its source and loadDone_ below.
  if (self->mounted_ && source) {
    auto precaching = precache(*source);
    Loaded primary = co_await precaching;
    if (!*alive || generation != self->generation_) co_return;
    if (primary.error) {
      kLog.fine("error loading primary image " + *primary.error);
      ImageCache::instance().evict(source->key);
      source.reset();
      // The first try is not counted: a photo that keeps failing is tried once and then up to
      // three times more, 7 s apart.
      if (self->reloads_ < kMaxReloads) {
        self->reloads_++;
        self->reloadTimer_.cancel();
        self->reloadTimer_ = rt::startTimer(kReloadDelay, [self, alive] {
          if (*alive) self->forceRebuild();
        });
      }
    }
  }
  // Reached without a source when the contact has no photo or its photo just failed; in the second
  // case the address picture stands in until the reload.
  if (!source && self->pictureAddress_) source = pictureAddressSource(*self->pictureAddress_);
  self->source_ = source;
  // Clearing the old picture before the notice lets the placeholder show while the front picture
  // loads.
  self->picture_ = nullptr;
  self->loadDone_ = true;
  self->notify(ChangeEvent<AvatarChange>{AvatarChange::picture});
  if (!source || !self->mounted_) co_return;
  // The front picture: a failure leaves the placeholder alone.
  auto precachingFront = precache(*source);
  // After a photo has loaded above, this normally takes it from the cache and does not load it
  // twice.
  Loaded front = co_await precachingFront;
  if (!*alive || generation != self->generation_) co_return;
  if (front.error) {
    kLog.fine("error loading foreground image " + *front.error);
    ImageCache::instance().evict(source->key);
    co_return;
  }
  self->picture_ = front.picture;
  self->notify(ChangeEvent<AvatarChange>{AvatarChange::picture});
}

}  // namespace elements
