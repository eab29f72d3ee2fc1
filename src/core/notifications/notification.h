#pragma once
// NotificationManager: the one door through which the system raises and
// withdraws desktop notifications, one per worker. It forwards everything to
// its desktop implementation. The main worker's start-up awaits
// `instance().init(getWithLocale(S::current()))` once; the SIP worker only
// sets `setLocale` and never shows a notice.
#include <functional>
#include <memory>
#include <string>

#include "notifications/local_notification.h"

class S;

namespace notifications {

class NotificationManager {
 public:
  // The calling worker's manager, made on first use with the desktop
  // facility on the session bus (which connects only in `init`).
  static NotificationManager& instance();
  // Replaces the calling worker's manager by one on `facility` (tests).
  static NotificationManager& installForTesting(std::shared_ptr<NotificationFacility> facility);

  // Stores the texts and initialises the desktop facility; completes when
  // it is ready (also without a notification service).
  rt::Task<void> init(LocalizedMessages messages);
  void setLocale(LocalizedMessages messages);

  LocalNotificationPtr createCallNotification(const std::string& remote, const std::string& subtitle,
                                              ActionCallback answer, ActionCallback decline);
  LocalNotificationPtr createMissedCallNotification(int count, const std::string& caller, bool anonymous);
  LocalNotificationPtr createMessageNotification(int unreadMessages, int unreadChats, const std::string& remote,
                                                 const std::string& text);
  LocalNotificationPtr createRegisterNotification(int code, const std::string& text);
  LocalNotificationPtr createVoicemailBoxNotification(int count, std::function<void()> callback);
  void dismiss(NotificationType type);
  void dismissAll();
  void setOnNotificationTap(TapFunction tap);
  void clearOnNotificationTap();

  AppNoticePtr getNotification(NotificationType type) const;
  AppNoticePtr getNotification(const std::string& id) const;
  const LocalizedMessages& messages() const;

 private:
  explicit NotificationManager(std::shared_ptr<NotificationFacility> facility);
  static std::unique_ptr<NotificationManager>& slot();

  std::shared_ptr<LocalNotificationManager> interface_;
};

// The notice texts in the language of `texts`; the templates keep their
// placeholders for the fillers.
LocalizedMessages getWithLocale(const S& texts);

}  // namespace notifications
