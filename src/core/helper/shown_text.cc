#include "helper/shown_text.h"

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace helper {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kBreak = "\u200B";
constexpr gunichar kReplacement = 0xFFFD;
constexpr std::string_view kReplacementText = "\uFFFD";
constexpr std::size_t kTooltipWord = 30;

bool isLineBreak(gunichar c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Whether a line may break after `c`, as the line-breaking rules allow
// (near enough to tell a word from a stretch that has no place to break).
bool breaksAfter(gunichar c) {
  if (g_unichar_isspace(c)) return true;
  switch (g_unichar_break_type(c)) {
    case G_UNICODE_BREAK_MANDATORY:
    case G_UNICODE_BREAK_CARRIAGE_RETURN:
    case G_UNICODE_BREAK_LINE_FEED:
    case G_UNICODE_BREAK_NEXT_LINE:
    case G_UNICODE_BREAK_SPACE:
    case G_UNICODE_BREAK_ZERO_WIDTH_SPACE:
    case G_UNICODE_BREAK_AFTER:
    case G_UNICODE_BREAK_BEFORE:
    case G_UNICODE_BREAK_BEFORE_AND_AFTER:
    case G_UNICODE_BREAK_HYPHEN:
    case G_UNICODE_BREAK_IDEOGRAPHIC:
    case G_UNICODE_BREAK_CONDITIONAL_JAPANESE_STARTER:
    case G_UNICODE_BREAK_HANGUL_L_JAMO:
    case G_UNICODE_BREAK_HANGUL_V_JAMO:
    case G_UNICODE_BREAK_HANGUL_T_JAMO:
    case G_UNICODE_BREAK_HANGUL_LV_SYLLABLE:
    case G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE:
      return true;
    default:
      return false;
  }
}

// The character an entity stands for ("&#x301;", "&#769;"); '&' for a
// named one (the named entities of markup are all letters or signs).
gunichar entityChar(std::string_view entity) {
  if (entity.size() < 4 || entity[1] != '#' || entity.back() != ';') return '&';
  const bool hex = entity[2] == 'x' || entity[2] == 'X';
  const std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
  if (digits.empty()) return '&';
  gunichar value = 0;
  for (char d : digits) {
    const int v = hex ? g_ascii_xdigit_value(d) : g_ascii_digit_value(d);
    if (v < 0) return '&';
    value = value * (hex ? 16 : 10) + static_cast<gunichar>(v);
  }
  return g_unichar_validate(value) && value != 0 ? value : '&';
}

// Reads a text one character (code point) at a time. In markup, tags are
// passed over and an entity is one character.
class Reader {
 public:
  Reader(std::string_view text, bool markup) : text_(text), markup_(markup) {}

  bool done() const { return at_ >= text_.size(); }
  std::size_t at() const { return at_; }

  // A tag at the reading position: its bytes, and the position after it.
  bool atTag() const { return markup_ && text_[at_] == '<'; }
  std::string_view takeTag() {
    std::size_t end = at_ + 1;
    char quote = 0;
    for (; end < text_.size(); ++end) {
      const char c = text_[end];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        ++end;
        break;
      }
    }
    end = std::min(end, text_.size());
    std::string_view tag = text_.substr(at_, end - at_);
    at_ = end;
    return tag;
  }

  // The next character: its bytes (\r\n together) and the character.
  struct Char {
    std::string_view bytes;
    gunichar c = 0;
    bool invalid = false;  // a byte that starts no character: shown as U+FFFD
  };
  Char take() {
    Char out;
    const std::size_t begin = at_;
    const std::size_t left = text_.size() - at_;
    if (markup_ && text_[at_] == '&') {
      // An entity is short: "&amp;", "&#x2026;".
      const std::size_t end = text_.substr(at_, std::min<std::size_t>(left, 12)).find(';');
      at_ += end == std::string_view::npos ? 1 : end + 1;
      out.c = entityChar(text_.substr(begin, at_ - begin));
    } else {
      out.c = g_utf8_get_char_validated(text_.data() + at_, static_cast<gssize>(left));
      if (out.c == static_cast<gunichar>(-1) || out.c == static_cast<gunichar>(-2)) {
        out.c = kReplacement;
        out.invalid = true;
        ++at_;
      } else {
        at_ += static_cast<std::size_t>(g_utf8_next_char(text_.data() + at_) - (text_.data() + at_));
      }
      if (out.c == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
    }
    out.bytes = text_.substr(begin, at_ - begin);
    return out;
  }

 private:
  std::string_view text_;
  bool markup_;
  std::size_t at_ = 0;
};

// Writes a character as read, a byte that starts none as U+FFFD.
void append(std::string& out, const Reader::Char& c) {
  if (c.invalid) {
    out += kReplacementText;
  } else {
    out += c.bytes;
  }
}

// The characters as a reader sees them (grapheme clusters: a letter with
// its marks, an emoji with its joiners and modifiers, a flag's pair), found
// with ICU on UTF-8. One iterator per thread: making one loads its rules.
class Graphemes {
 public:
  // Over `text`, which must outlive the use.
  explicit Graphemes(std::string_view text) : text_(text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    iterator_ = iterator();
    if (iterator_ && U_SUCCESS(status)) {
      iterator_->setText(utext_, status);
      if (U_FAILURE(status)) iterator_ = nullptr;
    } else {
      iterator_ = nullptr;
    }
  }
  ~Graphemes() {
    if (utext_) utext_close(utext_);
  }
  Graphemes(const Graphemes&) = delete;
  Graphemes& operator=(const Graphemes&) = delete;

  // The last boundary at or before byte `at` (0 at least). Without ICU's
  // rules every code point is a character.
  std::size_t atOrBefore(std::size_t at) {
    if (at == 0 || at >= text_.size()) return std::min(at, text_.size());
    if (!iterator_) return at;
    if (iterator_->isBoundary(static_cast<int32_t>(at))) return at;
    const int32_t before = iterator_->preceding(static_cast<int32_t>(at));
    return before == icu::BreakIterator::DONE ? 0 : static_cast<std::size_t>(before);
  }
  // The first boundary after byte `at` (the text's end at most).
  std::size_t after(std::size_t at) {
    if (at >= text_.size()) return text_.size();
    if (!iterator_) return static_cast<std::size_t>(g_utf8_next_char(text_.data() + at) - text_.data());
    const int32_t next = iterator_->following(static_cast<int32_t>(at));
    return next == icu::BreakIterator::DONE ? text_.size() : static_cast<std::size_t>(next);
  }

 private:
  static icu::BreakIterator* iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> made = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      return U_SUCCESS(status) ? std::move(it) : nullptr;
    }();
    return made.get();
  }

  std::string_view text_;
  UText* utext_ = nullptr;
  icu::BreakIterator* iterator_ = nullptr;
};

