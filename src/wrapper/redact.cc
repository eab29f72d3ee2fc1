/*
 * Prints a JSON request for the log from a copy in which the values of certain keys become "***".
 */
#include "redact.h"

#include <array>
#include <string_view>

namespace pjw {

std::string redactedForLog(const nlohmann::ordered_json& request) {
  static constexpr std::array<std::string_view, 3> kSecretKeys = {"password", "firebaseToken",
                                                                   "pushkitToken"};
  // What is no object has no keys to mask.
  if (!request.is_object()) return request.dump();
  nlohmann::ordered_json copy = request;
  for (std::string_view key : kSecretKeys) {
    auto it = copy.find(key);
    if (it != copy.end()) *it = "***";
  }
  return copy.dump();
}

}  // namespace pjw
