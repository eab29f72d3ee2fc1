#include "provisioning/service_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace provisioning {

std::string makerProxyDomain() {
  const char* domain = std::getenv(kMakerProxyDomainEnv);
  if (domain && *domain) return domain;
  return "tovrproxy.net";
}

std::string provisioningHost() {
  const char* host = std::getenv(kProvisioningHostEnv);
  if (host && *host) return host;
  return "provisioning." + makerProxyDomain();
}

int provisioningPort() {
  if (const char* text = std::getenv(kProvisioningPortEnv); text && *text) {
    std::string_view v(text);
    int port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    if (ec == std::errc() && end == v.data() + v.size() && port > 0 && port < 65536) return port;
  }
  return kProvisioningPort;
}

}  // namespace provisioning
