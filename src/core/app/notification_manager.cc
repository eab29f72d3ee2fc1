#include "app/notification_manager.h"

#include <string>

#include "logging/logger.h"

namespace {

const logging::Logger kLog("NotificationManager");

class NoNotifications : public NotificationManager {
 public:
  void showVoicemailBoxNotification(int count, std::function<void()>) override {
    kLog.fine("no desktop notices: voicemail notice for " + std::to_string(count) + " not shown");
  }
};

thread_local NotificationManager* installed = nullptr;

}  // namespace

NotificationManager& notificationManager() {
  thread_local NoNotifications standIn;
  return installed ? *installed : standIn;
}

void installNotificationManager(NotificationManager* manager) { installed = manager; }
