// What the screens lay out of a text from outside: cut between whole
// characters (grapheme clusters), never to nothing, "…" where cut, line
// breaks kept or folded, markup kept whole; and the work done follows the
// bounds, not the text's length.
#include <gtest/gtest.h>
#include <glib.h>

#include <pango/pango.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bounded_time.h"
#include "helper/shown_text.h"

namespace {

using helper::TextBounds;

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::size_t characters(const std::string& text) { return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())); }

TEST(ShownText, CutsBetweenWholeCharactersWithAnEllipsis) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one emoji of five code points
  const std::string flag = "\U0001F1EC\U0001F1F7";                          // one flag of two
  struct Case {
    const char* name;
    std::string text;
    TextBounds bounds;
    std::string shown;
  };
  const Case cases[] = {
      {"fits", "Grüße", {5}, "Grüße"},
      {"cut", "Grüße aus Köln", {6}, "Grüße…"},
      {"greek", "καλημέρα", {4}, "καλ…"},
      {"mark stays with its letter", "ae\u0301e\u0301", {3}, "a…"},
      {"emoji whole or not at all", "a" + family + "b", {5}, "a…"},
      {"emoji kept whole", "a" + family + "bc", {7}, "a" + family + "…"},
      {"flags in pairs", flag + flag + flag, {4}, flag + "…"},
      {"lines kept", "one\ntwo\nthree", {100, 2}, "one\ntwo…"},
      {"crlf is one break", "one\r\ntwo\r\nthree", {100, 2}, "one\r\ntwo…"},
      {"one line", "one\ntwo\r\nthree\u2028four", {100, 1, true}, "one two three four"},
      {"invalid bytes replaced", std::string("a\xFF" "b"), {10}, "a\uFFFD" "b"},
      {"at least the ellipsis", "abc", {0}, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper::boundText(c.text, c.bounds), c.shown);
  }
}

