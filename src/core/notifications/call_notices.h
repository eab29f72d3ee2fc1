#pragma once
// The main worker's notices of calls and messages (what the main worker's
// call, the message store and the voicemail box use through
// pj::CallServices) shown through the worker's NotificationManager.
#include "l10n/s.h"
#include "pj/call_services.h"
#include "runtime/task.h"

namespace notifications {

class DesktopCallNotices : public pj::NotificationManager {
 public:
  std::shared_ptr<pj::LocalNotification> createCallNotification(const std::string& title, const std::string& body,
                                                                ActionHandler onAnswer, ActionHandler onDecline) override;
  std::shared_ptr<pj::LocalNotification> createRegisterNotification(int code, const std::string& reason) override;
  void createMissedCallNotification(int count, const std::string& callerName, bool nameless) override;
  void createMessageNotification(int unreadMessages, int unreadChats, const std::string& name,
                                 const std::string& text) override;
  void createVoicemailBoxNotification(int count, std::function<void()> onTap) override;
};

// The main worker's late start-up: initialises the worker's
// NotificationManager with the notice texts of `texts` (awaited: the desktop
// facility is ready) and routes the calls' notices to it.
rt::Task<void> initNotifications(const S& texts);

}  // namespace notifications