// What was read of a text, character by character (a code point; \r\n and
// an entity as one): where each starts in the output (or the text) and in
// `shown`, the text as shown (tags left out), on which the characters as
// a reader sees them are found.
struct ReadPart {
  std::string shown;
  std::vector<std::size_t> shownAt;
  std::vector<std::size_t> outAt;
  // Nothing that was not read changes where its characters end: the text
  // ended, or a line break (always a boundary) came.
  bool whole = false;

  std::size_t count() const { return shownAt.size(); }
  void add(std::size_t outPosition, gunichar shownAs, const Reader::Char& read) {
    shownAt.push_back(shown.size());
    outAt.push_back(outPosition);
    if (read.invalid || shownAs != read.c || (!read.bytes.empty() && read.bytes.front() == '&')) {
      char buffer[6];
      shown.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(shownAs, buffer)));
    } else {
      shown += read.bytes;
    }
  }
};

// How much to read to cut at `room` characters: the character at the cut
// may be `bound` long.
std::size_t lookAhead(std::size_t room, std::size_t bound) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return room > kMax - bound - 1 ? kMax : room + bound + 1;
}

// The one cut of every bounded text: how many code points of `part` (more
// than `room`, and `lookAhead(room, bound)` unless `part.whole`) to keep.
// The characters that fit in `room` whole; where the character that does
// not fit is longer than `bound`, or none would be left, its base and as
// many of its marks as fit: a text is never cut to nothing, and a letter
// with thousands of marks still shows.
std::size_t keptCodePoints(const ReadPart& part, std::size_t room, std::size_t bound) {
  if (room == 0 || room >= part.count()) return std::min(room, part.count());
  Graphemes graphemes(part.shown);
  const std::size_t limit = part.shownAt[room];
  const std::size_t start = graphemes.atOrBefore(limit);
  if (start == limit) return room;
  const std::size_t end = graphemes.after(start);
  auto indexOf = [&](std::size_t byte) {
    return static_cast<std::size_t>(std::lower_bound(part.shownAt.begin(), part.shownAt.end(), byte) -
                                    part.shownAt.begin());
  };
  const std::size_t first = indexOf(start);
  const bool runsOn = end >= part.shown.size() && !part.whole;
  if (first == 0 || runsOn || indexOf(end) - first > bound) return room;
  return first;
}