// One letter with many marks is one character as the reader sees it. Cut
// before it, a text would show nothing of it (a bubble or a caller's name
// only "…"): a character longer than the bound shows its base and as many
// marks as fit, and a shorter one is kept whole or left out.
TEST(ShownText, ACharacterLongerThanTheBoundShowsItsBaseAndTheMarksThatFit) {
  const std::string mark = "\u0301";
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  struct Case {
    const char* name;
    std::string text;
    TextBounds bounds;
    std::string shown;
  };
  const Case cases[] = {
      {"one letter, 10,000 marks", "e" + repeated(mark, 10000), {300}, "e" + repeated(mark, 298) + "…"},
      {"after words", "Call from e" + repeated(mark, 469), {300}, "Call from e" + repeated(mark, 288) + "…"},
      {"inside a text", "abce" + repeated(mark, 20) + "xyz", {10}, "abce" + repeated(mark, 5) + "…"},
      {"a short one is left out whole", "abcdefghe" + repeated(mark, 5), {10}, "abcdefgh…"},
      {"a short one that fits", "abce" + repeated(mark, 20) + "xyz", {30}, "abce" + repeated(mark, 20) + "xyz"},
      {"never to nothing", family + "b", {5}, "\U0001F468\u200D\U0001F469\u200D…"},
      {"one line of a notice", "e" + repeated(mark, 10) + "\nmore", {8, 1}, "e" + repeated(mark, 6) + "…"},
      {"a flag's pair", "\U0001F1EC\U0001F1F7x", {2}, "\U0001F1EC…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper::boundText(c.text, c.bounds), c.shown);
  }
  EXPECT_EQ(helper::boundMarkup("<b>e" + repeated(mark, 100) + "</b>", {10}), "<b>e" + repeated(mark, 8) + "…</b>");
  // An entity is the character it stands for: here two marks of the "a".
  EXPECT_EQ(helper::boundMarkup("xa&#x301;&#769;b", {4}), "x…");
  EXPECT_EQ(helper::shortenLabelText("e" + repeated(mark, 469), 60), "e" + repeated(mark, 58) + "…");

  // "Show more" pages: each page shows more of the one character.
  const std::string letter = "e" + repeated(mark, 10000);
  EXPECT_EQ(helper::boundedPrefix(letter, 1000), 1 + 999 * mark.size());
  EXPECT_EQ(helper::boundedPrefix(letter, 2000), 1 + 1999 * mark.size());
  EXPECT_EQ(helper::boundedPrefix(letter, 11000), letter.size());
  EXPECT_EQ(helper::boundedPrefix("ab" + family, 6), 2u);
  // A page never shows less than the one before: a letter of 1,500 marks
  // after 900 letters is longer than a page, so the second page cuts inside
  // it too rather than leave it out (a character shorter than 2,000).
  const std::string after900 = repeated("x", 900) + "e" + repeated(mark, 1500) + "tail";
  EXPECT_EQ(helper::boundedPrefix(after900, 1000, 1000), 900 + 1 + 99 * mark.size());
  EXPECT_EQ(helper::boundedPrefix(after900, 2000, 1000), 900 + 1 + 1099 * mark.size());
  EXPECT_EQ(helper::boundedPrefix(after900, 3000, 1000), after900.size());

  // A tooltip counts a word in characters and breaks only between them.
  const std::string accented = "e" + mark;
  EXPECT_EQ(helper::tooltipText(repeated(accented, 40)), repeated(accented, 30) + "\u200B" + repeated(accented, 10));
}

TEST(ShownText, MarkupKeepsItsTagsAndCountsOnlyTheText) {
  struct Case {
    const char* name;
    std::string markup;
    TextBounds bounds;
    std::string shown;
  };
  const Case cases[] = {
      {"fits", "<b>You: </b>hi &amp; bye", {20}, "<b>You: </b>hi &amp; bye"},
      {"open tags closed", "<span size='16pt'><b>You: </b>hello &amp; world</span>", {12},
       "<span size='16pt'><b>You: </b>hello …</span>"},
      {"an entity is one character", "a&lt;b&gt;c", {4}, "a&lt;b…"},
      {"a quoted > inside a tag", "<span font_desc=\"a>b\">xyz</span>", {2}, "<span font_desc=\"a>b\">x…</span>"},
      {"line breaks of the text only", "<span\nweight='bold'>one\ntwo</span>", {20, 1, true},
       "<span\nweight='bold'>one two</span>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper::boundMarkup(c.markup, c.bounds), c.shown);
  }
}

// A text that starts with blank lines, spaces or invisible controls: cut
// there, a notice, a tooltip or a one-line label showed "…" alone or blank
// lines and "…". The start with nothing to see is left out (the direction
// it sets kept), so the bounds go to what can be seen; blank lines after
// it count as lines.
TEST(ShownText, AStartWithNothingToSeeIsLeftOut) {
  const std::string zwsp = "\u200B";
  struct Case {
    const char* name;
    std::string text;
    TextBounds bounds;
    std::string shown;
  };
  const Case cases[] = {
      {"a line break, one line", "\nabcdef", {100, 1}, "abcdef"},
      {"crlf, one line", "\r\n\r\nabcdef", {100, 1}, "abcdef"},
      {"six of a notice", repeated("\n", 6) + "Hello\nsecond", helper::kNoticeBounds, "Hello\nsecond"},
      {"thousands of them", repeated("\n", 5000) + "abc", {300, 6}, "abc"},
      {"blank lines of spaces", "   \n \t \n  abc", {2, 1}, "a…"},
      {"invisible controls", repeated(zwsp, 400) + "abc", {300}, "abc"},
      {"variation selectors", repeated("\uFE0F", 2000) + "Mallory", {300}, "Mallory"},
      {"grapheme joiners", repeated("\u034F", 2000) + "Mallory", {300}, "Mallory"},
      {"fillers", repeated("\u3164", 2000) + "Mallory", {300}, "Mallory"},
      {"folded to one line", "\n\nabc\ndef", {100, 1, true}, "abc def"},
      {"blank lines later count", "a\n\n\n\nb", {100, 3}, "a\n\n…"},
      {"nothing to see at all", "\n \n", {100, 1}, ""},
      {"the direction set is kept", "\u202E  abc", {100}, "\u202E" "abc\u202C"},
      {"a paragraph's end ends it", "\u202E\nabc", {100}, "abc"},
      // Closed again, they leave only the paragraph's direction the first
      // one set (a right-to-left mark).
      {"controls closed again", repeated("\u202E", 16) + repeated("\u202C", 16) + "abc def", {100},
       "\u200F" "abc def"},
      {"controls closed again, two open at most",
       "\u202E" + repeated("\u202A\u202C", 7) + "\u202E\u202C\u202C" "abc def", {100}, "\u200F" "abc def"},
      {"of many controls, the ones open", repeated("\u202E\u202C", 5000) + "\u202B\u2066\u202D" "abc", {100},
       "\u202B\u2066\u202D" "abc\u202C\u2069\u202C"},
      {"a right-to-left mark sets the paragraph", "\u200F" "abc def!", {100}, "\u200F" "abc def!"},
      {"an Arabic letter mark too", "\u061C  abc", {100}, "\u061C" "abc"},
      {"the first and the last mark", "\u200F\u202A\u200E\u200E\u202C\u200E!abc", {100}, "\u200F\u200E!abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper::boundText(c.text, c.bounds), c.shown);
  }
  EXPECT_EQ(helper::tooltipText(repeated("\n", 12) + "tip"), "tip");
  EXPECT_EQ(helper::boundMarkup("<b>\n\n</b>abc", {100, 1}), "<b></b>abc");
  // A page of a bubble counts from the first character to see.
  const std::string blankFirst = repeated("\n", 5000) + "abc";
  EXPECT_EQ(helper::boundedPrefix(blankFirst, 1000), blankFirst.size());
  EXPECT_EQ(helper::boundedPrefix(repeated("\n", 5000) + repeated("x", 2000), 1000), 5000u + 1000u);
}

// A right-to-left override (or any embedding or isolate) open where a text
// is cut turned the "…" and whatever was joined after the text (a notice's
// " (403)"). What a text leaves open is closed at its end, before the "…";
// a closer that closes nothing, or nesting deeper than the layout goes, is
// left out, so what is written nests as the layout reads it.
TEST(ShownText, DirectionControlsLeftOpenAreClosed) {
  const std::string rlo = "\u202E";
  const std::string pdf = "\u202C";
  const std::string rli = "\u2067";
  const std::string pdi = "\u2069";
  struct Case {
    const char* name;
    std::string text;
    TextBounds bounds;
    std::string shown;
  };
  const Case cases[] = {
      {"cut inside an override", rlo + "abcdef", {4}, rlo + "abc" + pdf + "…"},
      {"not cut", rlo + "abc", {10}, rlo + "abc" + pdf},
      {"an isolate around an embedding", "x" + rli + "abc\u202B" "def", {100}, "x" + rli + "abc\u202B" "def" + pdf + pdi},
      {"closed already", rlo + "ab" + pdf + "cd", {100}, rlo + "ab" + pdf + "cd"},
      // A closer of no isolate is a character the layout reads by.
      {"closers of nothing left out", "ab" + pdf + pdi + "cd", {100}, "ab" + pdi + "cd"},
      {"an isolate closes what it holds", "x" + rli + rlo + "ab" + pdi + "cd", {100}, "x" + rli + rlo + "ab" + pdi + "cd"},
      {"a paragraph's end closes it", rlo + "one\ntwo\nthree", {100, 2}, rlo + "one\ntwo…"},
      {"deeper than 125", "x" + repeated(rlo, 130) + "abc" + repeated(pdf, 130) + "d", {400},
       "x" + repeated(rlo, 125) + "abc" + repeated(pdf, 125) + "d"},
      {"deeper than 125, left open", "x" + repeated(rlo, 130) + "abc", {400},
       "x" + repeated(rlo, 125) + "abc" + repeated(pdf, 125)},
      {"inside the text, cut", "ab" + rlo + "cdef", {5}, "ab" + rlo + "c" + pdf + "…"},
      {"one line", rlo + "one\ntwo", {4, 1, true}, rlo + "one" + pdf + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helper::boundText(c.text, c.bounds), c.shown);
  }
  EXPECT_EQ(helper::boundMarkup("<b>" + rlo + "abcdef</b>", {4}), "<b>" + rlo + "abc" + pdf + "…</b>");
  EXPECT_EQ(helper::boundMarkup("&#x202E;abcdef", {4}), "&#x202E;abc" + pdf + "…");
  EXPECT_EQ(helper::shortenLabelText(rlo + "Forbidden") + " (403)", rlo + "Forbidden" + pdf + " (403)");
  // A page of a bubble ends as a cut text ends.
  EXPECT_EQ(helper::endCut(rlo + "abc"), rlo + "abc" + pdf + "…");
  EXPECT_EQ(helper::endCut("abc"), "abc…");
}

// The direction each letter and punctuation mark of `text` reads in (its
// embedding level's parity), as a label lays it out: the paragraph's
// direction from its first strong character (left to right if none), then
// the bidi algorithm's levels.
std::vector<std::pair<gunichar, int>> levelsSeen(const std::string& text) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  PangoDirection direction = pango_find_base_dir(text.c_str(), static_cast<int>(text.size()));
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (direction == PANGO_DIRECTION_NEUTRAL) direction = PANGO_DIRECTION_LTR;
  guint8* levels = pango_log2vis_get_embedding_levels(text.c_str(), static_cast<int>(text.size()), &direction);
  std::vector<std::pair<gunichar, int>> out;
  int i = 0;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p), ++i) {
    const gunichar c = g_utf8_get_char(p);
    if (g_unichar_isalpha(c) || g_unichar_ispunct(c)) out.emplace_back(c, levels[i] % 2);
  }
  g_free(levels);
  return out;
}

