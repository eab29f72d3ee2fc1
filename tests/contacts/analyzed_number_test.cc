// Number analysis against fixed defaults on the test thread (no worker, so
// no defaults updater replaces them).
#include "contacts/analyzed_number.h"

#include <gtest/gtest.h>

#include "l10n/s.h"

using contacts::AnalyzedNumber;
using Strings = std::vector<std::string>;

namespace {

Identity identity(const char* country, const char* area, const char* domain = "pbx.example.com") {
  Identity id;
  id.countryCode = country;
  id.areaCode = area;
  id.domain = domain;
  return id;
}

class AnalyzedNumberTest : public ::testing::Test {
 protected:
  void SetUp() override { AnalyzedNumber::setDefaults(identity("DE", "531")); }
};

TEST_F(AnalyzedNumberTest, MatchStringsInOrder) {
  struct Case {
    const char* input;
    bool withArea;
    Strings expected;
  } cases[] = {
      // The user part (+495311234567) and the input are present already.
      {"05311234567", true,
       {"+495311234567", "00495311234567", "5311234567", "05311234567", "+495311234567@pbx.example.com"}},
      // Not valid alone: the area-code reading is the first.
      {"1234567", true,
       {"+495311234567", "00495311234567", "5311234567", "05311234567", "1234567", "1234567@pbx.example.com"}},
      // Valid alone and with the area code: both readings, the plain one first.
      {"2345678", true,
       {"+492345678", "00492345678", "2345678", "02345678", "+495312345678", "00495312345678", "5312345678",
        "05312345678", "2345678@pbx.example.com"}},
      {"2345678", false, {"+492345678", "00492345678", "2345678", "02345678", "2345678@pbx.example.com"}},
      // Trunk forms of other regions.
      {"+16502530000", false,
       {"+16502530000", "0016502530000", "6502530000", "16502530000", "+16502530000@pbx.example.com"}},
      {"+3612345678", false, {"+3612345678", "003612345678", "12345678", "0612345678", "+3612345678@pbx.example.com"}},
      {"+74951234567", false,
       {"+74951234567", "0074951234567", "4951234567", "84951234567", "+74951234567@pbx.example.com"}},
      // A Dutch NSN starting with "14" has no trunk form.
      {"+3114020", false, {"+3114020", "003114020", "14020", "+3114020@pbx.example.com"}},
      // No number: the user part and the address.
      {"alice@example.com", false, {"alice", "alice@example.com"}},
  };
  for (const auto& c : cases) {
    AnalyzedNumber n(c.input, c.withArea);
    EXPECT_EQ(n.getMatchStrings(), c.expected) << c.input;
  }
}

TEST_F(AnalyzedNumberTest, TrunkPrefixTable) {
  struct Case {
    const char* region;
    const char* nsn;
    std::optional<std::string> prefix;
  } cases[] = {
      {"DE", "5311234567", "0"}, {"GB", "2079460958", "0"}, {"GB", "0123", std::nullopt},
      {"NL", "14020", std::nullopt}, {"NL", "201234567", "0"}, {"US", "6502530000", "1"},
      {"RU", "4951234567", "8"}, {"HU", "12345678", "06"}, {"IT", "0612345678", std::nullopt},
      {"ZW", "1", "0"}, {"AE", "1", "0"}, {"KZ", "1", "8"}, {"JM", "1", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(contacts::trunkPrefix(c.region, c.nsn), c.prefix) << c.region << c.nsn;
}

TEST_F(AnalyzedNumberTest, WithoutFullUriTheInputContributesItsUser) {
  struct Case {
    const char* input;
    const char* last;  // the last match string
  } cases[] = {
      {"sip:bob@example.com", "bob"},
      {"\"Bob\" <sip:bob@example.com>", "bob"},
      {"no name-addr@x y", "no name-addr"},
      {"@example.com", ""},
      {"plainuser", "plainuser"},
  };
  for (const auto& c : cases) {
    AnalyzedNumber n(c.input);
    ASSERT_TRUE(n.matchesStringPartially("", false)) << c.input;
    EXPECT_EQ(n.lastPartialMatchIndex(), 0u);
    // Built without the full URI on first use: no user@host, no raw input.
    EXPECT_FALSE(n.matchesStringPartially("example.com", false)) << c.input;
    EXPECT_FALSE(n.lastPartialMatchIndex());
    EXPECT_EQ(n.getMatchStrings().back(), c.last) << c.input;
  }
}

TEST_F(AnalyzedNumberTest, PartialMatchIndexAndUiTexts) {
  AnalyzedNumber n("05311234567");
  EXPECT_TRUE(n.matchesStringPartially("", true));
  EXPECT_EQ(n.lastPartialMatchIndex(), 0u);
  EXPECT_TRUE(n.matchesStringPartially("0531", true));
  EXPECT_EQ(n.lastPartialMatchIndex(), 3u);
  EXPECT_EQ(n.getNumberForPartialMatchUi(), "05311234567");
  EXPECT_FALSE(n.matchesStringPartially("999", true));
  EXPECT_FALSE(n.lastPartialMatchIndex());
  EXPECT_EQ(n.getNumberForPartialMatchUi(), "+49 531 1234567");

  struct Case {
    const char* input;
    const char* best;
  } cases[] = {
      {"05311234567", "+49 531 1234567"},
      {"+16502530000", "+1 650-253-0000"},
      {"1234", "1234"},                                // no valid number: digits-only user part
      {"alice@example.com", "alice@example.com"},      // user@host
      {"", "pbx.example.com"},                          // only the host of the address
  };
  for (const auto& c : cases) {
    AnalyzedNumber a(c.input);
    EXPECT_EQ(a.getBestNumberForUi(), c.best) << c.input;
  }
}

TEST_F(AnalyzedNumberTest, MatchingRules) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"05311234567", "+49 531 1234567", true},              // 1: same number
      {"1234567", "+495311234567", false},                   // area code only with completion
      {"alice@example.com", "sip:alice@example.com", true},  // 2: same user@host
      {"alice", "alice@example.com", true},                  // 3: the other's user is this input
      {"alice", "bob@example.com", false},
      {"100", "100", true},                                  // 2 and 3
      {"05311234567", "05311234568", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    AnalyzedNumber a(c.a), b(c.b);
    EXPECT_EQ(a.matchesAnalyseNr(b), c.match) << c.a << " / " << c.b;
  }
  // With completion the local number finds the full one.
  AnalyzedNumber local("1234567", true), full("+495311234567");
  EXPECT_TRUE(local.matchesAnalyseNr(full));
  // 3: one's user part is the other's input.
  AnalyzedNumber user("bob"), address("sip:bob@elsewhere.org");
  EXPECT_TRUE(user.matchesAnalyseNr(address));
  EXPECT_TRUE(address.matchesAnalyseNr(user));
}

TEST_F(AnalyzedNumberTest, DifferentRegionsNeverMatchByStrings) {
  AnalyzedNumber::setDefaults(identity("US", ""));
  AnalyzedNumber american("6502530000");
  ASSERT_TRUE(american.first());
  EXPECT_EQ(american.first()->region, "US");
  AnalyzedNumber::setDefaults(identity("DE", "531"));
  AnalyzedNumber german("+496502530000");
  ASSERT_TRUE(german.first());
  // "6502530000" is one of the German number's forms, but the regions differ.
  const auto& strings = german.getMatchStrings();
  EXPECT_NE(std::find(strings.begin(), strings.end(), "6502530000"), strings.end());
  EXPECT_FALSE(german.matchesAnalyseNr(american));
  // Without a parsed number on one side, rule 5 applies: the other's input
  // is the German trunk form.
  AnalyzedNumber::setDefaults(identity("US", ""));
  AnalyzedNumber trunkForm("06502530000");
  EXPECT_FALSE(trunkForm.first());
  AnalyzedNumber::setDefaults(identity("DE", "531"));
  EXPECT_TRUE(german.matchesAnalyseNr(trunkForm));
}

TEST_F(AnalyzedNumberTest, NewPhoneSettingsReanalyse) {
  AnalyzedNumber n("06502530000");
  ASSERT_TRUE(n.first());
  EXPECT_EQ(n.first()->region, "DE");
  auto generation = contacts::AnalysisDefaults::current().generation();
  AnalyzedNumber::setDefaults(identity("DE", "531"));  // unchanged settings
  EXPECT_EQ(contacts::AnalysisDefaults::current().generation(), generation);
  AnalyzedNumber::setDefaults(identity("US", ""));
  EXPECT_EQ(contacts::AnalysisDefaults::current().generation(), generation + 1);
  EXPECT_EQ(n.getBestNumberForUi(), "06502530000");  // not a valid US number
  AnalyzedNumber::setDefaults(identity("DE", "531", "other.example.com"));
  EXPECT_EQ(n.getMatchStrings().back(), "+496502530000@other.example.com");
  // An empty input is analysed on its first use.
  AnalyzedNumber empty("");
  EXPECT_TRUE(empty.matchesStringPartially("", true));
  EXPECT_EQ(empty.getMatchStrings(), Strings{"other.example.com"});
}

TEST_F(AnalyzedNumberTest, LocaleFallbackOfTheCountry) {
  struct Case {
    const char* locale;
    const char* country;
  } cases[] = {{"en_US", "GB"}, {"el_GR", "GR"}, {"de_DE", "DE"}, {"fr_FR", "FR"}};
  for (const auto& c : cases) {
    S::load(c.locale);
    EXPECT_EQ(contacts::countryFromTexts(), c.country) << c.locale;
  }
  S::load("en_US");
}

TEST_F(AnalyzedNumberTest, HostileInputNeitherCrashesNorHangs) {
  std::string longNumber(5000, '1');
  std::string controls = std::string("05\x01\x02\x7f") + '\0' + "311234567";
  std::string junk = "\xff\xfe@\xc3(";
  for (const std::string& input : {longNumber, controls, junk, std::string(20000, '@'), std::string("sip:%zz@x"),
                                   std::string(3000, '+') + "49", std::string("<<<>>>\"")}) {
    AnalyzedNumber n(input, true);
    n.getMatchStrings();
    n.matchesStringPartially("1", false);
    n.getBestNumberForUi();
    AnalyzedNumber other("+495311234567");
    n.matchesAnalyseNr(other);
    other.matchesAnalyseNr(n);
  }
  AnalyzedNumber::setDefaults(identity("XX", "531"));  // unknown: analysed as DE
  AnalyzedNumber n("05311234567");
  ASSERT_TRUE(n.first());
  EXPECT_EQ(n.first()->region, "DE");
}

}  // namespace
