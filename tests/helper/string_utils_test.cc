/*
 * Checks the text helpers and door-action patterns with tables of inputs and expected results. The
 * loops print the row's text or name on failure, so a bad row can be found. The tests share no
 * state, and many rows fix edge cases, above all when an empty part is kept or dropped.
 */
#include "helper/string_utils.h"

#include <gtest/gtest.h>

#include "helper/regexes.h"

using helper::StringUtils;

namespace {

using Parts = std::vector<std::string>;

TEST(StringUtils, TrimWithLinearWhiteSpace) {
  EXPECT_EQ(StringUtils::trim(" \t a b \t ", StringUtils::CS_LWS), "a b");
  EXPECT_EQ(StringUtils::trim("\r\n\r\n", StringUtils::CS_LWS), "");
  EXPECT_EQ(StringUtils::trim("xxaxx", "x"), "a");
  EXPECT_EQ(StringUtils::trim(""), "");
}

// An empty remainder after the last comma is dropped, and that is decided before trimming: "a,"
// gives one part, while "a, " leaves a blank that is trimmed to an empty second part.
TEST(StringUtils, SplitValueButNotInQuotas) {
  struct Case {
    const char* text;
    Parts parts;
  } cases[] = {
      {R"("a,b" <x>, c)", {R"("a,b" <x>)", "c"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a"}},
      {"a, b", {"a", "b"}},
      {"a, ", {"a", ""}},
      {"", {}},
      {",", {""}},
      {R"("unclosed, x)", {R"("unclosed, x)"}},
      {R"(a\"b, c)", {R"(a\"b, c)"}},  // a backslash does not escape the quote
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::splitValueButNotInQuotas(c.text), c.parts) << c.text;
}

// Unlike the quote-aware splitter, this one keeps an empty tail, so "" still yields one part. The
// separator ": " matches as a whole.
TEST(StringUtils, Split) {
  EXPECT_EQ(StringUtils::split("a,b,", ","), (Parts{"a", "b", ""}));
  EXPECT_EQ(StringUtils::split("", ","), (Parts{""}));
  EXPECT_EQ(StringUtils::split("a: b: c", ": "), (Parts{"a", "b", "c"}));
}

TEST(DoorActions, Patterns) {
  struct Case {
    const char* text;
    bool dtmf;
    bool uri;
  } cases[] = {
      {"123*#", true, false},   {"abcdef", true, false},        {"ABC", false, false},
      {"1 2", false, false},    {"", false, false},             {"http://door/open", false, true},
      {"https:x", false, true}, {"sips://a", false, true},      {"tel:123", false, true},
      {"ftp://x", false, false}, {"HTTP://x", false, false},    {"http://a\nb", false, false},
      {"sip:door", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper::regexes::matchesDtmf(c.text), c.dtmf) << c.text;
    EXPECT_EQ(helper::regexes::matchesUri(c.text), c.uri) << c.text;
    // An empty action is valid although neither pattern matches it, hence the third operand.
    EXPECT_EQ(helper::regexes::isValidDoorAction(c.text), c.dtmf || c.uri || !*c.text) << c.text;
  }
}

TEST(StringUtils, Utf8Validation) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string keeps the length of the s literals; a const char* would end at the NUL and
    // hide the 0xff behind it.
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "sip:alice@example.org", true},
      {"empty", "", true},
      {"two, three and four bytes", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"NUL inside", "a\0b\xc3\xbc"s, true},
      {"lone continuation", "\x80", false},
      {"truncated at the end", "a\xc3", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid after NUL", "a\0\xff"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(StringUtils::isValidUtf8(c.bytes), c.valid) << c.name;
}

}  // namespace
