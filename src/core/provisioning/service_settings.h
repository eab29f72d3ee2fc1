#pragma once
// Where the maker's services are. The names are settings with built-in
// defaults; tests point the provisioning service at a local server through
// the environment (SOFTPHONE_PROVISIONING_HOST, SOFTPHONE_PROVISIONING_PORT),
// and the SIP tests the proxy domain (SOFTPHONE_MAKER_PROXY_DOMAIN).
#include <string>

namespace provisioning {

inline constexpr int kProvisioningPort = 4433;
inline constexpr const char* kProvisioningPath = "/provdata/";
inline constexpr const char* kProvisioningHostEnv = "SOFTPHONE_PROVISIONING_HOST";
inline constexpr const char* kProvisioningPortEnv = "SOFTPHONE_PROVISIONING_PORT";
inline constexpr const char* kMakerProxyDomainEnv = "SOFTPHONE_MAKER_PROXY_DOMAIN";

// The maker's proxy domain, under which every PBX has "s<serial>.pbx.<domain>".
std::string makerProxyDomain();
// Host of the provisioning service: "provisioning." + the proxy domain.
std::string provisioningHost();
// 4433 unless overridden.
int provisioningPort();

}  // namespace provisioning
