/*
 * Gives services a notification manager that can be called at any time, falling back to one that
 * only logs.
 */
#include "app/notification_manager.h"

#include <string>

#include "helper/stand_in.h"
#include "logging/logger.h"

namespace {

const logging::Logger kLog("NotificationManager");

class NoNotifications : public NotificationManager {
 public:
  // The tap callback is dropped, as no notice appears that could be tapped.
  void showVoicemailBoxNotification(int count, std::function<void()>) override {
    kLog.fine("no desktop notices: voicemail notice for " + std::to_string(count) + " not shown");
  }
};

using Installed = StandIn<NotificationManager, NoNotifications>;

}  // namespace

NotificationManager& notificationManager() { return Installed::get(); }

void installNotificationManager(NotificationManager* manager) { Installed::install(manager); }
