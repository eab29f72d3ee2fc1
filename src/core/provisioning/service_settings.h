#pragma once
// Where the maker's services are. The names are settings with built-in
// defaults; tests point the provisioning service at a local server through
// the environment (SOFTPHONE_PROVISIONING_HOST, SOFTPHONE_PROVISIONING_PORT),
// the SIP tests the proxy domain (SOFTPHONE_MAKER_PROXY_DOMAIN), and the
// end-to-end tests the PBX web API (SOFTPHONE_PBX_API_HOST, SOFTPHONE_PBX_API_PORT).
#include <string>

namespace provisioning {

inline constexpr int kProvisioningPort = 4433;
inline constexpr const char* kProvisioningPath = "/provdata/";
inline constexpr const char* kProvisioningHostEnv = "SOFTPHONE_PROVISIONING_HOST";
inline constexpr const char* kProvisioningPortEnv = "SOFTPHONE_PROVISIONING_PORT";
inline constexpr const char* kMakerProxyDomainEnv = "SOFTPHONE_MAKER_PROXY_DOMAIN";
inline constexpr int kPbxApiPort = 843;
inline constexpr const char* kPbxApiHostEnv = "SOFTPHONE_PBX_API_HOST";
inline constexpr const char* kPbxApiPortEnv = "SOFTPHONE_PBX_API_PORT";

// The maker's proxy domain, under which every PBX has "s<serial>.pbx.<domain>".
std::string makerProxyDomain();
// Host of the provisioning service: "provisioning." + the proxy domain.
std::string provisioningHost();
// 4433 unless overridden.
int provisioningPort();
// Host of a maker PBX's web API: its SIP domain unless overridden.
std::string pbxApiHost(const std::string& domain);
// 843 unless overridden.
int pbxApiPort();

}  // namespace provisioning
