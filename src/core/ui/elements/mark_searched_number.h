#pragma once
// A number text with every occurrence of the searched text emphasised, as
// spans; one plain span when the searched text is empty or absent.
#include <string>
#include <vector>

struct MarkedSpan {
  std::string text;
  bool bold = false;
  bool operator==(const MarkedSpan&) const = default;
};

std::vector<MarkedSpan> markSearchedNumber(const std::string& text, const std::string& searched);
