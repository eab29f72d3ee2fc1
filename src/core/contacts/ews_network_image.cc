/*
 * Loads an Exchange contact's photo and shares one load per item id within a thread. resolve() is
 * the way in that keeps pictures: it returns the task held under the key or starts load(), which
 * fetches the bytes, decodes them off the worker and throws when either step fails.
 */
#include "contacts/ews_network_image.h"

#include <map>

#include "contacts/ews_contacts_service.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace contacts {
namespace {
const logging::Logger kLog("TovrNetworkImage");

// The worker's pictures by key (a running load counts as kept).
std::map<std::string, rt::Task<Picture>>& kept() {
  thread_local std::map<std::string, rt::Task<Picture>> pictures;
  return pictures;
}

std::string itemIdOf(const ContactPtr& contact) {
  const auto* ews = contact ? std::get_if<EwsContact>(&contact->source()) : nullptr;
  return ews ? ews->itemId.value_or("") : "";
}

}  // namespace

EwsNetworkImage::EwsNetworkImage(ContactPtr contact)
    : TovrNetworkImage(itemIdOf(contact), contact ? contact->avatarRequestHeader() : std::nullopt),
      contact_(std::move(contact)) {}

rt::Task<Picture> EwsNetworkImage::load(Progress progress) const {
  // Only locals after the first suspension: the image may be gone by then.
  ContactPtr contact = contact_;
  std::string key = url();
  std::optional<std::string> failure;
  Picture picture;
  try {
    const auto* source = contact ? std::get_if<EwsContact>(&contact->source()) : nullptr;
    if (!source) throw std::runtime_error("fetch contact photo failed");
    // fetchContactPhoto may write to the contact it is given, so it gets a copy; the flag set
    // there is carried over to the shared contact below.
    EwsContact ews = *source;
    auto fetching = EwsContactsService::fetchContactPhoto(ews);
    std::optional<std::string> bytes = co_await fetching;
    if (ews.photoFailed) contact->setPhotoFailed();
    if (!bytes) throw std::runtime_error("fetch contact photo failed");
    auto decoding =
        rt::runBlocking([data = std::move(*bytes)] { return decodePicture(data, PictureKinds::pngOrJpeg); });
    picture = co_await decoding;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Called after success and failure alike, and before the throw, so a listener hears the end
  // either way.
  if (progress.onClosed) progress.onClosed();
  if (failure) {
    kLog.warning("EwsNetworkImage(\"" + key + "\"): " + *failure);
    throw std::runtime_error(*failure);
  }
  co_return picture;
}

rt::Task<Picture> EwsNetworkImage::resolve() const {
  std::string key = url();
  auto& pictures = kept();
  if (auto it = pictures.find(key); it != pictures.end()) return it->second;
  auto loading = load();
  // Kept while still running, so a second resolve() for the key gets this task instead of asking
  // the server again.
  pictures.emplace(key, loading);
  std::weak_ptr<rt::Worker> worker = rt::Worker::currentShared();
  loading.onDone([key, worker] {
    // After this turn, so those awaiting the failed load still get it.
    if (auto w = worker.lock()) {
      w->post([key] {
        auto& now = kept();
        // Looked up anew because the entry may have changed since the load ended; hasError()
        // spares a good or running load now under the key.
        if (auto it = now.find(key); it != now.end() && it->second.hasError()) now.erase(it);
      });
    }
  });
  return loading;
}

bool EwsNetworkImage::isKept(const std::string& key) { return kept().contains(key); }

}  // namespace contacts