// Closing tags for the tags `markup` leaves open.
std::string closingTags(std::string_view markup) {
  std::vector<std::string> open;
  Reader reader(markup, true);
  while (!reader.done()) {
    if (!reader.atTag()) {
      reader.take();
      continue;
    }
    std::string_view tag = reader.takeTag();
    if (tag.size() >= 2 && tag[1] == '/') {
      if (!open.empty()) open.pop_back();
    } else if (tag.size() >= 2 && tag[tag.size() - 2] != '/' && tag[1] != '!' && tag[1] != '?') {
      std::size_t end = tag.find_first_of(" \t\r\n/>", 1);
      open.emplace_back(tag.substr(1, end - 1));
    }
  }
  std::string out;
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += "</" + *it + ">";
  return out;
}

std::string bound(std::string_view text, const TextBounds& bounds, bool markup) {
  const std::size_t chars = std::max<std::size_t>(bounds.chars, 1);
  const std::size_t lines = std::max<std::size_t>(bounds.lines, 1);
  // Room for the text before the "…".
  const std::size_t room = chars - 1;
  const std::size_t toRead = lookAhead(room, chars);
  std::string out;
  ReadPart part;
  std::size_t line = 1;
  // The text goes on past what is shown: it ends in "…".
  bool cut = false;
  Reader reader(text, markup);
  while (!reader.done() && part.count() < toRead) {
    if (reader.atTag()) {
      const std::string_view tag = reader.takeTag();
      if (!cut) out += tag;
      continue;
    }
    const Reader::Char next = reader.take();
    gunichar shownAs = next.c;
    if (isLineBreak(next.c)) {
      if (bounds.oneLine) {
        shownAs = ' ';
      } else if (cut || ++line > lines) {
        cut = true;
        part.whole = true;
        break;
      }
    }
    if (part.count() == chars) cut = true;
    // Past the bound the text is read on only to see where the character
    // at the cut ends.
    const std::size_t at = out.size();
    if (!cut) {
      if (shownAs == next.c) {
        append(out, next);
      } else {
        out += ' ';
      }
    }
    part.add(at, shownAs, next);
  }
  if (reader.done()) part.whole = true;
  if (!cut) return out;
  const std::size_t kept = keptCodePoints(part, room, chars);
  out.resize(kept < part.count() ? part.outAt[kept] : out.size());
  out += kEllipsis;
  if (markup) out += closingTags(out);
  return out;
}

}  // namespace

std::string boundText(std::string_view text, const TextBounds& bounds) { return bound(text, bounds, false); }

std::string boundMarkup(std::string_view markup, const TextBounds& bounds) { return bound(markup, bounds, true); }

std::string shortenLabelText(std::string_view text, std::size_t maxChars) {
  return boundText(text, {maxChars, 1, true});
}

std::string tooltipText(std::string_view text) {
  const std::string shown = boundText(text, kTooltipBounds);
  std::string out;
  std::size_t word = 0;
  Graphemes graphemes(shown);
  for (std::size_t at = 0; at < shown.size();) {
    const std::size_t end = graphemes.after(at);
    if (word >= kTooltipWord) {
      out += kBreak;
      word = 0;
    }
    out.append(shown, at, end - at);
    const gunichar last = g_utf8_get_char(g_utf8_prev_char(shown.data() + end));
    word = breaksAfter(last) ? 0 : word + 1;
    at = end;
  }
  return out;
}

bool holdsLongWord(std::string_view text, std::size_t chars) {
  Reader reader(text, false);
  std::size_t word = 0;
  while (!reader.done()) {
    const Reader::Char next = reader.take();
    word = breaksAfter(next.c) ? 0 : word + 1;
    if (word > chars) return true;
  }
  return false;
}

std::size_t boundedPrefix(std::string_view text, std::size_t maxChars, std::optional<std::size_t> longCharacter) {
  const std::size_t bound = std::max<std::size_t>(longCharacter.value_or(maxChars), 1);
  ReadPart part;
  Reader reader(text, false);
  const std::size_t toRead = lookAhead(maxChars, bound);
  while (!reader.done() && part.count() < toRead) {
    const std::size_t at = reader.at();
    const Reader::Char next = reader.take();
    part.add(at, next.c, next);
  }
  part.whole = reader.done();
  if (part.whole && part.count() <= maxChars) return text.size();
  const std::size_t kept = keptCodePoints(part, maxChars, bound);
  return kept < part.count() ? part.outAt[kept] : text.size();
}

}  // namespace helper
