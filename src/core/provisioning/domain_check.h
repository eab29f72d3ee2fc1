#pragma once
// The SIP domain check: an identity may register only at a PBX reached
// through the maker's proxy, whose domain is "s" + the PBX's ten-digit
// serial number + ".pbx." + the proxy domain (exact case, literal dots).
#include <optional>
#include <string>
#include <string_view>

namespace provisioning {

bool isValidDomain(std::string_view domain);
// The serial number of a valid domain, none for any other.
std::optional<std::string> serialOfDomain(std::string_view domain);

}  // namespace provisioning
