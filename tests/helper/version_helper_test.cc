/*
 * Checks how Version text is read, compared, hashed and turned into JSON. Fixed examples come
 * first; then 20000 random short texts go through both Version::parse and versionByPattern, and
 * the two results have to agree. Long texts of up to 1024 characters are parsed under a time
 * bound, so a reading that stalls shows up as a failure. The remaining tests take versions from
 * Version::parse and check the operators, the JSON round trip and the application's own version
 * string.
 */
#include "helper/version_helper.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "bounded_time.h"
#include "version_pattern.h"

namespace {

// A major of -1 stands for text that holds no version; minor and patch are then 0. An absent
// prefix or suffix is std::nullopt, which differs from a present but empty one: "2.4.4-" has the
// suffix "".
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

// Unlike an oversized patch, which becomes 0, an oversized major makes parse throw.
TEST(Version, HugeMajorFails) { EXPECT_THROW(Version::parse("99999999999999999999999.1"), std::out_of_range); }

TEST(Version, OverlongPeerTextDoesNotMatch) {
  Version v = Version::parse(std::string(100000, 'x') + " 1.2.3");
  EXPECT_EQ(v.major, -1);
}

TEST(Version, ReadsShortTextsAsThePatternDoes) {
  const std::string alphabet = "0123.-/ \t\nxV\rb";
  // The fixed seed makes a failing text come up again on the next run; lengths run from 0 to 13.
  std::mt19937 random(17);
  for (int i = 0; i < 20000; ++i) {
    std::string text(random() % 14, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    SCOPED_TRACE(testing::PrintToString(text));
    Version expected = versionByPattern(text).value_or(Version{});
    ASSERT_EQ(Version::parse(text), expected);
  }
}

// Hostile "Server" headers up to the length cap: each is read quickly.
TEST(Version, HostileTextsParseQuickly) {
  struct Hostile {
    const char* name;
    std::string text;
  };
  const std::string blanks(1000, ' ');
  const std::vector<Hostile> table = {
      {"name then blanks", "Tovrandel Bastrion" + blanks},
      {"blanks only", std::string(256, ' ')},
      {"blanks up to the cap", std::string(1024, ' ')},
      {"name, blanks, version", "Tovrandel Bastrion" + std::string(990, ' ') + "1.2.3"},
      {"dots", std::string(1024, '.')},
      {"digit pairs", [] {
         std::string s;
         while (s.size() < 1020) s += "1.";
         return s;
       }()},
      {"separators and blanks", [] {
         std::string s;
         while (s.size() < 1020) s += "- / ";
         return s;
       }()},
      {"versions without end", [] {
         std::string s;
         while (s.size() < 1010) s += "1.2.3x";
         return s;
       }()},
      {"line breaks", [] {
         std::string s = "PBX ";
         while (s.size() < 1010) s += "1.2-\n";
         return s + "x";
       }()},
      {"long digit run", std::string(1000, '7') + "x"},
  };
  for (const auto& h : table) {
    SCOPED_TRACE(h.name);
    // The loops above stop at or just past their limit, e.g. 169 copies of the six-character
    // "1.2.3x" give 1014, which leaves room for the last piece.
    ASSERT_LE(h.text.size(), 1024u);
    // Well under a millisecond each on a desktop; bounded to tell a stall.
    withinSeconds(1, [&] {
      for (int i = 0; i < 10; ++i) (void)Version::parse(h.text);
    });
  }
  EXPECT_EQ(Version::parse("Tovrandel Bastrion" + std::string(990, ' ') + "1.2.3"),
            (Version{1, 2, 3, "Tovrandel Bastrion", std::nullopt}));
  EXPECT_EQ(Version::parse("Tovrandel Bastrion" + blanks).major, -1);
}

TEST(Version, Comparisons) {
  // "2.6" reads with patch 0, so both sides are 2.6.0 and >= holds by equality.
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
  // Fields missing from the JSON become -1, whereas text without a version gives -1.0.0.
  Version empty = Version::fromJson(Json::object());
  EXPECT_EQ(empty.toString(), "-1.-1.-1");
  // The prefix takes part in equality, though toString leaves prefix and suffix out.
  EXPECT_NE(Version::parse("PBX 8.2.1"), Version::parse("8.2.1"));
  EXPECT_EQ(v.toString(), "8.2.1");
}

TEST(Version, ApplicationVersion) { EXPECT_EQ(getVersion(), "1.6.2"); }

}  // namespace
