#pragma once
// The device's push tokens, handed to the SIP account for its "register"
// request. The desktop has no push service, so they stay empty.
#include <optional>
#include <string>

#include "helper/json.h"

struct Tokens {
  std::optional<std::string> firebaseToken;
  std::optional<std::string> pushkitToken;

  // None for null; absent keys leave the token none. Throws
  // ConfigFormatError for a token that is no text.
  static std::optional<Tokens> fromJson(const Json& map);
  // {"firebaseToken", "pushkitToken"}, null for a missing token.
  Json toJson() const;
  bool operator==(const Tokens&) const = default;
};
