/*
 * Splits HTML into runs of text flagged bold, italic or heading and appends them in order to a
 * text buffer, where tags give them their looks; the constructor does it all once.
 */
#include "views/elements/html_text_view.h"

#include "ui/elements/html_text.h"

HtmlTextView::HtmlTextView(const std::string& html) {
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_ALWAYS);
  set_overlay_scrolling(false);
  text_.set_editable(false);
  text_.set_cursor_visible(false);
  text_.set_wrap_mode(Gtk::WRAP_WORD_CHAR);
  text_.set_left_margin(8);
  text_.set_right_margin(8);
  auto buffer = text_.get_buffer();
  // The loop below finds the tags by these names, so they must exist before the first insert. A
  // run may carry several at once.
  auto bold = buffer->create_tag("bold");
  bold->property_weight() = Pango::WEIGHT_BOLD;
  auto italic = buffer->create_tag("italic");
  italic->property_style() = Pango::STYLE_ITALIC;
  auto heading = buffer->create_tag("heading");
  heading->property_scale() = 1.25;
  for (const auto& run : elements::htmlRuns(html)) {
    std::vector<Glib::ustring> tags;
    if (run.bold) tags.push_back("bold");
    if (run.italic) tags.push_back("italic");
    if (run.heading) tags.push_back("heading");
    if (tags.empty()) {
      buffer->insert(buffer->end(), run.text);
    } else {
      buffer->insert_with_tags_by_name(buffer->end(), run.text, tags);
    }
  }
  add(text_);
}
