/*
 * Each call reads the environment anew, so a changed variable takes effect at the next call; one
 * that is unset or empty gives the default.
 */
#include "provisioning/service_settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace provisioning {

namespace {

// The port in the variable `name` when it holds a valid one, else `fallback`.
int portFromEnv(const char* name, int fallback) {
  if (const char* text = std::getenv(name); text && *text) {
    std::string_view v(text);
    int port = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // The whole text must be one number from 1 to 65535: "8443" is taken, while "8443x" leaves a
    // rest and "70000" is out of range, so both give the fallback.
    if (ec == std::errc() && end == v.data() + v.size() && port > 0 && port < 65536) return port;
  }
  return fallback;
}

}  // namespace

std::string makerProxyDomain() {
  const char* domain = std::getenv(kMakerProxyDomainEnv);
  if (domain && *domain) return domain;
  return "tovrproxy.net";
}

std::string provisioningHost() {
  const char* host = std::getenv(kProvisioningHostEnv);
  if (host && *host) return host;
  // An overridden proxy domain moves this host too: "example.test" gives
  // "provisioning.example.test".
  return "provisioning." + makerProxyDomain();
}

int provisioningPort() { return portFromEnv(kProvisioningPortEnv, kProvisioningPort); }

std::string pbxApiHost(const std::string& domain) {
  const char* host = std::getenv(kPbxApiHostEnv);
  if (host && *host) return host;
  return domain;
}

int pbxApiPort() { return portFromEnv(kPbxApiPortEnv, kPbxApiPort); }

}  // namespace provisioning
