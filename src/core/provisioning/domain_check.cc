/*
 * Takes the serial number out of a domain by fixed positions, and the validity check is the same
 * parse with its result dropped, so the two cannot disagree.
 */
#include "provisioning/domain_check.h"

#include "provisioning/service_settings.h"

namespace provisioning {

std::optional<std::string> serialOfDomain(std::string_view domain) {
  constexpr std::size_t kDigits = 10;
  std::string suffix = ".pbx." + makerProxyDomain();
  // The exact length keeps the substr calls below in range.
  if (domain.size() != 1 + kDigits + suffix.size() || domain[0] != 's') return std::nullopt;
  std::string_view serial = domain.substr(1, kDigits);
  for (char c : serial) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (domain.substr(1 + kDigits) != suffix) return std::nullopt;
  return std::string(serial);
}

bool isValidDomain(std::string_view domain) { return serialOfDomain(domain).has_value(); }

}  // namespace provisioning
