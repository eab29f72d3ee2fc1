/*
 * Passes the calls' and messages' notices on to the worker's NotificationManager. Call and
 * register notices come back wrapped as pj::LocalNotification, and the holder decides when to show
 * or dismiss them; the other three kinds are shown at once and no handle is returned.
 * `initNotifications` installs this bridge in pj::CallServices and then waits for the manager's
 * own `init`.
 */
#include "notifications/call_notices.h"

#include "notifications/notification.h"

namespace notifications {
namespace {

// One of the worker's notices, as call control holds it.
class DesktopNotice : public pj::LocalNotification {
 public:
  explicit DesktopNotice(LocalNotificationPtr notice) : notice_(std::move(notice)) {}
  void show() override { notice_->show(); }
  void dismiss() override { notice_->dismiss(); }

 private:
  // Dereferenced unchecked by both methods, so the wrapped notice must not be null.
  LocalNotificationPtr notice_;
};

}  // namespace

std::shared_ptr<pj::LocalNotification> DesktopCallNotices::createCallNotification(const std::string& title,
                                                                                  const std::string& body,
                                                                                  ActionHandler onAnswer,
                                                                                  ActionHandler onDecline) {
  return std::make_shared<DesktopNotice>(
      notifications::NotificationManager::instance().createCallNotification(title, body, std::move(onAnswer), std::move(onDecline)));
}

std::shared_ptr<pj::LocalNotification> DesktopCallNotices::createRegisterNotification(int code,
                                                                                      const std::string& reason) {
  return std::make_shared<DesktopNotice>(notifications::NotificationManager::instance().createRegisterNotification(code, reason));
}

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
  // Set before the wait below, so notices can already be routed here while `init` is still under
  // way.
  pj::CallServices::instance().notifications = std::make_shared<DesktopCallNotices>();
  // `texts` is a reference the coroutine does not copy, so the caller's object must live at least
  // until this line has run.
  auto ready = NotificationManager::instance().init(getWithLocale(texts));
  co_await ready;
}

}  // namespace notifications
