#pragma once
// Desktop notices as the services raise them. The desktop side installs
// its manager per worker; until then a stand-in only logs what would have
// been shown.
#include <functional>

class NotificationManager {
 public:
  virtual ~NotificationManager() = default;
  // The voicemail notice for `count` new messages; a later one replaces
  // the one shown. `onTap` runs when the user taps it.
  virtual void showVoicemailBoxNotification(int count, std::function<void()> onTap) = 0;
};

// The calling worker's manager: the installed one, else the stand-in.
NotificationManager& notificationManager();
// Installs `manager` for the calling worker (null: back to the stand-in).
void installNotificationManager(NotificationManager* manager);
