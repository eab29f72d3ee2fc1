#include "views/elements/label_fit.h"

namespace elements {

void ellipsizeWithTooltip(Gtk::Label& label) {
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_tooltip_text(label.get_text());
  label.property_label().signal_changed().connect([&label] { label.set_tooltip_text(label.get_text()); });
}

void wrapAnywhere(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
}

}  // namespace elements
