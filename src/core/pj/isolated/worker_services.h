#pragma once
// What the SIP worker's front needs of the app shell (the notification
// texts) and of the contacts area (the worker's own contacts manager in its
// background mode, which follows network changes).
#include <functional>
#include <memory>

#include "helper/network_change.h"

class S;

namespace contacts {
class ContactsManager;
}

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
// no notices) and keeps the worker's contacts manager: its own cache of the
// local and directory contacts, fetched on its own (no pictures, no login
// repairs: those are the main worker's), alive as long as the front.
class SipWorkerServices : public WorkerServices {
 public:
  SipWorkerServices();
  ~SipWorkerServices() override;
  void setNotificationTexts(const S& texts) override;
  void setupContacts(const std::function<void(NetworkChangeCallback)>& registerForNetworkChange) override;

 private:
  std::unique_ptr<contacts::ContactsManager> contacts_;
};

}  // namespace pj
