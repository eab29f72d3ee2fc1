#include "helper/number_helper.h"

#include <phonenumbers/phonenumberutil.h>

#include <set>

#include "helper/string_utils.h"
#include "pj/types/sip_uri.h"

namespace helper {
namespace {
using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// The parser refuses longer texts anyway; checking first keeps hostile input cheap.
constexpr size_t kMaxNumberText = 250;
std::optional<ParsedPhoneNumber> parseUncached(std::string_view text, const std::string& region) {
  const auto* util = PhoneNumberUtil::GetInstance();
  PhoneNumber number;
  if (util->Parse(std::string(text), region, &number) != PhoneNumberUtil::NO_PARSING_ERROR) return std::nullopt;
  if (!util->IsValidNumber(number)) return std::nullopt;
  ParsedPhoneNumber parsed;
  parsed.countryCode = number.country_code();
  util->GetNationalSignificantNumber(number, &parsed.nationalNumber);
  util->Format(number, PhoneNumberUtil::E164, &parsed.international);
  util->GetRegionCodeForNumber(number, &parsed.region);
  // The international pattern without "+<code> ": the grouping used after
  // the calling code, free of any trunk prefix.
  std::string grouped;
  util->Format(number, PhoneNumberUtil::INTERNATIONAL, &grouped);
  std::string lead = "+" + std::to_string(parsed.countryCode) + " ";
  parsed.nationalFormat = grouped.rfind(lead, 0) == 0 ? grouped.substr(lead.size()) : parsed.nationalNumber;
  return parsed;
}
}  // namespace

std::optional<ParsedPhoneNumber> parsePhoneNumber(std::string_view text, const std::string& region) {
  if (text.size() > kMaxNumberText) return std::nullopt;
  // Cleaning a number gives its international form, which is then read once
  // more (number analysis, comparisons): the last reading is kept per thread
  // under the text and, when valid, under its international form.
  thread_local struct {
    std::string text, region;
    std::optional<ParsedPhoneNumber> parsed;
  } last;
  if (last.region == region && !last.text.empty() &&
      (last.text == text || (last.parsed && last.parsed->international == text))) {
    return last.parsed;
  }
  last.text = text;
  last.region = region;
  last.parsed = parseUncached(text, region);
  return last.parsed;
}

bool isKnownRegion(std::string_view code) {
  static const std::set<std::string> regions = [] {
    std::set<std::string> all;
    PhoneNumberUtil::GetInstance()->GetSupportedRegions(&all);
    return all;
  }();
  return code.size() == 2 && regions.count(StringUtils::toUpper(code)) != 0;
}

std::string regionOf(const IdentityParams* identity) {
  if (identity && identity->countryCode && isKnownRegion(*identity->countryCode)) {
    return StringUtils::toUpper(*identity->countryCode);
  }
  return "DE";
}

Json phoneMapFromIdentitySettings(const IdentityParams* identity) {
  Json map = Json::object();
  map["country"] = regionOf(identity);
  map["areaCode"] = identity ? identity->areaCode.value_or("") : "";
  map["idDomain"] = identity ? identity->domain : "";
  map["idSecure"] = identity ? identity->secure : true;
  map["idPort"] = identity ? identity->port : 5060;
  return map;
}

// The cleaned text read for the identity's country. With withAreaCode, a
// text that does not start with the area code is read once more with the
// area code in front: that reading fills the first place when the text
// alone is no valid number, else the second.
NumberPair parseNumber(std::string_view text, bool withAreaCode, const IdentityParams* identity) {
  auto [cleaned, isNumber] = pj::SipUri::cleanPhoneNumber(std::string(text), identity);
  if (!isNumber || !cleaned) return {};
  std::string region = regionOf(identity);
  std::string areaCode = identity ? identity->areaCode.value_or("") : "";
  NumberPair result;
  result.first = parsePhoneNumber(*cleaned, region);
  // An international form ("+...") never takes an area code in front.
  if (withAreaCode && !areaCode.empty() && !StringUtils::startsWith(*cleaned, areaCode) &&
      !StringUtils::startsWith(*cleaned, "+")) {
    if (auto withArea = parsePhoneNumber(areaCode + *cleaned, region)) {
      if (!result.first) {
        result.first = std::move(withArea);
      } else {
        result.second = std::move(withArea);
      }
    }
  }
  return result;
}

}  // namespace helper
