#pragma once
// A contact's round picture (model): the contact's photo over the
// placeholder "assets/images/unknown_caller.png"; a photo that fails to
// load is reloaded at most three times, 7 s apart; without a photo the
// picture address that came with the call is shown (http and https only,
// at most 4 MiB, PNG or JPEG). Log lines go to "ContactsAvatar".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contacts/contact.h"
#include "helper/observe.h"
#include "runtime/clock.h"
#include "ui/elements/image_cache.h"

namespace elements {

inline constexpr const char* kUnknownCallerAsset = "images/unknown_caller.png";

// The contact's photo as an image source, none without one.
std::optional<ImageSource> getAvatar(const contacts::ContactPtr& contact);
// A picture address as an image source (TovrNetworkImage, scale 1); none
// for an address that is not http or https.
std::optional<ImageSource> pictureAddressSource(const std::string& address);

enum class AvatarChange { picture };

class ContactsAvatarModel : public Notifier<ChangeEvent<AvatarChange>> {
 public:
  static constexpr int kMaxReloads = 3;
  static constexpr rt::Duration kReloadDelay = std::chrono::seconds(7);
  static constexpr std::size_t kMaxAddressBytes = 4 * 1024 * 1024;

  ContactsAvatarModel(contacts::ContactPtr contact, std::optional<double> radius,
                      std::optional<std::string> pictureAddress);
  ~ContactsAvatarModel() override;

  // A build of the element: starts a load when none is running or done.
  void build();
  // A build with new arguments: reloads when the contact (by identifier)
  // differs, when its photo came or went, or when the picture address differs.
  void update(contacts::ContactPtr contact, std::optional<double> radius, std::optional<std::string> pictureAddress);
  // The element left the screen (its loads and timers then do nothing).
  void setMounted(bool mounted) { mounted_ = mounted; }

  // The front picture, null while none (the placeholder shows alone).
  const Picture& picture() const { return picture_; }
  // The source the finished load gave.
  const std::optional<ImageSource>& source() const { return source_; }
  bool loadDone() const { return loadDone_; }
  int reloads() const { return reloads_; }
  std::optional<double> radius() const { return radius_; }

 private:
  static rt::Task<void> loadImage(ContactsAvatarModel* self, std::shared_ptr<bool> alive, int generation);
  void forceRebuild();
  void startLoad();

  contacts::ContactPtr contact_;
  std::optional<double> radius_;
  std::optional<std::string> pictureAddress_;
  rt::Timer reloadTimer_;
  bool loadStarted_ = false;
  bool loadDone_ = false;
  int generation_ = 0;
  std::optional<ImageSource> source_;
  Picture picture_;
  int reloads_ = 0;
  std::optional<bool> hadPhoto_;
  bool mounted_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace elements
