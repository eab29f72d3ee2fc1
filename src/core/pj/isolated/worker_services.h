#pragma once
// What the SIP worker's front needs of the app shell (the notification
// texts) and of the contacts area (the worker's contacts manager in its
// background mode, which follows network changes). The stand-in serves
// until those areas give the SIP worker their own.
#include <functional>
#include <memory>

#include "helper/network_change.h"
#include "notifications/notification.h"

class S;

namespace pj {

class WorkerServices {
 public:
  virtual ~WorkerServices() = default;
  // The notification service's texts, taken from the worker's loaded texts.
  virtual void setNotificationTexts(const S& texts) = 0;
  // Makes the worker's contacts manager (background mode). It calls
  // `registerForNetworkChange` at once with its network-change callback.
  virtual void setupContacts(const std::function<void(NetworkChangeCallback)>& registerForNetworkChange) = 0;
};

// Gives the worker's notification manager its texts (the SIP worker shows
// no notices); its contacts manager keeps no contacts and stays registered
// for network changes.
class StandInWorkerServices : public WorkerServices {
 public:
  void setNotificationTexts(const S& texts) override {
    notifications::NotificationManager::instance().setLocale(notifications::getWithLocale(texts));
  }
  void setupContacts(const std::function<void(NetworkChangeCallback)>& registerForNetworkChange) override {
    registerForNetworkChange([](bool, bool, bool) { return false; });
  }
};

}  // namespace pj
