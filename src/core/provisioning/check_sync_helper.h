#pragma once
// Handles one check-sync notice (the body of an unsolicited NOTIFY with
// Event "check-sync"): runs provisioning, fetches the notice's URL or asks
// for re-registration as decideCheckSync (check_sync.h) says. Made for one
// notice; keep it alive until handleCheckSync completes.
//
//   auto helper = std::make_shared<CheckSyncHelper>(registeredDomain);
//   auto handling = helper->handleCheckSync(body);
//   bool reregister = co_await handling;
#include <optional>
#include <string>

#include "config/config_listening.h"
#include "runtime/task.h"

namespace provisioning {

class CheckSyncHelper : public ConfigListeningMixin {
 public:
  // `registeredDomain`: the domain of the identity the account is
  // registered with; a notice's URL may name it or the provisioning host.
  explicit CheckSyncHelper(std::optional<std::string> registeredDomain = std::nullopt);

  // True when the account is to re-register. A fetched configuration is
  // stored; a refused URL or a failed fetch stores nothing. A fetch that
  // brings no settings (no answer in time, a redirect, an error status, an
  // answer too large) is logged as a warning "check-sync failed: <why>", and
  // so is a document that cannot be taken (ProvisioningDocumentError,
  // ConfigFormatError), which answers false.
  rt::Task<bool> handleCheckSync(std::string body);

 private:
  // handleCheckSync without the catch: throws what reading the document threw.
  rt::Task<bool> follow(std::string body);

  std::optional<std::string> registeredDomain_;
};

}  // namespace provisioning