// A text shown whole reads in the order the text reads: direction
// controls opened and closed again before the first letter turned the
// text round, a leading right-to-left mark was dropped (the paragraph read
// left to right), and a control nested deeper than 16 was left out
// although the layout applies it.
TEST(ShownText, WhatIsShownReadsInTheOrderTheTextReads) {
  const std::string rle = "\u202B", lre = "\u202A", rlo = "\u202E", lro = "\u202D", pdf = "\u202C";
  const std::string texts[] = {
      repeated(rlo, 16) + repeated(pdf, 16) + "abc def",
      rlo + repeated(lre + pdf, 7) + rlo + pdf + pdf + "abc def",
      "\u200F" "abc def!",
      "\u061C" "abc def!",
      "\u2067\u200F\u2069" "abc!",
      "x " + repeated(rlo, 16) + lro + "abc def" + repeated(pdf, 17) + " y",
      "x " + repeated(rle + lre, 70) + "abc " + repeated(pdf, 140) + " y",
      "x " + repeated(lre, 70) + rle + "abc " + repeated(pdf, 71) + " y",
      "x " + repeated("\u2067\u2066", 70) + "abc " + repeated("\u2069", 140) + " y",
      repeated(rle + lre, 70) + "abc " + repeated(pdf, 140) + " y",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(levelsSeen(helper::boundText(text, {1000, 100})), levelsSeen(text));
  }
  // Random texts of letters of both directions, digits, spaces, invisible
  // characters and direction controls, shown whole.
  const char* const alphabet[] = {"a",      "b",      "\u05D0", "\u05D1", " ",      "1",
                                  "\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066",
                                  "\u2067", "\u2068", "\u2069", "\uFE0F", "\u200B"};
  constexpr std::size_t kLetters = sizeof(alphabet) / sizeof(alphabet[0]);
  std::mt19937 random(99);
  int differ = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const std::size_t length = 1 + random() % 40;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % kLetters];
    // Compared with the text closed at its end, as what is shown is.
    if (levelsSeen(helper::boundText(text, {1000, 100})) != levelsSeen(helper::closedDirections(text)) &&
        ++differ <= 5) {
      ADD_FAILURE() << "reads differently: " << text;
    }
  }
  EXPECT_EQ(differ, 0);
}

