#include "helper/version_helper.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* text;
  std::int64_t major, minor, patch;
  std::optional<std::string> prefix, suffix;
};

class VersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParse, ReadsPrefixNumbersAndSuffix) {
  const auto& c = GetParam();
  Version v = Version::parse(c.text);
  EXPECT_EQ(v.major, c.major);
  EXPECT_EQ(v.minor, c.minor);
  EXPECT_EQ(v.patch, c.patch);
  EXPECT_EQ(v.prefix, c.prefix);
  EXPECT_EQ(v.suffix, c.suffix);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, VersionParse,
    ::testing::Values(ParseCase{"PBX 8.2.1", 8, 2, 1, "PBX", std::nullopt},
                      ParseCase{"V1.2.3-beta", 1, 2, 3, "V", "beta"},
                      ParseCase{"8.4.2 / build 17", 8, 4, 2, std::nullopt, "build 17"},
                      ParseCase{"1.2", 1, 2, 0, std::nullopt, std::nullopt},
                      ParseCase{"2.4.4-", 2, 4, 4, std::nullopt, ""},
                      ParseCase{"1.2.3.4", 2, 3, 4, "1.", std::nullopt},
                      ParseCase{"7.2.1b", -1, 0, 0, std::nullopt, std::nullopt},
                      ParseCase{"abc", -1, 0, 0, std::nullopt, std::nullopt},
                      ParseCase{"1.2.99999999999999999999999", 1, 2, 0, std::nullopt, std::nullopt}));

TEST(Version, HugeMajorFails) { EXPECT_THROW(Version::parse("99999999999999999999999.1"), std::out_of_range); }

TEST(Version, OverlongPeerTextDoesNotMatch) {
  Version v = Version::parse(std::string(100000, 'x') + " 1.2.3");
  EXPECT_EQ(v.major, -1);
}

TEST(Version, Comparisons) {
  EXPECT_TRUE(Version::parse("2.6.0") >= std::string("2.6"));
  EXPECT_FALSE(Version::parse("2.5.9") >= std::string("2.6"));
  EXPECT_TRUE(Version::parse("2.4.4") <= std::string("2.4.4"));
  EXPECT_FALSE(Version::parse("2.4.5") <= std::string("2.4.4"));
  EXPECT_TRUE(Version::parse("PBX 2.6.1-x") > Version::parse("2.6.0"));
  // A number is no version: it counts as 0.0.0.
  EXPECT_TRUE(Version::parse("0.0.0") >= std::int64_t(5));
  EXPECT_FALSE(Version::parse("0.0.0") > 7.5);
}

TEST(Version, JsonRoundTripAndEquality) {
  Version v = Version::parse("PBX 8.2.1-rc");
  EXPECT_EQ(Version::fromJson(v.toJson()), v);
  EXPECT_EQ(std::hash<Version>()(Version::fromJson(v.toJson())), std::hash<Version>()(v));
  Version empty = Version::fromJson(Json::object());
  EXPECT_EQ(empty.toString(), "-1.-1.-1");
  EXPECT_NE(Version::parse("PBX 8.2.1"), Version::parse("8.2.1"));
  EXPECT_EQ(v.toString(), "8.2.1");
}

TEST(Version, ApplicationVersion) { EXPECT_EQ(getVersion(), "1.6.2"); }

}  // namespace
