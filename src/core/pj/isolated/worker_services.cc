/*
 * Hands the worker's texts to the notification manager singleton, and creates and owns the
 * contacts manager, passing it the hook for network changes.
 */
#include "pj/isolated/worker_services.h"

#include "contacts/contacts_manager.h"
#include "notifications/notification.h"

namespace pj {

SipWorkerServices::SipWorkerServices() = default;
// Defined here because unique_ptr needs the complete ContactsManager to delete it, and the header
// only declares that class.
SipWorkerServices::~SipWorkerServices() = default;

void SipWorkerServices::setNotificationTexts(const S& texts) {
  notifications::NotificationManager::instance().setLocale(notifications::getWithLocale(texts));
}

void SipWorkerServices::setupContacts(const std::function<void(NetworkChangeCallback)>& registerForNetworkChange) {
  // A second call destroys the former manager and starts with a new one.
  contacts_ = std::make_unique<contacts::ContactsManager>();
  contacts_->setup(
      [registerForNetworkChange](contacts::ContactsManager::NetworkHandler handler) {
        registerForNetworkChange(std::move(handler));
      },
      /*runsInBackgroundIsolate=*/true);
}

}  // namespace pj
