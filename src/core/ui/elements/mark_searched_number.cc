/*
 * Cuts the text from left to right into plain and bold spans that, joined in order, give the text
 * back.
 */
#include "ui/elements/mark_searched_number.h"

std::vector<MarkedSpan> markSearchedNumber(const std::string& text, const std::string& searched) {
  if (searched.empty() || text.find(searched) == std::string::npos) return {{text, false}};
  std::vector<MarkedSpan> spans;
  size_t from = 0;
  for (size_t at = text.find(searched); at != std::string::npos; at = text.find(searched, from)) {
    if (at > from) spans.push_back({text.substr(from, at - from), false});
    spans.push_back({searched, true});
    // Matches never overlap: "11" in "0111" gives "0", bold "11", "1".
    from = at + searched.size();
  }
  if (from < text.size()) spans.push_back({text.substr(from), false});
  return spans;
}
