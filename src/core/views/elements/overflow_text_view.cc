/*
 * Shows the model's text and reports after each size allocation whether it needs more lines than
 * allowed. When the model asks for a follow-up, one idle callback applies its new text, and the
 * layout that follows is measured again.
 */
#include "views/elements/overflow_text_view.h"

#include <glibmm/main.h>
#include <pangomm/layout.h>

#include "views/widget_names.h"

namespace elements {

OverflowText::OverflowText(std::string text, std::vector<std::string> textAlternatives, std::optional<int> maxLines,
                           std::function<void()> onOverflow, Pango::EllipsizeMode overflow)
    : model_(std::move(text), std::move(textAlternatives), maxLines, std::move(onOverflow)) {
  nameWidget(*this, "overflow.text");
  set_text(model_.shown());
  set_xalign(0);
  set_direction(Gtk::TEXT_DIR_LTR);
  set_justify(Gtk::JUSTIFY_LEFT);
  // GTK applies the line limit just to labels that wrap and are ellipsized.
  if (maxLines) {
    set_line_wrap(true);
    set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
    set_lines(*maxLines);
  }
  set_ellipsize(overflow);
  signal_size_allocate().connect([this](Gtk::Allocation& allocation) { measure(allocation); }, true);
}

// The idle callback captures this, so it must not outlive the label.
OverflowText::~OverflowText() { afterFrame_.disconnect(); }

void OverflowText::setText(const std::string& text) {
  model_.setText(text);
  // Setting an equal text would cost a needless new layout.
  if (get_text() != model_.shown()) set_text(model_.shown());
}

bool OverflowText::exceeds(int width) const {
  auto maxLines = model_.maxLines();
  if (!maxLines || width <= 0) return false;
  // The label's own font, unscaled, wrapped at the width it got.
  auto layout = const_cast<OverflowText*>(this)->create_pango_layout(model_.shown());
  // Pango counts in 1/1024 units: 200 pixels become 204800. This layout has no ellipsis, so it
  // counts the lines of the uncut text: 3 lines with a maximum of 2 exceed.
  layout->set_width(width * PANGO_SCALE);
  layout->set_wrap(Pango::WRAP_WORD_CHAR);
  layout->set_alignment(Pango::ALIGN_LEFT);
  return layout->get_line_count() > *maxLines;
}

void OverflowText::measure(Gtk::Allocation& allocation) {
  if (!model_.laidOut(exceeds(allocation.get_width()))) return;
  // One pending callback is enough, since it reads the model when it runs.
  if (afterFrame_.connected()) return;
  // After this frame: a change of text lays the label out anew.
  afterFrame_ = Glib::signal_idle().connect(
      [this] {
        if (model_.afterFrame()) set_text(model_.shown());
        return false;
      },
      Glib::PRIORITY_DEFAULT_IDLE);
}

}  // namespace elements
