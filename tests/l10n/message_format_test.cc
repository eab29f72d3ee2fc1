// The message pattern evaluator behind the parameterised texts.
#include "l10n/message_format.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using l10n::MessageArg;
using l10n::MessageFormat;

// Parses the pattern and formats it once. Values are matched to names by position, so args has to
// follow the order of names.
std::string fmt(const std::string& pattern, const std::vector<std::string>& names, const std::vector<MessageArg>& args,
                const std::string& locale = "en") {
  return MessageFormat(pattern, names).format(args, locale);
}

TEST(MessageFormat, PutsValuesInTheirOrdinaryForm) {
  EXPECT_EQ(fmt("Send failed ({code}/{reason})", {"code", "reason"}, {std::int64_t{486}, std::string("Busy")}),
            "Send failed (486/Busy)");
  // A name may be used more than once, and a truth value prints as its word.
  EXPECT_EQ(fmt("{a}{b}{a}", {"a", "b"}, {std::string("x"), true}), "xtruex");
  EXPECT_EQ(fmt("n={n}", {"n"}, {std::int64_t{-12}}), "n=-12");
  // Apostrophes are plain text, values are never parsed as patterns.
  EXPECT_EQ(fmt("query to '{a}' failed", {"a"}, {std::string("{x}'s")}), "query to '{x}'s' failed");
  EXPECT_EQ(fmt("", {}, {}), "");
}

TEST(MessageFormat, SelectMatchesValueThenNameAfterDotThenOther) {
  // A value is compared whole first, then by what follows its last dot: "a.b.off" picks off. "on."
  // has nothing after the dot and "fixedOn" is not a case, so both fall to other.
  const std::string p = "({s, select, on{active} off{not active} true{yes} other{unknown}})";
  struct Case {
    MessageArg arg;
    const char* out;
  };
  const Case cases[] = {
      {std::string("on"), "(active)"},          {std::string("off"), "(not active)"},
      {std::string("DndState.on"), "(active)"}, {std::string("a.b.off"), "(not active)"},
      {std::string("fixedOn"), "(unknown)"},    {std::string(""), "(unknown)"},
      {true, "(yes)"},                          {false, "(unknown)"},
      {std::string("other"), "(unknown)"},      {std::string("on."), "(unknown)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(p, {"s"}, {c.arg}), c.out) << l10n::argText(c.arg);
}

TEST(MessageFormat, PluralTakesExplicitFormsThenCldrCategory) {
  // The zero and two forms are taken for 0 and 2 although English puts both numbers in the
  // category other; 21 has no form of its own and gets the other text, with {n} filled in.
  const std::string p = "{n, plural, zero{none} one{single} two{pair} other{{n} items}}";
  EXPECT_EQ(fmt(p, {"n"}, {std::int64_t{0}}), "none");
  EXPECT_EQ(fmt(p, {"n"}, {std::int64_t{1}}), "single");
  EXPECT_EQ(fmt(p, {"n"}, {std::int64_t{2}}), "pair");
  EXPECT_EQ(fmt(p, {"n"}, {std::int64_t{21}}), "21 items");
  // Without a zero form 0 takes the language's category (other in English).
  EXPECT_EQ(fmt("{n, plural, one{one} other{many: {n}}}", {"n"}, {std::int64_t{0}}), "many: 0");
  // Categories beyond one/other come from the CLDR rules of the language.
  const std::string ru = "{n, plural, one{o} few{f} many{m} other{x}}";
  EXPECT_EQ(fmt(ru, {"n"}, {std::int64_t{3}}, "ru"), "f");
  EXPECT_EQ(fmt(ru, {"n"}, {std::int64_t{5}}, "ru"), "m");
  EXPECT_EQ(fmt(ru, {"n"}, {std::int64_t{21}}, "ru"), "o");
  // The locale, not the pattern, decides the category: in German 3 is other, so the few form goes
  // unused.
  EXPECT_EQ(fmt(ru, {"n"}, {std::int64_t{3}}, "de_DE"), "x");
}

TEST(MessageFormat, NestedArgumentsInsideCases) {
  // With a true and n=4 the select takes its first case, whose plural takes other, giving "4
  // cats"; the inner pieces read the same argument list as the outer ones.
  const std::string p = "{a, select, true{{n, plural, one{one {w}} other{{n} {w}s}}} other{-}}";
  EXPECT_EQ(fmt(p, {"a", "n", "w"}, {true, std::int64_t{1}, std::string("cat")}), "one cat");
  EXPECT_EQ(fmt(p, {"a", "n", "w"}, {true, std::int64_t{4}, std::string("cat")}), "4 cats");
  EXPECT_EQ(fmt(p, {"a", "n", "w"}, {false, std::int64_t{4}, std::string("cat")}), "-");
}

TEST(MessageFormat, RejectsMalformedPatterns) {
  // These errors surface in the constructor, before any value is given. Besides broken braces the
  // list holds an undeclared name ({y}), a select without other, and a plural form that is no
  // category (lots).
  const char* bad[] = {
      "{",  "}",  "a {x",  "{x,}", "{y}", "{x, select}", "{x, select, a{b}}", "{x, select, other{b}",
      "{x, bogus, other{}}", "{x, plural, lots{a} other{b}}", "{x, select, other b}", "{x select, other{a}}",
  };
  for (const char* pattern : bad) EXPECT_THROW(MessageFormat(pattern, {"x"}), std::invalid_argument) << pattern;
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep;
  // Each round opens one more select, so a parser that recursed freely would be 10000 selects deep
  // before it reached the end of the text.
  for (int i = 0; i < 10000; ++i) deep += "{x, select, other{";
  EXPECT_THROW(MessageFormat(deep, {"x"}), std::invalid_argument);
}

TEST(MessageFormat, ReportsMissingOrWronglyTypedArguments) {
  MessageFormat two("{a}/{b}", {"a", "b"});
  // Two names but one value: the shortfall is reported by format, not by the constructor.
  EXPECT_THROW(two.format({std::string("x")}, "en"), std::invalid_argument);
  MessageFormat plural("{n, plural, other{x}}", {"n"});
  // Text that looks like a number is not converted for a plural.
  EXPECT_THROW(plural.format({std::string("3")}, "en"), std::invalid_argument);
  EXPECT_EQ(plural.format({std::int64_t{3}}, "no_such_locale"), "x");
}

TEST(PluralCategory, UsesCldrRules) {
  EXPECT_EQ(l10n::pluralCategory("en", 1), "one");
  EXPECT_EQ(l10n::pluralCategory("de_DE", 1), "one");
  EXPECT_EQ(l10n::pluralCategory("el", 1), "one");
  // 21 is other in these languages, while Russian above takes one for it.
  for (std::int64_t n : {0, 2, 3, 21, 100}) {
    EXPECT_EQ(l10n::pluralCategory("en", n), "other") << n;
    EXPECT_EQ(l10n::pluralCategory("de", n), "other") << n;
    EXPECT_EQ(l10n::pluralCategory("el_GR", n), "other") << n;
  }
  EXPECT_EQ(l10n::pluralCategory("ru", 3), "few");
}

}  // namespace
