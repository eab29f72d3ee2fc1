#pragma once
// PresenceAvatar's state: the dialog and presence subscriptions of one
// proposal's number, listened to while the avatar is shown, and the status
// colour they give. Main worker only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contacts/contact.h"
#include "pj/subscription/subscription.h"

class PresenceAvatarModel {
 public:
  PresenceAvatarModel(contacts::ContactPtr contact, std::string number, std::function<void()> repaint);
  ~PresenceAvatarModel();
  PresenceAvatarModel(const PresenceAvatarModel&) = delete;
  PresenceAvatarModel& operator=(const PresenceAvatarModel&) = delete;

  const contacts::ContactPtr& contact() const { return contact_; }
  const std::string& number() const { return number_; }
  // On every build: follows the subscriptions the number has now.
  void registerToSubscriptions();
  // The dot's colour (ARGB); none without a status.
  std::optional<std::uint32_t> statusColor() const;

 private:
  void follow(std::weak_ptr<pj::Subscription>& held, const std::shared_ptr<pj::Subscription>& now, int tag);

  contacts::ContactPtr contact_;
  std::string number_;
  std::function<void()> repaint_;
  std::weak_ptr<pj::Subscription> dialog_;
  std::weak_ptr<pj::Subscription> presence_;
};
