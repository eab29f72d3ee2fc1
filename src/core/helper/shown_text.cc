#include "helper/shown_text.h"

#include <glib.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace helper {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kBreak = "\u200B";
constexpr gunichar kReplacement = 0xFFFD;
constexpr std::size_t kTooltipWord = 30;
// A tag or an entity longer than these is none the screens write: its
// "<" or "&" shows as a character.
constexpr std::size_t kLongestTag = 512;
constexpr std::size_t kLongestEntity = 32;

bool isLineBreak(gunichar c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Whether `c` shows anything: not white space, a line break, an invisible
// control or a character that is drawn as nothing (Unicode's default
// ignorables: variation selectors, fillers, the grapheme joiner).
bool visible(gunichar c) {
  if (isLineBreak(c) || g_unichar_isspace(c)) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
  const GUnicodeType type = g_unichar_type(c);
  return type != G_UNICODE_CONTROL && type != G_UNICODE_FORMAT && type != G_UNICODE_SURROGATE;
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

// The explicit direction controls: an embedding or override (LRE, RLE,
// LRO, RLO) and an isolate (LRI, RLI, FSI) hold until their closer (PDF,
// PDI) or the end of the paragraph. Left open at a cut, they would turn
// the "…" and whatever text is joined after it.
enum class Direction { none, embedding, isolate, closeEmbedding, closeIsolate };

Direction directionOf(gunichar c) {
  switch (c) {
    case 0x202A:
    case 0x202B:
    case 0x202D:
    case 0x202E:
      return Direction::embedding;
    case 0x2066:
    case 0x2067:
    case 0x2068:
      return Direction::isolate;
    case 0x202C:
      return Direction::closeEmbedding;
    case 0x2069:
      return Direction::closeIsolate;
    default:
      return Direction::none;
  }
}

// The line breaks that end a paragraph as the layout splits them, and with
// it every direction control open.
bool endsParagraph(gunichar c) { return c == '\n' || c == '\r' || c == 0x2029; }

// The marks that give a direction and nothing else (LRM, RLM, ALM).
bool isDirectionMark(gunichar c) { return c == 0x200E || c == 0x200F || c == 0x061C; }

// The direction a character sets a paragraph to, as the layout finds it
// (the first letter, mark, embedding or override; isolates do not count):
// +1 left to right, -1 right to left, 0 none.
int paragraphDirectionOf(gunichar c) {
  switch (c) {
    case 0x200E:
    case 0x202A:
    case 0x202D:
      return 1;
    case 0x200F:
    case 0x061C:
    case 0x202B:
    case 0x202E:
      return -1;
    default:
      return 0;
  }
}

// The direction controls open in a text written character by character.
// Only controls that take effect are written: one nested deeper than
// kDepth (with the one that would close it), or an embedding's closer
// with nothing to close, is left out (an isolate's closer with nothing to
// close is a character the layout keeps). The layout applies embeddings
// up to level 125 and a control raises the level by one or two, so a
// control it applies is never left out here, and one left out here it
// ignores as well: what is written reads in the order the whole text
// reads, however deep a sender nested, and `closers()` closes it exactly.
class Directions {
 public:
  static constexpr std::size_t kDepth = 125;

  // Whether `c`, next in the text, is written (`written`: how, kept for
  // `openers()`).
  bool write(gunichar c, std::string_view written = {}) {
    if (endsParagraph(c)) {
      open_.clear();
      overflowIsolates_ = 0;
      overflowEmbeddings_ = 0;
      return true;
    }
    const bool full = open_.size() >= kDepth || overflowIsolates_ > 0 || overflowEmbeddings_ > 0;
    switch (directionOf(c)) {
      case Direction::none:
        return true;
      case Direction::embedding:
      case Direction::isolate: {
        const bool isolate = directionOf(c) == Direction::isolate;
        if (!full) {
          open_.push_back({isolate, c == 0x2068, paragraphDirectionOf(c), ++pushes_, std::string(written)});
          return true;
        }
        if (isolate) {
          ++overflowIsolates_;
        } else if (overflowIsolates_ == 0) {
          ++overflowEmbeddings_;
        }
        return false;
      }
      case Direction::closeEmbedding:
        if (overflowIsolates_ > 0) return false;
        if (overflowEmbeddings_ > 0) {
          --overflowEmbeddings_;
          return false;
        }
        if (open_.empty() || open_.back().isolate) return false;
        open_.pop_back();
        return true;
      case Direction::closeIsolate:
        if (overflowIsolates_ > 0) {
          --overflowIsolates_;
          return false;
        }
        // A closer of no isolate closes nothing but is a character all the
        // same: the layout reads the text around it by it.
        if (std::none_of(open_.begin(), open_.end(), [](const Open& o) { return o.isolate; })) return true;
        overflowEmbeddings_ = 0;
        while (!open_.back().isolate) open_.pop_back();
        open_.pop_back();
        return true;
    }
    return true;
  }

  // The controls open, outermost first, as they were written: all that is
  // left of controls opened and closed again with nothing between.
  std::string openers() const {
    std::string out;
    for (const Open& o : open_) out += o.written;
    return out;
  }
  // A direction mark before the text to see: the first inside a
  // first-strong isolate (FSI) sets the isolate's direction, and is
  // written with it.
  void mark(std::string_view written) {
    if (overflowIsolates_ > 0) return;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (!it->isolate) continue;
      if (it->unresolved) {
        it->written += written;
        it->unresolved = false;
      }
      return;
    }
  }

  // Which controls are open: the same whenever the same are, whatever was
  // opened and closed between.
  std::size_t openNow() const { return open_.empty() ? 0 : open_.back().id; }

  // The direction the first embedding or override open sets a paragraph
  // to (0: none open).
  int paragraphDirection() const {
    for (const Open& o : open_) {
      if (o.direction != 0) return o.direction;
    }
    return 0;
  }

  // Closes what is open, innermost first.
  std::string closers() const {
    std::string out;
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) out += it->isolate ? "\u2069" : "\u202C";
    return out;
  }

 private:
  struct Open {
    bool isolate = false;
    // A first-strong isolate whose direction no mark set yet.
    bool unresolved = false;
    int direction = 0;
    std::size_t id = 0;
    std::string written;
  };
  std::vector<Open> open_;
  std::size_t pushes_ = 0;
  std::size_t overflowIsolates_ = 0;
  std::size_t overflowEmbeddings_ = 0;
};

