#pragma once
// The provisioning step of start-up, run once the main page's configuration
// is ready: with a stored user name and password the provisioning service is
// asked again; otherwise the first existing local provisioning file of the
// working directory ("local_provisioning.xml", ".yaml", ".json") is laid
// over the stored configuration and stored. With neither, nothing happens
// and the caller opens the setup page when no identity is configured.
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/task.h"

namespace provisioning {

enum class StartupProvisioning {
  provisioned,         // the service's configuration was stored
  provisioningFailed,  // credentials stored, but the run failed
  localFileApplied,    // a local file was stored
  localFileFailed,     // a local file exists but could not be read or stored
  nothing,             // no credentials, no local file
};

struct StartupProvisioningResult {
  StartupProvisioning outcome = StartupProvisioning::nothing;
  std::optional<std::filesystem::path> localFile;  // the file that was chosen
  std::string error;                               // why a run or file failed, when known
};

rt::Task<StartupProvisioningResult> runStartupProvisioning(
    std::filesystem::path workingDirectory = std::filesystem::current_path());

// Reads a local provisioning file, lays it over the stored configuration and
// stores it in one step of the worker's provisioning queue. Throws what
// reading the file throws; false when the store is unavailable.
rt::Task<bool> applyLocalProvisioningFile(std::filesystem::path file);

}  // namespace provisioning
