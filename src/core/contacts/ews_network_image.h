#pragma once
// An Exchange contact's photo as a picture: a TovrNetworkImage whose URL is
// the contact's item id (its key), loaded through the Exchange service
// (mailbox photo, else photo attachment). Pictures are kept per worker by
// key; a failed load drops its key so the next display tries again.
#include "contacts/contact.h"
#include "contacts/tovr_network_image.h"

namespace contacts {

class EwsNetworkImage : public TovrNetworkImage {
 public:
  // `contact` holds an EwsContact; its photo-failed flag is set when the
  // server has no photo for it.
  explicit EwsNetworkImage(ContactPtr contact);

  // Fails with "fetch contact photo failed" when no bytes came, or with the
  // decoder's or Base64 error. Does not use the kept pictures.
  rt::Task<Picture> load(Progress progress = {}) const;
  // The kept picture of this key, else one load shared by everyone asking
  // until it ends; a failed load's key is dropped right after this turn.
  rt::Task<Picture> resolve() const;
  // Whether the worker keeps a picture or a running load for the key.
  static bool isKept(const std::string& key);

 private:
  ContactPtr contact_;
};

}  // namespace contacts
