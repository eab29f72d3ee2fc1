/*
 * Builds the lines in display order; an extension equal to the display name gives one line, and
 * the user name is not tried in its place.
 */
#include "helper/name_from_id.h"

namespace helper {

std::vector<std::string> getNameFromId(const IdentityParams& identity) {
  std::vector<std::string> lines;
  if (!identity.displayName.empty()) lines.push_back(identity.displayName);
  const std::string& second = identity.extension.empty() ? identity.username : identity.extension;
  if (!second.empty() && second != identity.displayName) lines.push_back(second);
  return lines;
}

}  // namespace helper
