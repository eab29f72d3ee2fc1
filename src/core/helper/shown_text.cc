#include "helper/shown_text.h"

#include <glib.h>

#include <algorithm>
#include <vector>

namespace helper {
namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kBreak = "\u200B";
constexpr gunichar kReplacement = 0xFFFD;
constexpr std::string_view kReplacementText = "\uFFFD";
constexpr std::size_t kTooltipWord = 30;

bool isRegionalIndicator(gunichar c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Parts of the character before: marks, joiners, variation selectors, skin
// tones, the tags of a flag.
bool extendsCharacter(gunichar c) {
  return g_unichar_ismark(c) || c == 0x200C || c == 0x200D || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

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

// Reads a text one character (code point) at a time and says where a whole
// character starts. In markup, tags are passed over and an entity is one
// character.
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

  // The next character: its bytes (\r\n together), the character, and
  // whether a whole character starts with it.
  struct Char {
    std::string_view bytes;
    gunichar c = 0;
    bool starts = true;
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
      out.c = '&';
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
    out.starts = !(extendsCharacter(out.c) || afterJoiner_ || (isRegionalIndicator(out.c) && indicators_ % 2 == 1));
    afterJoiner_ = out.c == 0x200D;
    indicators_ = isRegionalIndicator(out.c) ? indicators_ + 1 : 0;
    return out;
  }

 private:
  std::string_view text_;
  bool markup_;
  std::size_t at_ = 0;
  bool afterJoiner_ = false;
  int indicators_ = 0;
};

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

// Writes a character as read, a byte that starts none as U+FFFD.
void append(std::string& out, const Reader::Char& c) {
  if (c.invalid) {
    out += kReplacementText;
  } else {
    out += c.bytes;
  }
}

std::string bound(std::string_view text, const TextBounds& bounds, bool markup) {
  const std::size_t chars = std::max<std::size_t>(bounds.chars, 1);
  const std::size_t lines = std::max<std::size_t>(bounds.lines, 1);
  std::string out;
  std::size_t count = 0, line = 1;
  // Where a cut may go: the last start of a whole character with room for
  // the "…" after what comes before it.
  std::size_t cut = 0;
  auto cutHere = [&] {
    out.resize(cut);
    out += kEllipsis;
    if (markup) out += closingTags(out);
    return out;
  };
  Reader reader(text, markup);
  while (!reader.done()) {
    if (reader.atTag()) {
      out += reader.takeTag();
      continue;
    }
    const Reader::Char next = reader.take();
    if (next.starts && count < chars) cut = out.size();
    if (++count > chars) return cutHere();
    if (isLineBreak(next.c)) {
      if (bounds.oneLine) {
        out += ' ';
        continue;
      }
      if (++line > lines) return cutHere();
    }
    append(out, next);
  }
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
  Reader reader(shown, false);
  while (!reader.done()) {
    const Reader::Char next = reader.take();
    if (next.starts && word >= kTooltipWord) {
      out += kBreak;
      word = 0;
    }
    append(out, next);
    word = breaksAfter(next.c) ? 0 : word + 1;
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

std::size_t boundedPrefix(std::string_view text, std::size_t maxChars) {
  Reader reader(text, false);
  std::size_t count = 0, cut = 0;
  while (!reader.done()) {
    const std::size_t at = reader.at();
    const Reader::Char next = reader.take();
    if (next.starts) cut = at;
    if (++count > maxChars) return cut;
  }
  return text.size();
}

}  // namespace helper
