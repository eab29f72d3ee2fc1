#pragma once
// Reading dialled numbers with the identity's country and area code, on top
// of the phone-number parser (libphonenumber and its per-country metadata).
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "helper/identity_params.h"
#include "helper/json.h"

namespace helper {

// A phone number the parser found valid.
struct ParsedPhoneNumber {
  int countryCode = 0;         // country calling code, e.g. 49
  std::string nationalNumber;  // national significant number, digits only
  std::string international;   // "+", country calling code, national number
  std::string region;          // ISO 3166 alpha-2 code of the number ("ZZ" when unknown)
  std::string nationalFormat;  // the national number as the region writes it, e.g. "531 123456"

  bool operator==(const ParsedPhoneNumber&) const = default;
};

// The parse of text as dialled from region; none when it fails or the
// number is not valid.
std::optional<ParsedPhoneNumber> parsePhoneNumber(std::string_view text, const std::string& region);

// Whether the parser knows the two-letter code (compared in upper case).
bool isKnownRegion(std::string_view code);

// The identity's country in upper case when the parser knows it, else "DE".
std::string regionOf(const IdentityParams* identity);

// {"country", "areaCode", "idDomain", "idSecure", "idPort"}; defaults DE,
// "", "", true, 5060 without identity.
Json phoneMapFromIdentitySettings(const IdentityParams* identity);

// (number, number read with the area code in front); see number_helper.cc.
using NumberPair = std::pair<std::optional<ParsedPhoneNumber>, std::optional<ParsedPhoneNumber>>;
NumberPair parseNumber(std::string_view text, bool withAreaCode, const IdentityParams* identity);

}  // namespace helper
