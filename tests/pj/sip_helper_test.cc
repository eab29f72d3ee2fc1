/*
 * Checks the helpers that judge, compare and tidy phone numbers and user names, each with a table
 * of inputs and expected results. The comparison runs with a German identity with area code 531,
 * because short and national numbers can only be matched once they are completed from it.
 */
#include "pj/sip_helper.h"

#include <gtest/gtest.h>

namespace {

using Opt = std::optional<std::string>;

TEST(IsPhoneNumberValid, Table) {
  // At least one digit is needed, so a lone + fails, while a + may stand anywhere, even twice. The
  // no-break spaces U+00A0 and U+202F pass as separators; other letters and a cut-off UTF-8
  // sequence do not.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"+49 (531) 123-45", true}, {"12a", false},    {"", false},        {"   ", false},
      {"0/1.2_3|4", true},        {"+123+", true},   {"++1", true},      {"[1]\\2", true},
      {"1\xC2\xA0" "2", true},    {"1\xE2\x80\xAF" "2", true},          {"*123#", false},
      {"+", false},               {"1\xC3\xBC", false}, {"\xE2\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::isPhoneNumberValid(c.text), c.valid) << c.text;
}

helper::IdentityParams de() {
  helper::IdentityParams id;
  id.countryCode = "DE";
  id.areaCode = "531";
  return id;
}

TEST(CompareUsers, Table) {
  auto id = de();
  // Equal names are not enough: alice matches alice only with trustA, while anonymous in small
  // letters matches by itself. Numbers are compared in full form, so 123456 gets 531 and +49 in
  // front and equals +49531123456. With trustA a mismatch still returns the first text, but same
  // stays false.
  struct Case {
    Opt a;
    Opt b;
    bool dialLikeInput;
    bool trustA;
    Opt result;
    bool same;
  } cases[] = {
      {"12", "12", false, false, "12", true},
      {"alice", "alice", false, false, std::nullopt, false},
      {"alice", "alice", false, true, "alice", true},
      {"anonymous", "anonymous", false, false, "anonymous", true},
      {"Anonymous", "anonymous", false, false, std::nullopt, false},
      {std::nullopt, "1", false, false, std::nullopt, false},
      {"1", std::nullopt, false, true, std::nullopt, false},
      // No shortcut for a leading 0: the number comparison answers, with the area code.
      {"012", "012", false, false, "+49531012", true},
      {"0531123456", "+49531123456", false, false, "+49531123456", true},
      {"123456", "+49531123456", false, false, "+49531123456", true},  // local number with the area code
      {"00049531123456", "+49531123456", false, false, "+49531123456", true},
      {"0049531123456", "+49531123456", false, false, "+49531123456", true},
      {"+49531123456", "0049531123456", false, false, "+49531123456", true},
      {"0030123", "+49531123456", false, true, "0030123", false},
      {"0531123456", "0531123457", false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto [result, same] = pj::compareUsers(c.a, c.b, &id, c.dialLikeInput, c.trustA);
    EXPECT_EQ(result, c.result) << c.a.value_or("<null>") << " vs " << c.b.value_or("<null>");
    EXPECT_EQ(same, c.same) << c.a.value_or("<null>") << " vs " << c.b.value_or("<null>");
  }
  EXPECT_EQ(pj::compareUsers2("12", "12", &id, false, false), pj::compareUsers("12", "12", &id));
}

TEST(CleanupNumberForPasting, Table) {
  // The limit is 50 characters, and a line break inside refuses the text. Outer blanks are trimmed
  // while inner ones stay, so the result is still formatted as it was pasted.
  struct Case {
    Opt text;
    Opt result;
  } cases[] = {
      {std::string(51, '1'), std::nullopt},
      {std::string(50, '1'), std::string(50, '1')},
      {"030\n123", std::nullopt},
      {" 030 123 ", "030 123"},
      {"hello", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pj::cleanupNumberForPasting(c.text, nullptr), c.result);
}

}  // namespace
