/*
 * Checks how typed phone numbers are read into international and national forms, how identity
 * settings become a phone map, and which lines name a caller. Most tests are tables whose rows go
 * through one helper call each. A small builder makes the identities, and another helper reduces a
 * parse result to its international form so that it can be compared with an optional string.
 */
#include "helper/number_helper.h"

#include <gtest/gtest.h>

#include "helper/name_from_id.h"

using helper::IdentityParams;

namespace {

using Opt = std::optional<std::string>;

IdentityParams identity(const char* country, const char* area) {
  IdentityParams id;
  id.countryCode = country;
  id.areaCode = area;
  return id;
}

// A missing number stays nullopt instead of becoming an empty string, so a row can tell "no
// reading" from a reading.
Opt intl(const std::optional<helper::ParsedPhoneNumber>& n) {
  return n ? Opt(n->international) : std::nullopt;
}

TEST(ParseNumber, Table) {
  auto braunschweig = identity("DE", "0531");
  auto vienna = identity("AT", "01");
  struct Case {
    const char* text;
    bool withAreaCode;
    // Null means no identity at all; the row that uses it still parses because its text carries
    // +49 itself.
    const IdentityParams* identity;
    Opt first;
    Opt second;
  } cases[] = {
      {"0531 123456", true, &braunschweig, "+49531123456", std::nullopt},  // starts with the area code
      {"123456", true, &braunschweig, "+49531123456", std::nullopt},       // valid only with the area code
      {"123456", false, &braunschweig, std::nullopt, std::nullopt},
      {"030 1234567", true, &braunschweig, "+49301234567", std::nullopt},  // cleaned to +49...
      {"hello", true, &braunschweig, std::nullopt, std::nullopt},
      // Valid alone and with the area code: both readings, the plain one first.
      {"5123456", true, &vienna, "+435123456", "+4315123456"},
      {"+49 531 123456", true, nullptr, "+49531123456", std::nullopt},
  };
  for (const auto& c : cases) {
    // Two readings can come back. For Vienna, "5123456" gives +43 5123456 as it stands and +43 1
    // 5123456 with the area code, whose leading zero is dropped.
    auto [first, second] = helper::parseNumber(c.text, c.withAreaCode, c.identity);
    EXPECT_EQ(intl(first), c.first) << c.text;
    EXPECT_EQ(intl(second), c.second) << c.text;
  }
  // The area code flag is off, yet the text parses, since it already holds 0531; the leading zero
  // is not part of the national number.
  auto [n, unused] = helper::parseNumber("0531 123456", false, &braunschweig);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->countryCode, 49);
  EXPECT_EQ(n->nationalNumber, "531123456");
}

TEST(PhoneMap, DefaultsAndIdentity) {
  // The dumped text is compared, so key order and value types count as well as the values.
  EXPECT_EQ(helper::phoneMapFromIdentitySettings(nullptr).dump(),
            R"({"country":"DE","areaCode":"","idDomain":"","idSecure":true,"idPort":5060})");
  IdentityParams id = identity("at", "01");
  id.domain = "pbx";
  id.secure = false;
  id.port = 5070;
  EXPECT_EQ(helper::phoneMapFromIdentitySettings(&id).dump(),
            R"({"country":"AT","areaCode":"01","idDomain":"pbx","idSecure":false,"idPort":5070})");
  // An unknown or empty country falls back to DE, while the lower-case "at" above was accepted and
  // written as AT.
  auto unknown = identity("XX", "");
  EXPECT_EQ(helper::phoneMapFromIdentitySettings(&unknown)["country"], "DE");
  auto empty = identity("", "");
  EXPECT_EQ(helper::phoneMapFromIdentitySettings(&empty)["country"], "DE");
  EXPECT_TRUE(helper::isKnownRegion("gr"));
  EXPECT_FALSE(helper::isKnownRegion("GRC"));
}

TEST(NameFromId, Lines) {
  struct Case {
    const char* displayName;
    const char* extension;
    const char* username;
    // The display name comes first, then the extension; the username appears only when the
    // extension is empty. Empty values give no line, and equal ones give a single line, as with
    // "12" and "12".
    std::vector<std::string> lines;
  } cases[] = {
      {"Bob", "12", "bob", {"Bob", "12"}},
      {"12", "12", "bob", {"12"}},
      {"Bob", "", "bob", {"Bob", "bob"}},
      {"", "", "", {}},
      {"", "12", "bob", {"12"}},
  };
  for (const auto& c : cases) {
    IdentityParams id;
    id.displayName = c.displayName;
    id.extension = c.extension;
    id.username = c.username;
    EXPECT_EQ(helper::getNameFromId(id), c.lines);
  }
}

}  // namespace

namespace {

TEST(ParsePhoneNumber, RegionAndNationalFormattingAlsoForRepeatedReadings) {
  struct Case {
    const char* text;
    const char* region;
    // The region the number belongs to, which can differ from the one it is read for: +3612345678
    // read for DE belongs to HU.
    const char* numberRegion;
    const char* national;
  } cases[] = {
      {"0531 1234567", "DE", "DE", "531 1234567"},
      {"+495311234567", "DE", "DE", "531 1234567"},   // the international form of the one before
      {"+495311234567", "AT", "DE", "531 1234567"},
      {"6502530000", "US", "US", "650-253-0000"},
      {"6502530000", "DE", "DE", "6502 530000"},      // the same text read for another region
      {"+3612345678", "DE", "HU", "1 234 5678"},
  };
  for (const auto& c : cases) {
    // Row order matters: the same text comes again with another region, so a result remembered by
    // text alone would fail here.
    auto parsed = helper::parsePhoneNumber(c.text, c.region);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->region, c.numberRegion) << c.text;
    EXPECT_EQ(parsed->nationalFormat, c.national) << c.text;
  }
  EXPECT_FALSE(helper::parsePhoneNumber("1234567", "DE"));
  // Asked again on purpose: a rejected text must be rejected on the repeat too.
  EXPECT_FALSE(helper::parsePhoneNumber("1234567", "DE"));
}

}  // namespace
