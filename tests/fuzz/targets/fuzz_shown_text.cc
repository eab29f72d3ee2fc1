// What the screens show of a sender's text, on any bytes: the first byte
// picks the bounds. A bounded text is valid UTF-8 within its bound, shows
// something when the text has anything to see, shows a start of what the
// text shows, and closes every direction control it leaves open before its
// "…"; bounded markup is well formed with its tags in 4 KiB; a page's prefix
// ends at a character of the text, grows with its bound and ends as a cut
// text ends.
#include <unicode/uchar.h>
#include <glib.h>

#include <algorithm>
#include <vector>

#include "fuzz_common.h"
#include "helper/shown_text.h"

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The code points of `text` as the bounds read them: a byte that starts
// no character is U+FFFD, "\r\n" one.
std::vector<gunichar> codePoints(std::string_view text) {
  std::vector<gunichar> out;
  for (std::size_t at = 0; at < text.size();) {
    gunichar c = g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      c = 0xFFFD;
      ++at;
    } else {
      at = static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - text.data());
    }
    if (c == '\r' && at < text.size() && text[at] == '\n') ++at;
    out.push_back(c);
  }
  return out;
}

bool isLineBreak(gunichar c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool visible(gunichar c) {
  if (isLineBreak(c) || g_unichar_isspace(c)) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return false;
  const GUnicodeType type = g_unichar_type(c);
  return type != G_UNICODE_CONTROL && type != G_UNICODE_FORMAT && type != G_UNICODE_SURROGATE;
}

// The characters to see, in order.
std::vector<gunichar> seen(std::string_view text) {
  std::vector<gunichar> out;
  for (gunichar c : codePoints(text)) {
    if (visible(c)) out.push_back(c);
  }
  return out;
}

bool valid(std::string_view text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

bool endsWithEllipsis(std::string_view text) {
  return text.size() >= kEllipsis.size() && text.substr(text.size() - kEllipsis.size()) == kEllipsis;
}

// Whether every embedding, override and isolate of `text` is closed at its
// end (a paragraph's end closes them too), nested at most 125 deep (as
// deep as the layout applies them).
bool directionsClosed(std::string_view text) {
  std::vector<bool> open;  // true: an isolate
  for (gunichar c : codePoints(text)) {
    if (c == '\n' || c == '\r' || c == 0x2029) {
      open.clear();
    } else if (c == 0x202A || c == 0x202B || c == 0x202D || c == 0x202E || (c >= 0x2066 && c <= 0x2068)) {
      open.push_back(c >= 0x2066);
      if (open.size() > 125) return false;
    } else if (c == 0x202C) {
      if (open.empty() || open.back()) return false;  // a closer that closes nothing is not written
      open.pop_back();
    } else if (c == 0x2069) {
      // One that closes no isolate is a character, kept.
      if (std::find(open.begin(), open.end(), true) == open.end()) continue;
      while (!open.back()) open.pop_back();
      open.pop_back();
    }
  }
  return open.empty();
}

// Whether a text `shown` of `text` shows a start of what the text shows.
bool showsAStart(const std::string& text, std::string_view shown) {
  if (endsWithEllipsis(shown)) shown.remove_suffix(kEllipsis.size());
  const std::vector<gunichar> all = seen(text);
  const std::vector<gunichar> part = seen(shown);
  return part.size() <= all.size() && std::equal(part.begin(), part.end(), all.begin());
}

bool wellFormedMarkup(const std::string& markup) {
  const GMarkupParser parser{};
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, GMarkupParseFlags(0), nullptr, nullptr);
  const std::string wrapped = "<markup>" + markup + "</markup>";
  const bool ok = g_markup_parse_context_parse(context, wrapped.data(), static_cast<gssize>(wrapped.size()), nullptr) &&
                  g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  return ok;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chars = 1 + data[0] % 64;
  const std::size_t lines = 1 + (data[0] >> 6);
  const std::string text = fuzzText(data + 1, size - 1);
  const bool anythingToSee = !seen(text).empty();
  // The bound, and the direction controls open where the text to see
  // starts, two direction marks and the closers.
  const std::size_t most = chars + 125 + 2 + 125;

  for (const bool oneLine : {false, true}) {
    const std::string shown = helper::boundText(text, {chars, lines, oneLine});
    check(valid(shown));
    check(codePoints(shown).size() <= most);
    check(directionsClosed(shown) && directionsClosed(shown.substr(0, shown.size() - (endsWithEllipsis(shown) ? 3 : 0))));
    check(showsAStart(text, shown));
    // Never to nothing to see (or "…" alone) while there is room for a
    // character.
    if (chars >= 2 && anythingToSee) {
      const std::vector<gunichar> shownSeen = seen(shown);
      check(!shownSeen.empty() && (shownSeen.front() != 0x2026 || seen(text).front() == 0x2026));
    }
  }

  const std::string line = helper::shortenLabelText(text, chars);
  check(valid(line));
  check(line.find('\n') == std::string::npos);
  check(codePoints(line).size() <= most);

  const std::string markup = helper::boundMarkup(text, {chars, lines, false});
  check(valid(markup));
  check(wellFormedMarkup(markup));
  // Tags and their closers, and a character written at most as "&#x10FFFF;".
  check(markup.size() <= 4096 + 10 * most + kEllipsis.size());

  const std::string tooltip = helper::tooltipText(text);
  check(valid(tooltip));
  if (anythingToSee) check(!seen(tooltip).empty());

  const std::size_t page = helper::boundedPrefix(text, chars);
  // The next page ("Show more") never shows less.
  const std::size_t nextPage = helper::boundedPrefix(text, 2 * chars, chars);
  check(page <= text.size() && page <= nextPage);
  check(page > 0 || text.empty());
  check(valid(text.substr(0, page)) || !valid(text));
  if (anythingToSee) check(!seen(text.substr(0, page)).empty());
  if (page < text.size()) {
    const std::string ended = helper::endCut(std::string_view(text).substr(0, page));
    check(valid(ended) && endsWithEllipsis(ended));
    check(directionsClosed(ended.substr(0, ended.size() - kEllipsis.size())));
  }
  (void)helper::holdsLongWord(text, chars);
  return 0;
}