// An entity of markup at the start of `text` ("&amp;", "&#x2026;"): the
// character it stands for and its length; none when it is not one a
// markup parser takes (a code point of no character, or too long).
struct Entity {
  gunichar c = 0;
  std::size_t size = 0;
};
std::optional<Entity> readEntity(std::string_view text) {
  const std::size_t end = text.substr(0, kLongestEntity).find(';');
  if (text.size() < 3 || text[0] != '&' || end == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(1, end - 1);
  static constexpr std::array<std::pair<std::string_view, gunichar>, 5> kNamed{
      {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}}};
  for (const auto& [named, c] : kNamed) {
    if (name == named) return Entity{c, end + 1};
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  gunichar value = 0;
  for (char d : digits) {
    const int v = hex ? g_ascii_xdigit_value(d) : g_ascii_digit_value(d);
    if (v < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<gunichar>(v);
    if (value > 0x10FFFF) return std::nullopt;
  }
  // The characters a markup parser takes by reference.
  const bool character = (value >= 1 && value <= 0xD7FF) || (value >= 0xE000 && value <= 0xFFFD) || value >= 0x10000;
  if (!character) return std::nullopt;
  return Entity{value, end + 1};
}

// The elements of Pango's markup.
bool isMarkupElement(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kElements{"b",   "big", "i",  "s", "sub",   "sup",
                                                              "small", "tt", "u", "span", "markup"};
  return std::find(kElements.begin(), kElements.end(), name) != kElements.end();
}

bool isNameChar(char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A tag of markup, well formed: an element of Pango's markup, attributes
// of a name and a quoted value of UTF-8 with entities a markup parser takes.
struct Tag {
  enum Kind { open, close, empty } kind = open;
  std::string_view bytes;
  std::string_view name;
};

// The tag at the start of `text` (its "<"), none when it is not a well
// formed one: its "<" is then a character. Reads at most kLongestTag bytes
// and stops at the next "<".
std::optional<Tag> readTag(std::string_view text) {
  text = text.substr(0, kLongestTag);
  Tag tag;
  std::size_t at = 1;
  if (at < text.size() && text[at] == '/') {
    tag.kind = Tag::close;
    ++at;
  }
  const std::size_t nameStart = at;
  while (at < text.size() && g_ascii_isalpha(text[at])) ++at;
  tag.name = text.substr(nameStart, at - nameStart);
  if (!isMarkupElement(tag.name)) return std::nullopt;
  auto skipBlanks = [&] {
    const std::size_t before = at;
    while (at < text.size() && isBlank(text[at])) ++at;
    return at > before;
  };
  while (true) {
    const bool blank = skipBlanks();
    if (at >= text.size()) return std::nullopt;
    if (text[at] == '>') {
      tag.bytes = text.substr(0, at + 1);
      return tag;
    }
    if (tag.kind == Tag::close) return std::nullopt;
    if (text[at] == '/') {
      if (at + 1 >= text.size() || text[at + 1] != '>') return std::nullopt;
      tag.kind = Tag::empty;
      tag.bytes = text.substr(0, at + 2);
      return tag;
    }
    // An attribute: name="value" or name='value'.
    if (!blank || !g_ascii_isalpha(text[at])) return std::nullopt;
    while (at < text.size() && isNameChar(text[at])) ++at;
    skipBlanks();
    if (at >= text.size() || text[at] != '=') return std::nullopt;
    ++at;
    skipBlanks();
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    const char quote = text[at++];
    const std::size_t valueStart = at;
    while (at < text.size() && text[at] != quote) {
      if (text[at] == '<') return std::nullopt;
      if (text[at] == '&') {
        const auto entity = readEntity(text.substr(at));
        if (!entity) return std::nullopt;
        at += entity->size;
      } else {
        ++at;
      }
    }
    if (at >= text.size()) return std::nullopt;
    const std::string_view value = text.substr(valueStart, at - valueStart);
    if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return std::nullopt;
    ++at;
  }
}

// Reads a text one character (code point) at a time. In markup, a well
// formed tag is passed over and an entity is one character; a "<" or "&"
// that starts neither is the character itself.
class Reader {
 public:
  Reader(std::string_view text, bool markup) : text_(text), markup_(markup) {}

  bool done() const { return at_ >= text_.size(); }
  std::size_t at() const { return at_; }

  // The well formed tag at the reading position, read.
  std::optional<Tag> takeTag() {
    if (!markup_ || text_[at_] != '<') return std::nullopt;
    auto tag = readTag(text_.substr(at_));
    if (tag) at_ += tag->bytes.size();
    return tag;
  }

  // The next character: its bytes (\r\n together), the character and how
  // it is written.
  struct Char {
    std::string_view bytes;
    gunichar c = 0;
    // How it is written: its bytes, or (a byte that starts no character,
    // a character markup escapes) this.
    std::string_view written;
  };
  Char take() {
    Char out;
    const std::size_t begin = at_;
    const std::size_t left = text_.size() - at_;
    if (markup_ && (text_[at_] == '&' || text_[at_] == '<')) {
      const auto entity = text_[at_] == '&' ? readEntity(text_.substr(at_)) : std::nullopt;
      if (entity) {
        at_ += entity->size;
        out.c = entity->c;
        // Written again in one form: a reference the parser takes.
        const int size = std::snprintf(entityBuffer_.data(), entityBuffer_.size(), "&#x%X;", out.c);
        out.written = std::string_view(entityBuffer_.data(), static_cast<std::size_t>(size));
        if (text_[begin + 1] != '#') out.written = text_.substr(begin, entity->size);
      } else {
        out.c = static_cast<gunichar>(text_[at_]);
        out.written = out.c == '&' ? "&amp;" : "&lt;";
        ++at_;
      }
      out.bytes = text_.substr(begin, at_ - begin);
      return out;
    }
    out.c = g_utf8_get_char_validated(text_.data() + at_, static_cast<gssize>(left));
    if (out.c == static_cast<gunichar>(-1) || out.c == static_cast<gunichar>(-2)) {
      out.c = kReplacement;
      out.written = "\uFFFD";
      ++at_;
    } else {
      at_ += static_cast<std::size_t>(g_utf8_next_char(text_.data() + at_) - (text_.data() + at_));
    }
    if (out.c == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
    out.bytes = text_.substr(begin, at_ - begin);
    if (out.written.empty()) out.written = out.bytes;
    return out;
  }

 private:
  std::string_view text_;
  bool markup_;
  std::size_t at_ = 0;
  std::array<char, 16> entityBuffer_{};
};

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
    if (shownAs == '\r' && read.bytes == "\r\n") {
      shown += read.bytes;
    } else {
      char buffer[6];
      shown.append(buffer, static_cast<std::size_t>(g_unichar_to_utf8(shownAs, buffer)));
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

// The tags a bounded text writes: with the closing tags of those left
// open, at most kBytes, whatever number of tags came (a flood of empty
// ones too: every tag read counts). A closing tag that closes no open one
// is left out, so what is written nests.
class Tags {
 public:
  static constexpr std::size_t kBytes = 4096;

  // Whether `tag` is within the bytes; `write` is whether it is written.
  bool take(const Tag& tag, bool& write) {
    read_ += tag.bytes.size();
    write = true;
    if (tag.kind == Tag::close) {
      if (open_.empty() || open_.back() != tag.name) {
        write = false;
      } else {
        closers_ -= closer(tag.name);
        open_.pop_back();
      }
    } else if (tag.kind == Tag::open) {
      open_.push_back(tag.name);
      closers_ += closer(tag.name);
    }
    return read_ + closers_ <= kBytes;
  }

 private:
  static std::size_t closer(std::string_view name) { return name.size() + 3; }

  std::vector<std::string_view> open_;
  std::size_t read_ = 0;
  std::size_t closers_ = 0;
};

// What closes a text as `bound` writes it: the direction controls it
// leaves open (written before a "…") and the tags (after it).
struct Closers {
  std::string directions;
  std::string tags;
};
Closers closersOf(std::string_view written, bool markup) {
  Directions directions;
  std::vector<std::string_view> open;
  Reader reader(written, markup);
  while (!reader.done()) {
    if (const auto tag = reader.takeTag()) {
      if (tag->kind == Tag::open) open.push_back(tag->name);
      if (tag->kind == Tag::close && !open.empty()) open.pop_back();
      continue;
    }
    directions.write(reader.take().c);
  }
  Closers out{directions.closers(), {}};
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    out.tags += "</";
    out.tags += *it;
    out.tags += '>';
  }
  return out;
}

// The one bounded text: the characters that fit, cut as `keptCodePoints`
// cuts, the tags (of markup) well formed and bounded, the direction
// controls open closed, "…" where cut. A start with nothing to see (blank
// lines, spaces, invisible controls) is left out, the direction it sets
// kept: a text with anything to see never shows nothing.
std::string bound(std::string_view text, const TextBounds& bounds, bool markup) {
  const std::size_t chars = std::max<std::size_t>(bounds.chars, 1);
  const std::size_t lines = std::max<std::size_t>(bounds.lines, 1);
  // Room for the text before the "…".
  const std::size_t room = chars - 1;
  const std::size_t toRead = lookAhead(room, chars);
  std::string out;
  ReadPart part;
  Tags tags;
  Directions directions;
  // Before the first visible character: what sets the paragraph's
  // direction (the first mark, embedding or override, written as a mark
  // when it is not open then) and the last mark, where the same controls
  // were open as at that character (next to the text, it sets how the
  // text's first neutral characters read); written with that character
  // together with the controls open then. A paragraph's end drops them.
  int paragraph = 0;
  std::string lastMark;
  std::size_t lastMarkIn = 0;
  bool seen = false;
  std::size_t line = 1;
  // The text goes on past what is shown: it ends in "…".
  bool cut = false;
  Reader reader(text, markup);
  while (!reader.done() && part.count() < toRead) {
    if (const auto tag = reader.takeTag()) {
      bool write = false;
      if (!tags.take(*tag, write)) {
        if (!cut) part.whole = true;
        cut = true;
        break;
      }
      if (write && !cut) out += tag->bytes;
      continue;
    }
    const Reader::Char next = reader.take();
    if (!seen) {
      if (endsParagraph(next.c)) {
        directions = Directions{};
        paragraph = 0;
        lastMark.clear();
      } else if (directionOf(next.c) != Direction::none) {
        directions.write(next.c, next.written);
      } else if (isDirectionMark(next.c)) {
        directions.mark(next.written);
        lastMark = next.written;
        lastMarkIn = directions.openNow();
      }
      if (paragraph == 0) paragraph = paragraphDirectionOf(next.c);
      if (!visible(next.c)) continue;
      seen = true;
      if (lastMarkIn != directions.openNow()) lastMark.clear();
      // The first strong character written: the first embedding or
      // override open, else the last mark.
      int written = directions.paragraphDirection();
      if (written == 0 && !lastMark.empty()) written = paragraphDirectionOf(g_utf8_get_char(lastMark.c_str()));
      if (paragraph != written && paragraph != 0) out += paragraph > 0 ? "\u200E" : "\u200F";
      out += directions.openers();
      out += lastMark;
    }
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
    // A direction control that changes nothing is read (it counts) but
    // not written.
    const std::size_t at = out.size();
    if (!cut && directions.write(shownAs, next.written)) {
      if (shownAs == next.c) {
        out += next.written;
      } else {
        out += ' ';
      }
    }
    part.add(at, shownAs, next);
  }
  if (reader.done()) part.whole = true;
  if (cut) {
    const std::size_t kept = keptCodePoints(part, room, chars);
    out.resize(kept < part.count() ? part.outAt[kept] : out.size());
  }
  const Closers closers = closersOf(out, markup);
  out += closers.directions;
  if (cut) out += kEllipsis;
  out += closers.tags;
  return out;
}

}  // namespace

std::string boundText(std::string_view text, const TextBounds& bounds) { return bound(text, bounds, false); }

std::string boundMarkup(std::string_view markup, const TextBounds& bounds) { return bound(markup, bounds, true); }

std::string closedDirections(std::string_view text) {
  // Every control counts, however deep: what the layout ignores of them
  // it ignores of their closers too.
  std::vector<bool> open;  // true: an isolate
  for (Reader reader(text, false); !reader.done();) {
    const gunichar c = reader.take().c;
    if (endsParagraph(c)) {
      open.clear();
      continue;
    }
    switch (directionOf(c)) {
      case Direction::none:
        break;
      case Direction::embedding:
      case Direction::isolate:
        open.push_back(directionOf(c) == Direction::isolate);
        break;
      case Direction::closeEmbedding:
        if (!open.empty() && !open.back()) open.pop_back();
        break;
      case Direction::closeIsolate:
        if (std::find(open.begin(), open.end(), true) == open.end()) break;
        while (!open.back()) open.pop_back();
        open.pop_back();
        break;
    }
  }
  std::string out(text);
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += *it ? "\u2069" : "\u202C";
  return out;
}

std::string insertedText(std::string_view text) {
  bool directed = false;
  for (Reader reader(text, false); !reader.done() && !directed;) {
    const gunichar c = reader.take().c;
    directed = directionOf(c) != Direction::none || isDirectionMark(c);
  }
  if (!directed) return std::string(text);
  return "\u200E\u2068" + closedDirections(text) + "\u2069";
}

std::string endCut(std::string_view start) { return bound(start, {}, false) + std::string(kEllipsis); }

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
  // A start with nothing to see does not count: a page shows something.
  std::size_t start = text.size();
  for (Reader lead(text, false); !lead.done();) {
    const std::size_t at = lead.at();
    if (visible(lead.take().c)) {
      start = at;
      break;
    }
  }
  ReadPart part;
  Reader reader(text.substr(start), false);
  const std::size_t toRead = lookAhead(maxChars, bound);
  while (!reader.done() && part.count() < toRead) {
    const std::size_t at = start + reader.at();
    const Reader::Char next = reader.take();
    part.add(at, next.c, next);
  }
  part.whole = reader.done();
  if (part.whole && part.count() <= maxChars) return text.size();
  const std::size_t kept = keptCodePoints(part, maxChars, bound);
  return kept < part.count() ? part.outAt[kept] : text.size();
}

}  // namespace helper
