#include "provisioning/check_sync_helper.h"

#include "config/config_error.h"
#include "logging/logger.h"
#include "net/http_types.h"
#include "net/log_safety.h"
#include "provisioning/check_sync.h"
#include "provisioning/provisioning_exception.h"
#include "provisioning/provisioning_service.h"
#include "provisioning/service_settings.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");

std::string outcome(const std::string& lead, bool ok) {
  return lead + (ok ? "" : "n't") + " successful";
}

// A check-sync whose settings could not be fetched is a failure the
// administrator must see, as a refused document is.
void warnFetchFailed(const std::string& url, const std::string& why) {
  kLog.warning("check-sync failed: settings from " + net::redactUrl(url) + " not fetched: " + why);
}

}  // namespace

CheckSyncHelper::CheckSyncHelper(std::optional<std::string> registeredDomain)
    : registeredDomain_(std::move(registeredDomain)) {}

rt::Task<bool> CheckSyncHelper::handleCheckSync(std::string body) {
  // A document the server sent that cannot be taken is a failed check-sync,
  // told in the log; nothing of it was stored. Here, so that no caller (call
  // control, the SIP worker without call control) lets it escape.
  try {
    auto following = follow(std::move(body));
    co_return co_await following;
  } catch (const ProvisioningDocumentError& e) {
    kLog.warning(std::string("check-sync failed: ") + e.what());
  } catch (const ConfigFormatError& e) {
    kLog.warning(std::string("check-sync failed: ") + e.what());
  }
  co_return false;
}

rt::Task<bool> CheckSyncHelper::follow(std::string body) {
  // The provisioning section, read once.
  auto listening = startCfgListening({CfgCat::provisioning});
  co_await listening;
  const Provisioning provisioning = getProvisioning();
  auto stopping = stopCfgListening();
  co_await stopping;

  const bool hasCredentials = !provisioning.username.empty() || !provisioning.password.empty();
  const CheckSyncDecision decision =
      decideCheckSync(body, hasCredentials, CheckSyncPolicy{provisioningHost(), registeredDomain_});

  switch (decision.action) {
    case CheckSyncAction::nothing:
      break;
    case CheckSyncAction::provisionWithStoredCredentials: {
      auto running = performProvisioning(provisioning);
      bool ok = co_await running;
      kLog.fine(body.empty() ? outcome("Unsolicited NOTIFY triggered config updated from TovrProxy. it was", ok)
                             : outcome("using configured credentials. It was", ok));
      break;
    }
    case CheckSyncAction::fetchUrl: {
      std::optional<ProvisioningDocument> document;
      try {
        auto fetching = fetchDocument(buildCheckSyncRequest(decision.url), true);
        document = co_await fetching;
      } catch (const net::HttpError& e) {
        warnFetchFailed(decision.url, std::string(net::httpErrorKindName(e.kind())) + ": " + e.what());
      } catch (const ProvisioningException& e) {
        warnFetchFailed(decision.url, e.what());
      }
      if (document) {
        auto storing = storeDocument(std::move(*document), false);
        co_await storing;
      } else {
        auto running = performProvisioning(provisioning);
        bool ok = co_await running;
        kLog.fine(outcome("retry using stored provisioning. It was", ok));
      }
      break;
    }
  }
  co_return decision.reregister;
}

}  // namespace provisioning
