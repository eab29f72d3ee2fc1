/*
 * Listens to the dialog and presence subscriptions of one number and turns the number's status
 * into a dot colour. Registering again swaps the listeners when the manager returns other
 * subscriptions, a change in either calls the repaint callback, and destruction detaches from
 * both.
 */
#include "ui/dial_screen/presence_avatar_model.h"

#include "contacts/contact_subscription_manager.h"
#include "l10n/s.h"

PresenceAvatarModel::PresenceAvatarModel(contacts::ContactPtr contact, std::string number,
                                         std::function<void()> repaint)
    : contact_(std::move(contact)), number_(std::move(number)), repaint_(std::move(repaint)) {}

PresenceAvatarModel::~PresenceAvatarModel() {
  follow(dialog_, nullptr, 0);
  follow(presence_, nullptr, 1);
}

// An expired subscription locks to null and needs no deregistering. The tag keeps this object's
// dialog and presence registrations apart.
void PresenceAvatarModel::follow(std::weak_ptr<pj::Subscription>& held, const std::shared_ptr<pj::Subscription>& now,
                                 int tag) {
  auto old = held.lock();
  if (old == now) return;
  if (old) old->deregister({this, tag});
  held = now;
  if (now) now->registerVoid({this, tag}, [this] { repaint_(); });
}

void PresenceAvatarModel::registerToSubscriptions() {
  if (number_.empty()) return;
  auto& manager = contacts::csm();
  follow(dialog_, manager.getDialogSubscription(number_), 0);
  follow(presence_, manager.getPresenceSubscription(number_), 1);
}

std::optional<std::uint32_t> PresenceAvatarModel::statusColor() const {
  if (number_.empty()) return std::nullopt;
  std::string locale = S::currentLocaleName();
  // Drops the region: "de_DE" gives "de", while a name without "_" stays whole because npos takes
  // the full string.
  std::string language = locale.substr(0, locale.find('_'));
  auto status = contacts::csm().getStatusFor(number_, language);
  if (!status) return std::nullopt;
  return status->color;
}
