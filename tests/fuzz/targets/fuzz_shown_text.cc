// What the screens show of a sender's text, on any bytes: the first byte
// picks the bounds. A cut text is valid UTF-8 within its bound, never only
// "…" while the bound has room, a start of what the text shows; a page's
// prefix ends at a character of the text and grows with its bound.
#include <glib.h>

#include "fuzz_common.h"
#include "helper/shown_text.h"

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Characters as the bounds count them: code points, "\r\n" as one.
std::size_t codePoints(const std::string& text) {
  std::size_t crlf = 0;
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++crlf;
  return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())) - crlf;
}

bool valid(const std::string& text, std::size_t bytes = std::string::npos) {
  return g_utf8_validate(text.data(), static_cast<gssize>(std::min(bytes, text.size())), nullptr);
}

bool startsWithLineBreak(const std::string& text) {
  const gunichar c = g_utf8_get_char(text.c_str());
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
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
  const bool utf8 = valid(text);

  const std::string shown = helper::boundText(text, {chars, lines, false});
  check(valid(shown));
  if (utf8 && shown != text) {
    check(shown.size() >= kEllipsis.size() &&
          shown.compare(shown.size() - kEllipsis.size(), kEllipsis.size(), kEllipsis) == 0);
    check(codePoints(shown) <= chars);
    const std::string kept = shown.substr(0, shown.size() - kEllipsis.size());
    check(text.compare(0, kept.size(), kept) == 0);
    // Never to nothing while there is room for a character.
    if (chars >= 2 && !startsWithLineBreak(text)) check(!kept.empty());
  }

  const std::string line = helper::shortenLabelText(text, chars);
  check(valid(line));
  check(line.find('\n') == std::string::npos);
  if (utf8) check(codePoints(line) <= std::max(chars, codePoints(text)));

  const std::string markup = helper::boundMarkup(text, {chars, lines, true});
  if (utf8) check(valid(markup));

  check(valid(helper::tooltipText(text)));

  const std::size_t page = helper::boundedPrefix(text, chars);
  // The next page ("Show more") never shows less.
  const std::size_t nextPage = helper::boundedPrefix(text, 2 * chars, chars);
  check(page <= text.size() && page <= nextPage);
  if (utf8) {
    check(valid(text, page));
    check(codePoints(text.substr(0, page)) <= chars);
    check(page > 0 || text.empty());
  }
  (void)helper::holdsLongWord(text, chars);
  return 0;
}
