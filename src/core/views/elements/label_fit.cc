#include "views/elements/label_fit.h"

#include <gtkmm/cellrenderertext.h>

namespace elements {

void ellipsizeWithTooltip(Gtk::Label& label, int lines) {
  // Pango ellipsizes only the last allowed line: a word that word-wrapping
  // cannot break would run past the room on an earlier line, and GTK would
  // ask for its whole width.
  label.set_line_wrap(lines > 1);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.set_lines(lines > 1 ? lines : -1);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_tooltip_text(label.get_text());
  label.property_label().signal_changed().connect([&label] { label.set_tooltip_text(label.get_text()); });
}

void ellipsizeChoices(Gtk::ComboBox& box) {
  for (auto* cell : box.get_cells()) {
    if (auto* text = dynamic_cast<Gtk::CellRendererText*>(cell)) text->property_ellipsize() = Pango::ELLIPSIZE_END;
  }
}

void wrapAnywhere(Gtk::Label& label) {
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
}

}  // namespace elements
