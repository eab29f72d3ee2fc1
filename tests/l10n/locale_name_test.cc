// Canonical locale names and the choice of a table for a name.
#include "l10n/locale_name.h"

#include <gtest/gtest.h>

namespace {

// In these cases a language of two or three letters followed by a separator and two letters gets
// an underscore and an upper-case region: "el_gr" becomes "el_GR" and "deu_de" becomes "deu_DE".
// The language keeps its own case, as in "DE-at", and names of other shapes pass through
// unchanged, apart from "C", which maps to "en_ISO".
TEST(CanonicalLocaleName, FollowsSeparatorAndLengthRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"C", "en_ISO"},          {"de-de", "de_DE"},   {"el_gr", "el_GR"},     {"de_DE", "de_DE"},
      {"de", "de"},             {"de_A", "de_A"},     {"DE", "DE"},           {"deu_de", "deu_DE"},
      {"english", "english"},   {"de_at", "de_AT"},   {"DE-at", "DE_AT"},     {"sr_Latn_RS", "sr_Latn_RS"},
      {"de_DE.UTF-8", "de_DE.UTF-8"}, {"", ""},       {"en_ISO", "en_ISO"},   {"x-abcd", "x-abcd"},
  };
  for (const auto& c : cases) EXPECT_EQ(l10n::canonicalLocaleName(c.in), c.out) << c.in;
}

// Parts of two or three letters count as a language here; "english" and "e" give none.
TEST(LanguagePart, TakesTextBeforeSeparatorLowerCased) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"de_AT", "de"}, {"DE", "de"}, {"el-GR", "el"}, {"deu_DE", "deu"},
      {"fra", "fra"},  {"english", std::nullopt},     {"e", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(l10n::languagePart(c.in), c.out) << c.in;
}

// "de_AT" is not in the list, so its language part "de" decides. "deu_DE" yields "deu", which is
// not turned into "de", so no table is chosen.
TEST(ChooseTable, ExactNameThenLanguagePart) {
  const std::vector<std::string> tables = {"en", "de", "el"};
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"de_AT", "de"},          {"DE", "de"},          {"el-GR", "el"},         {"en_ISO", "en"},
      {"en_US", "en"},          {"el", "el"},          {"fr_FR", std::nullopt}, {"deu_DE", std::nullopt},
      {"english", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(l10n::chooseTable(c.in, tables), c.out) << c.in;
  // A registry may hold a full name; it wins over the language part.
  EXPECT_EQ(l10n::chooseTable("de_AT", {"de_AT", "de"}), "de_AT");
}

TEST(LocaleNameOf, JoinsPresentParts) {
  EXPECT_EQ(l10n::localeNameOf("de", std::nullopt, std::string("DE")), "de_DE");
  // An empty country counts as absent, so no trailing underscore is left.
  EXPECT_EQ(l10n::localeNameOf("el", std::nullopt, std::string("")), "el");
  EXPECT_EQ(l10n::localeNameOf("en", std::nullopt, std::nullopt), "en");
  EXPECT_EQ(l10n::localeNameOf("sr", std::string("Latn"), std::string("RS")), "sr_Latn_RS");
  EXPECT_EQ(l10n::localeNameOf("sr", std::string("Latn"), std::nullopt), "sr_Latn");
  // An empty country drops the script too: the language stands alone.
  EXPECT_EQ(l10n::localeNameOf("sr", std::string("Latn"), std::string("")), "sr");
}

}  // namespace
