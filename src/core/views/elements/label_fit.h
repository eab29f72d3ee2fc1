#pragma once
// Labels whose words may be longer than the room they get: German and Greek
// words are longer than English ones, and the window narrows to 400 px. A
// label that asks for its whole text's width would widen its screen past
// the window, which then cuts its right side.
#include <gtkmm/label.h>

namespace elements {

// One line that ends in "…" when cut; the whole text shows in its tooltip
// (kept in step with the text).
void ellipsizeWithTooltip(Gtk::Label& label);

// Sentences that wrap, inside a word too when one word is longer than the room.
void wrapAnywhere(Gtk::Label& label);

}  // namespace elements