// Whether `markup` is markup a parser takes whole.
bool wellFormed(const std::string& markup) {
  const GMarkupParser parser{};
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), nullptr, nullptr);
  const std::string wrapped = "<markup>" + markup + "</markup>";
  const bool ok = g_markup_parse_context_parse(context, wrapped.data(), static_cast<gssize>(wrapped.size()), nullptr) &&
                  g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  return ok;
}

// Markup as bounded passes on only well formed tags and entities, valid
// UTF-8, and at most 4 KiB of tags: an unclosed quote handed on the whole
// input, 66,000 empty tags 462 KB, a byte of no character inside a tag was
// copied into the closing tags, and a long character reference was cut
// in the middle.
TEST(ShownText, MarkupPassesOnlyWellFormedTagsAndEntitiesWithinItsBytes) {
  struct Case {
    const char* name;
    std::string markup;
    TextBounds bounds;
    std::string shown;
  };
  const Case cases[] = {
      {"an unclosed quote", "Hello<span foo=\"x>" + repeated("y", 1000), {12}, "Hello&lt;span …"},
      {"a byte of no character in a tag", std::string("a<span foo='\xFF'>b</span>"), {100},
       "a&lt;span foo='\uFFFD'>b"},
      {"a byte of no character in an entity", std::string("a&\xFF;b"), {100}, "a&amp;\uFFFD;b"},
      {"a long character reference", "&#0000000000065;BCD", {3}, "&#x41;B…"},
      {"one longer than a reference is", "&#" + repeated("0", 40) + "65;", {3}, "&amp;#…"},
      {"a reference of no character", "a&#0;b&#xD800;c", {100}, "a&amp;#0;b&amp;#xD800;c"},
      {"a closing tag that closes nothing", "<b>ab</i>cd</b>", {100}, "<b>abcd</b>"},
      {"tags left open", "<b><i>abc", {100}, "<b><i>abc</i></b>"},
      {"no element of markup", "<script>x</script>", {100}, "&lt;script>x&lt;/script>"},
      {"a comment", "<!-- x -->y", {100}, "&lt;!-- x -->y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = helper::boundMarkup(c.markup, c.bounds);
    EXPECT_EQ(shown, c.shown);
    EXPECT_TRUE(wellFormed(shown)) << shown;
  }
  // A flood of tags is cut where its bytes run out.
  const std::string flood = helper::boundMarkup(repeated("<b></b>", 66000) + "text", {300});
  EXPECT_LE(flood.size(), 4096u + 10u);
  EXPECT_TRUE(wellFormed(flood));
  const std::string nested = helper::boundMarkup(repeated("<span size='9pt'>", 5000) + "text", {300});
  EXPECT_LE(nested.size(), 4096u + 10u);
  EXPECT_TRUE(wellFormed(nested));
  const std::string unclosed = helper::boundMarkup("<span foo=\"x>" + repeated("y", 100000), {300});
  EXPECT_LE(unclosed.size(), 400u);
  EXPECT_TRUE(wellFormed(unclosed));
}

TEST(ShownText, LabelTooltipAndNoticeShortening) {
  EXPECT_EQ(helper::shortenLabelText("Immediately: 4901\n2345", 300), "Immediately: 4901 2345");
  const std::string shortened = helper::shortenLabelText(repeated("4901", 100), 60);
  EXPECT_EQ(characters(shortened), 60u);
  EXPECT_EQ(shortened.substr(shortened.size() - 3), "…");

  // A tooltip breaks lines only between words: a long word gets places to
  // break, short words none.
  const std::string tooltip = helper::tooltipText(repeated("x", 100));
  EXPECT_EQ(tooltip, repeated("x", 30) + "\u200B" + repeated("x", 30) + "\u200B" + repeated("x", 30) + "\u200B" +
                         repeated("x", 10));
  EXPECT_EQ(helper::tooltipText("Do not Disturb (active)"), "Do not Disturb (active)");
  EXPECT_LE(characters(helper::tooltipText(repeated("line\n", 2000))), 600u);
  EXPECT_EQ(helper::tooltipText(repeated("line\n", 2000)).find(repeated("line\n", 12)), std::string::npos);

  EXPECT_TRUE(helper::holdsLongWord(repeated("a", 65), 64));
  EXPECT_FALSE(helper::holdsLongWord(repeated("Grüße aus Köln, ", 100), 64));
  EXPECT_FALSE(helper::holdsLongWord(repeated("漢字", 100), 64));  // breaks between ideographs

  EXPECT_EQ(helper::boundedPrefix("Grüße", 3), std::string("Grü").size());
  EXPECT_EQ(helper::boundedPrefix("ae\u0301", 2), 1u);
  EXPECT_EQ(helper::boundedPrefix("abc", 10), 3u);
}

// A sender's text of any length: the work stays with the bounds (512 KB,
// a 10,000,000-character word, 2,000,000 lines, one letter with 1,000,000
// marks, in markup too).
TEST(ShownText, TheCostFollowsTheBounds) {
  const std::string texts[] = {repeated("Grüße aus Köln, καλημέρα. ", 20000), repeated("x", 10'000'000),
                               repeated("line\n", 2'000'000), "e" + repeated("\u0301", 1'000'000),
                               repeated("a\u202E", 1'000'000)};
  for (const std::string& text : texts) {
    const std::string markup = "<b>" + text + "</b>";
    // Each call walks at most a few hundred characters: well within a
    // millisecond; the whole text would take seconds (the bound keeps room
    // for a loaded machine: 0.102 s was seen under a full test run).
    withinCpuSeconds(0.5, [&] {
      for (int i = 0; i < 100; ++i) {
        // The bound, and the closers of the direction controls left open.
        EXPECT_LE(characters(helper::boundText(text, {300, 6})), 300u + 125);
        EXPECT_LE(characters(helper::boundMarkup(markup, {300, 1, true})), 300u + 125 + 7);
        EXPECT_LE(helper::boundedPrefix(text, 1000), 4000u);
        EXPECT_FALSE(helper::tooltipText(text).empty());
      }
    });
  }
}

// Markup of a flood of tags, a tag that never closes, long references:
// the work stays with the bounds too. Markups of 3 to 16 MB make a walk
// over the whole of each a stall of seconds; within the bounds, the 100 cuts
// of each took up to 22 ms on two cores running six tests (the figures by
// length are bench/helper/shown_text_bench.cc's).
TEST(ShownText, TheCostOfMarkupFollowsTheBounds) {
  const std::string markups[] = {repeated("<b></b>", 1'000'000) + "x", repeated("<b>", 1'000'000) + "x",
                                 "<span a='" + repeated("x", 10'000'000), repeated("&#0000000000065;", 1'000'000),
                                 repeated("<span a='x'", 1'000'000)};
  for (const std::string& markup : markups) {
    withinCpuSeconds(0.5, [&] {
      for (int i = 0; i < 100; ++i) EXPECT_LE(helper::boundMarkup(markup, {300, 1, true}).size(), 4096u + 3000u);
    });
  }
}

}  // namespace
