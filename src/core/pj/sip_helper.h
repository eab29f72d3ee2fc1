#pragma once
// Phone-number checks shared by the SIP value types, calls and contacts.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/identity_params.h"

namespace pj {

// An optional leading "+", then only digits, white space, ()[]._|-+\/ and
// at least one digit.
bool isPhoneNumberValid(std::string_view text);

// (the text to use, whether a and b denote the same party). Equal short
// texts match at once; otherwise both are compared as phone numbers.
std::pair<std::optional<std::string>, bool> compareUsers(const std::optional<std::string>& a,
                                                         const std::optional<std::string>& b,
                                                         const helper::IdentityParams* identity,
                                                         bool dialLikeInput = false, bool trustA = false);
inline std::pair<std::optional<std::string>, bool> compareUsers2(const std::optional<std::string>& a,
                                                                 const std::optional<std::string>& b,
                                                                 const helper::IdentityParams* identity,
                                                                 bool dialLikeInput, bool trustA) {
  return compareUsers(a, b, identity, dialLikeInput, trustA);
}

// The trimmed text when it is a short single-line phone number, else none.
std::optional<std::string> cleanupNumberForPasting(const std::optional<std::string>& text,
                                                   const helper::IdentityParams* identity);

}  // namespace pj
