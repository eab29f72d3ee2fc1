#pragma once
// How much of a text someone else chose (a message, a name, a server's
// reason) the screens lay out. Laying text out costs time that grows with
// its length, and with a long word faster than that: a bubble, a preview, a
// toast, a notice or a tooltip shows a bounded part of it, cut between whole
// characters as a reader sees them (grapheme clusters: a letter keeps its
// marks, an emoji its joiners and modifiers) and ended with "…", so what a
// screen costs stays bounded whatever came in. A text is never cut to
// nothing: where the character at the cut is longer than the bound (a
// letter with thousands of marks), its base and as many marks as fit show,
// and a start with nothing to see (blank lines, spaces, invisible
// controls) is left out, so the bounds go to what can be seen; of it only
// what sets the direction stays (the controls open where the text to see
// starts, the direction marks next to it). What is shown reads in the
// order the whole text reads, however deep its direction controls nest.
// The direction controls a text leaves open (a right-to-left override) are
// closed at its end and before its "…": whatever follows it reads as it
// would without them.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace helper {

struct TextBounds {
  // Code points kept, the "…" of a cut included (at least 1).
  std::size_t chars = std::numeric_limits<std::size_t>::max();
  // Lines kept, from the first with anything to see: a text of more line
  // breaks is cut before the first one over.
  std::size_t lines = std::numeric_limits<std::size_t>::max();
  // Every line break (\n, \r\n, \r, \v, \f, U+0085, U+2028, U+2029) becomes
  // one space: the text is one paragraph, as a label that shows n lines
  // needs it (GTK counts its lines per paragraph).
  bool oneLine = false;
};

// `text` within `bounds`; a byte that starts no UTF-8 character shows as
// U+FFFD. The work done is in proportion to the bounds, not to the text's
// length (apart from a start with nothing to see, passed over once). What
// comes out is at most `bounds.chars` code points, and the direction
// controls open where the text to see starts, two direction marks and the
// closers of the controls left open (125 at most each).
std::string boundText(std::string_view text, const TextBounds& bounds);
// The same for Pango markup: only the shown text counts. Only well formed
// tags of Pango's elements and entities a markup parser takes pass, in at
// most 4 KiB with the closing tags of those left open (a text with more is
// cut there); any other "<" or "&" is a character, escaped; what comes out
// is valid UTF-8 markup that nests.
std::string boundMarkup(std::string_view markup, const TextBounds& bounds);

// `text` followed by the closers of the direction controls it leaves open.
std::string closedDirections(std::string_view text);

// `text` from outside as it goes into a longer one (a name into a
// message): unchanged without direction controls and marks; with them,
// isolated (FSI ... PDI) and closed inside, after a left-to-right mark, so
// it turns none of the words around it and does not set the direction of
// the whole (the languages shown read left to right).
std::string insertedText(std::string_view text);

// `start`, the start of a longer text (a page of it), ended as a cut text
// ends: its direction controls closed, then "…".
std::string endCut(std::string_view start);

// Characters a label keeps per line it may show: more than the widest
// window shows on one line.
inline constexpr std::size_t kLabelCharsPerLine = 300;

// A label's text shortened as the window's labels are: one line of at most
// `maxChars` characters, "…" where cut. For labels that cannot end in "…" by
// themselves (a menu of the tray).
std::string shortenLabelText(std::string_view text, std::size_t maxChars = kLabelCharsPerLine);

// A desktop notice's body.
inline constexpr TextBounds kNoticeBounds{300, 6, false};

// What a tooltip shows of a text.
inline constexpr TextBounds kTooltipBounds{600, 12, false};

// The text of a tooltip: within kTooltipBounds, a word longer than 30
// characters given places to break (U+200B), since a tooltip breaks lines
// only between words and would be as wide as the word.
std::string tooltipText(std::string_view text);

// Whether `text` holds a word (a stretch without a place to break a line)
// of more than `chars` characters.
bool holdsLongWord(std::string_view text, std::size_t chars);

// The byte length of the longest start of `text` with at most `maxChars`
// code points (a start with nothing to see not counted) that ends between
// whole characters, cut as boundText cuts:
// inside the first character, or one longer than `longCharacter` (by
// default `maxChars`). Pages of a text ("Show more") pass their page size:
// a longer page then never shows less, also inside a character of 1,500
// marks that a page of 1,000 cuts and one of 2,000 would leave out.
std::size_t boundedPrefix(std::string_view text, std::size_t maxChars,
                          std::optional<std::size_t> longCharacter = std::nullopt);

}  // namespace helper
