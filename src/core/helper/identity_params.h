#pragma once
// The fields of the SIP identity that number handling and address building
// read. A plain value until the configuration's identity section exists;
// callers fill it from that section. Defaults are the section's defaults.
#include <optional>
#include <string>

namespace helper {

struct IdentityParams {
  std::string username;
  std::string domain;
  std::string displayName;
  std::string extension;
  int port = 5060;
  bool secure = true;                              // TLS when set, TCP otherwise
  std::optional<std::string> countryCode = "DE";   // two-letter code; empty/unknown reads as DE
  std::optional<std::string> areaCode = "";
};

}  // namespace helper
