/*
 * Chooses one source of configuration at start and reports how it went. Stored credentials take
 * precedence: a local file is looked for only when the user name or password is empty, so a failed
 * service run does not fall back to a file. Both routes turn a std::exception from the run into a
 * failed outcome with its text.
 */
#include "provisioning/startup_provisioning.h"

#include "config/config.h"
#include "logging/logger.h"
#include "provisioning/local_provisioning.h"
#include "provisioning/provisioning_service.h"

namespace provisioning {
namespace {

const logging::Logger kLog("provisioning");

rt::Task<Provisioning> storedProvisioning() {
  auto reading = Config::getSectionOrDefault(CfgCat::provisioning);
  std::optional<ConfigValue> value = co_await reading;
  if (value) {
    // The pointer form of any_cast gives null for a value of another type, so that case ends in a
    // default section instead of an exception.
    if (const auto* section = std::any_cast<Provisioning>(&*value)) co_return *section;
  }
  co_return Provisioning();
}

}  // namespace

rt::Task<bool> applyLocalProvisioningFile(std::filesystem::path file) {
  // Read before the storing step is started, so an unreadable file throws with the stored
  // configuration untouched.
  ProvisioningDocument document = readLocalProvisioningFile(file);
  auto storing = storeDocument(std::move(document), false);
  co_return co_await storing;
}

rt::Task<StartupProvisioningResult> runStartupProvisioning(std::filesystem::path workingDirectory) {
  StartupProvisioningResult result;
  auto reading = storedProvisioning();
  Provisioning credentials = co_await reading;
  if (!credentials.username.empty() && !credentials.password.empty()) {
    bool ok = false;
    try {
      // Without throwOnHttp an HTTP failure comes back as false and leaves the error empty; an
      // unreadable or misshapen document throws and fills it.
      auto running = performProvisioning(credentials);
      ok = co_await running;
    } catch (const std::exception& e) {
      result.error = e.what();
      kLog.warning("provisioning at start failed", result.error);
    }
    result.outcome = ok ? StartupProvisioning::provisioned : StartupProvisioning::provisioningFailed;
    co_return result;
  }
  result.localFile = findLocalProvisioningFile(workingDirectory);
  if (!result.localFile) co_return result;
  kLog.info("applying local provisioning file " + result.localFile->filename().string());
  bool ok = false;
  try {
    auto applying = applyLocalProvisioningFile(*result.localFile);
    ok = co_await applying;
  } catch (const std::exception& e) {
    result.error = e.what();
    kLog.warning("local provisioning file not applied", result.error);
  }
  result.outcome = ok ? StartupProvisioning::localFileApplied : StartupProvisioning::localFileFailed;
  co_return result;
}

}  // namespace provisioning
