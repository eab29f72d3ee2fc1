// What one bounded cut of a sender's text costs the main thread, as the
// screens make it at every layout: a label's 300 characters, a bubble's page
// of 1,000 ("Show more"), a tooltip, a notice's body; of texts whose cut
// falls inside one long character (a letter with 10,000 or 1,000,000
// combining marks, 5,000 emoji joined into one) and of ordinary ones. The
// cost must follow the bound, never the text's length.
//
//   build/bin/shown_text_bench [--benchmark_filter=<part>]
//
// Measured on the shared 8-core machine (-O2), before the cut by grapheme
// clusters (every code point counted, its own rules of marks and joiners) /
// after (ICU's character iterator on the part read):
//   label 300, 10,000-letter word              3.0 us  /  7.6 us
//   label 300, letter + 10,000 marks           3.2 us  / 13 us
//   label 300, letter + 1,000,000 marks        3.2 us  / 13 us
//   label 300, 5,000 joined emoji              6.1 us  / 21 us
//   bubble page 1,000, letter + 10,000 marks   3.4 us  / 35 us
//   tooltip, letter + 10,000 marks             9.6 us  / 34 us
//   notice body, 512 KB of words               4.0 us  / 12 us
//   bubble page 10, letter + 1,000,000 marks      -     / 0.6 ms (measured
//     beside a parallel build, where the rows above took 3-5 times as long)
// (before, the cut of the one long character left nothing but "…")
// With the start with nothing to see passed over, direction controls
// closed and markup read as well-formed tags only (a second pass over what
// is kept), measured beside parallel builds, old / new alternated twice:
// label 300 rows 8-15 / 18-19 us (word), 19-34 / 34-38 us (marks), bubble
// page 53-92 / 65-105 us, notice body 10-14 / 14-24 us: within the noise of
// the loaded machine up to about 1.5 times, still tens of microseconds.
// A sender's markup cut at a label's bound, processor time at one and ten
// times the length (beside parallel builds): 100,000 / 1,000,000 empty tags
// 62 / 63 us, open tags 40 / 39 us, a value never closed of 1 / 10 MB 28 /
// 31 us, references 161 / 134 us, tags never closed 17 / 16 us. The suite's
// ShownText test makes 100 such cuts of each in 14 ms; it bounds only a
// stall (0.5 s), on markups of 3 to 16 MB.
#include <benchmark/benchmark.h>

#include <string>

#include "helper/shown_text.h"

namespace {

std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

const std::string& word10k() {
  static const std::string text = repeated("a", 10000);
  return text;
}
const std::string& marks10k() {
  static const std::string text = "e" + repeated("\u0301", 10000);
  return text;
}
const std::string& marks1m() {
  static const std::string text = "e" + repeated("\u0301", 1'000'000);
  return text;
}
const std::string& joinedEmoji() {
  static const std::string text = repeated("\U0001F468\u200D", 5000);
  return text;
}
const std::string& words512k() {
  static const std::string text = repeated("Grüße aus Köln, καλημέρα από την Αθήνα, hello from Leeds. ", 9000);
  return text;
}

void label(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::shortenLabelText(text));
}
// The first page ("Show more" not pressed) and the tenth.
void bubblePage(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::boundedPrefix(text, 1000, 1000));
}
void bubblePage10(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::boundedPrefix(text, 10000, 1000));
}
void tooltip(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::tooltipText(text));
}
void noticeBody(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(helper::boundText(text, helper::kNoticeBounds));
}
// A sender's markup cut at a label's bound (floods of tags, a tag never
// closed, long references), at two lengths: the cost stays with the bound.
void markup(benchmark::State& state, const std::string& unit, const std::string& start) {
  const std::string text = start + repeated(unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(helper::boundMarkup(text, {300, 1, true}));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

BENCHMARK_CAPTURE(label, word10k, word10k());
BENCHMARK_CAPTURE(label, marks10k, marks10k());
BENCHMARK_CAPTURE(label, marks1m, marks1m());
BENCHMARK_CAPTURE(label, joinedEmoji, joinedEmoji());
BENCHMARK_CAPTURE(bubblePage, marks10k, marks10k());
BENCHMARK_CAPTURE(bubblePage10, marks1m, marks1m());
BENCHMARK_CAPTURE(tooltip, marks10k, marks10k());
BENCHMARK_CAPTURE(noticeBody, words512k, words512k());
BENCHMARK_CAPTURE(markup, emptyTags, std::string("<b></b>"), std::string())->Arg(100'000)->Arg(1'000'000);
BENCHMARK_CAPTURE(markup, openTags, std::string("<b>"), std::string())->Arg(100'000)->Arg(1'000'000);
BENCHMARK_CAPTURE(markup, unclosedValue, std::string("x"), std::string("<span a='"))->Arg(1'000'000)->Arg(10'000'000);
BENCHMARK_CAPTURE(markup, references, std::string("&#0000000000065;"), std::string())->Arg(100'000)->Arg(1'000'000);
BENCHMARK_CAPTURE(markup, unclosedTags, std::string("<span a='x'"), std::string())->Arg(100'000)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
