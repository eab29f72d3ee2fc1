#include "notifications/call_notices.h"

#include "notifications/notification.h"

namespace notifications {

void DesktopCallNotices::createMissedCallNotification(int count, const std::string& callerName, bool nameless) {
  notifications::NotificationManager::instance().createMissedCallNotification(count, callerName, nameless)->show();
}

void DesktopCallNotices::createMessageNotification(int unreadMessages, int unreadChats, const std::string& name,
                                                   const std::string& text) {
  notifications::NotificationManager::instance().createMessageNotification(unreadMessages, unreadChats, name, text)->show();
}

void DesktopCallNotices::createVoicemailBoxNotification(int count, std::function<void()> onTap) {
  notifications::NotificationManager::instance().createVoicemailBoxNotification(count, std::move(onTap))->show();
}

rt::Task<void> initNotifications(const S& texts) {
  pj::CallServices::instance().notifications = std::make_shared<DesktopCallNotices>();
  auto ready = NotificationManager::instance().init(getWithLocale(texts));
  co_await ready;
}

}  // namespace notifications
