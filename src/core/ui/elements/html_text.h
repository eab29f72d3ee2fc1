#pragma once
// A small HTML reader for our own short notes: paragraphs, headings, lists,
// line breaks, bold and italic. Everything else is drawn as plain text;
// scripts, styles and the head are left out. Nothing is fetched.
#include <string>
#include <vector>

namespace elements {

struct HtmlRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool heading = false;
  bool operator==(const HtmlRun&) const = default;
};

// The document's visible text as runs; blocks are separated by "\n", list
// items start with "• ". Text that is not HTML comes back as one plain run.
std::vector<HtmlRun> htmlRuns(const std::string& html);

// The runs' text joined.
std::string plainText(const std::vector<HtmlRun>& runs);

}  // namespace elements
