/*
 * Turns HTML into styled text runs by walking libxml2's tree once. Walker passes the style down by
 * value, so an element's bold or italic ends with it, and collects text through push, which merges
 * neighbours of equal style. paragraph and newline place the line breaks, and finish must come
 * last to trim what the closing blocks leave behind. The runs hold copies of the text, so the tree
 * can be freed afterwards.
 */
#include "ui/elements/html_text.h"

#include <libxml/HTMLparser.h>

#include <cstring>
#include <memory>

namespace elements {
namespace {

bool isOneOf(const char* name, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (std::strcmp(name, n) == 0) return true;
  }
  return false;
}

class Walker {
 public:
  std::vector<HtmlRun> runs;

  void walk(xmlNode* node, HtmlRun style) {
    // Siblings are handled by the loop and children by recursion, so the depth follows the nesting
    // and not the document's length.
    for (xmlNode* n = node; n; n = n->next) {
      if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
        addText(reinterpret_cast<const char*>(n->content), style);
        continue;
      }
      if (n->type != XML_ELEMENT_NODE) continue;
      const char* name = reinterpret_cast<const char*>(n->name);
      if (isOneOf(name, {"head", "script", "style", "title"})) continue;
      if (std::strcmp(name, "br") == 0) {
        newline();
        continue;
      }
      const bool block = isOneOf(name, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "li", "ul", "ol", "section",
                                        "article", "header", "footer", "blockquote", "table", "tr"});
      HtmlRun inner = style;
      if (isOneOf(name, {"b", "strong"})) inner.bold = true;
      if (isOneOf(name, {"i", "em"})) inner.italic = true;
      if (isOneOf(name, {"h1", "h2", "h3", "h4", "h5", "h6"})) inner.heading = inner.bold = true;
      // Called before and after a block; between two neighbouring paragraphs the second call finds
      // the empty line already there and adds nothing.
      if (block) paragraph();
      if (std::strcmp(name, "li") == 0) push("• ", style);
      walk(n->children, inner);
      if (block) paragraph();
    }
  }

  void finish() {
    // Trailing white space can span several runs; a run that is trimmed to nothing is removed and
    // the one before it is trimmed in turn.
    while (!runs.empty()) {
      std::string& text = runs.back().text;
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      if (!text.empty()) break;
      runs.pop_back();
    }
  }

 private:
  // Runs of white space become one space; none at the start of a line.
  void addText(const char* content, const HtmlRun& style) {
    if (!content) return;
    std::string out;
    bool space = false;
    for (const char* c = content; *c; ++c) {
      if (*c == ' ' || *c == '\n' || *c == '\t' || *c == '\r') {
        space = true;
        continue;
      }
      // A leading space is dropped when the text so far ends in a space or line break: "a "
      // followed by " b" in another element gives "a b".
      if (space && !(out.empty() && atLineStart())) out += ' ';
      space = false;
      out += *c;
    }
    if (space && !out.empty()) out += ' ';
    if (!out.empty()) push(out, style);
  }

  bool atLineStart() const {
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
      if (!it->text.empty()) return it->text.back() == '\n' || it->text.back() == ' ';
    }
    return true;
  }

  void push(const std::string& text, const HtmlRun& style) {
    // Breaks carry the plain style, so bold "x", a break and plain "y" become two runs: "x" and
    // "\ny".
    if (!runs.empty() && runs.back().bold == style.bold && runs.back().italic == style.italic &&
        runs.back().heading == style.heading) {
      runs.back().text += text;
      return;
    }
    HtmlRun run = style;
    run.text = text;
    runs.push_back(run);
  }

  void newline() { push("\n", HtmlRun{}); }

  // One empty line between blocks, none at the start.
  void paragraph() {
    // Only the last two characters matter, but they may lie in different runs, so runs are joined
    // from the end until two are there.
    std::string tail;
    for (auto it = runs.rbegin(); it != runs.rend() && tail.size() < 2; ++it) tail = it->text + tail;
    if (tail.empty()) return;
    while (!runs.empty() && !runs.back().text.empty() && runs.back().text.back() == ' ') runs.back().text.pop_back();
    // Read again, because trimming the spaces may have changed the ending.
    std::string all;
    for (auto it = runs.rbegin(); it != runs.rend() && all.size() < 2; ++it) all = it->text + all;
    if (all.empty()) return;
    if (all.size() >= 2 && all.substr(all.size() - 2) == "\n\n") return;
    // Text ending in "x" gets two breaks and text ending in "x\n" one, so both end with a single
    // empty line.
    push(all.back() == '\n' ? "\n" : "\n\n", HtmlRun{});
  }
};

}  // namespace

std::vector<HtmlRun> htmlRuns(const std::string& html) {
  // NONET keeps the parser off the network. NOIMPLIED adds no html or body element, so a
  // fragment's blocks can sit side by side at the top, which walk handles as siblings.
  const int options = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NOIMPLIED;
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options), xmlFreeDoc);
  // When the parser gives no document, the input is kept as one plain run, and empty input gives
  // no runs.
  if (!doc) return html.empty() ? std::vector<HtmlRun>{} : std::vector<HtmlRun>{HtmlRun{html}};
  Walker walker;
  walker.walk(doc->children, HtmlRun{});
  walker.finish();
  return walker.runs;
}

std::string plainText(const std::vector<HtmlRun>& runs) {
  std::string out;
  for (const auto& run : runs) out += run.text;
  return out;
}

}  // namespace elements
