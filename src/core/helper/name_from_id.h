#pragma once
// The name lines of the identity tile.
#include <string>
#include <vector>

#include "helper/identity_params.h"

namespace helper {

// Display name (when set), then extension or else user name when set and
// different from the display name: zero, one or two lines.
std::vector<std::string> getNameFromId(const IdentityParams& identity);

}  // namespace helper
