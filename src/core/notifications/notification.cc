/*
 * Gives each thread its own notification manager and passes calls on to the
 * `LocalNotificationManager` it owns. `instance` creates the manager on first use, with a D-Bus
 * facility, and keeps it in a thread-local slot, so tracked notices, texts and the tap function
 * are not shared between threads. `getWithLocale` turns the translated texts into the set that
 * `init` and `setLocale` hand down.
 */
#include "notifications/notification.h"

#include <sstream>

#include "l10n/s.h"
#include "logging/logger.h"
#include "notifications/dbus_notifications.h"

namespace notifications {

namespace {
const logging::Logger kLog("notification_manager");
}

std::unique_ptr<NotificationManager>& NotificationManager::slot() {
  // One slot per thread, so no lock is needed. The manager is destroyed when its thread ends.
  thread_local std::unique_ptr<NotificationManager> manager;
  return manager;
}

NotificationManager& NotificationManager::instance() {
  auto& manager = slot();
  // The constructor is private, so `std::make_unique` could not call it.
  if (!manager) manager.reset(new NotificationManager(std::make_shared<DBusNotifications>()));
  return *manager;
}

NotificationManager& NotificationManager::installForTesting(std::shared_ptr<NotificationFacility> facility) {
  auto& manager = slot();
  // The previous manager is destroyed here, so references obtained earlier from `instance` must
  // not be used afterwards.
  manager.reset(new NotificationManager(std::move(facility)));
  return *manager;
}

// The desktop implementation must be owned by a shared pointer, because its response handler and
// pending-tap delivery reach it through `weak_from_this`. The asset folder is fixed at build time
// and its existence is checked only in `init`.
NotificationManager::NotificationManager(std::shared_ptr<NotificationFacility> facility)
    : interface_(std::make_shared<LocalNotificationManager>(
          std::move(facility), std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR))) {
  // The address tells the managers of different threads apart in the log.
  std::ostringstream self;
  self << static_cast<const void*>(this);
  kLog.fine("init " + self.str() + " - ");
}

rt::Task<void> NotificationManager::init(LocalizedMessages messages) { return interface_->init(std::move(messages)); }

// Notices already created keep their texts, since titles are filled in at creation.
void NotificationManager::setLocale(LocalizedMessages messages) { interface_->setLocale(std::move(messages)); }

LocalNotificationPtr NotificationManager::createCallNotification(const std::string& remote,
                                                                 const std::string& subtitle, ActionCallback answer,
                                                                 ActionCallback decline) {
  return interface_->createCallNotification(remote, subtitle, std::move(answer), std::move(decline));
}

LocalNotificationPtr NotificationManager::createMissedCallNotification(int count, const std::string& caller,
                                                                       bool anonymous) {
  return interface_->createMissedCallNotification(count, caller, anonymous);
}

LocalNotificationPtr NotificationManager::createMessageNotification(int unreadMessages, int unreadChats,
                                                                    const std::string& remote,
                                                                    const std::string& text) {
  return interface_->createMessageNotification(unreadMessages, unreadChats, remote, text);
}

LocalNotificationPtr NotificationManager::createRegisterNotification(int code, const std::string& text) {
  return interface_->createRegisterNotification(code, text);
}

LocalNotificationPtr NotificationManager::createVoicemailBoxNotification(int count, std::function<void()> callback) {
  return interface_->createVoicemailBoxNotification(count, std::move(callback));
}

void NotificationManager::dismiss(NotificationType type) { interface_->dismiss(type); }
void NotificationManager::dismissAll() { interface_->dismissAll(); }
void NotificationManager::setOnNotificationTap(TapFunction tap) { interface_->setOnNotificationTap(std::move(tap)); }
void NotificationManager::clearOnNotificationTap() { interface_->clearOnNotificationTap(); }

AppNoticePtr NotificationManager::getNotification(NotificationType type) const {
  return interface_->getNotification(type);
}
AppNoticePtr NotificationManager::getNotification(const std::string& id) const {
  return interface_->getNotification(id);
}
const LocalizedMessages& NotificationManager::messages() const { return interface_->messages(); }

// Each placeholder is passed as if it were the real value, so the translation puts it where the
// language needs it, and the fillers replace it later. The names must match those the fillers look
// for, or the placeholder would appear in the notice.
LocalizedMessages getWithLocale(const S& texts) {
  LocalizedMessages messages;
  messages.actionDecline = texts.actionDecline();
  messages.actionAnswer = texts.actionAnswer();
  messages.newMessageFromTemplate = texts.newMessageFrom("{remote}");
  // The count comes before the name here, as in the `newMessagesFrom` filler.
  messages.newMessagesFromTemplate = texts.newMessagesFrom("{unreadMessages}", "{remote}");
  messages.newMessagesInXChatsTemplate = texts.newMessagesInXChats("{unreadMessages}", "{unreadChats}");
  messages.callFromTemplate = texts.callFrom("{remote}");
  messages.registrationFailed = texts.registrationFailed();
  messages.missedCall = texts.missedCall();
  messages.missedCallsNotification = texts.missedCallsNotification();
  messages.notificationVoicemail = texts.notificationVoicemail();
  messages.notificationVoicemails = texts.notificationVoicemails();
  return messages;
}

}  // namespace notifications
