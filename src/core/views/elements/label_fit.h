#pragma once
// Labels whose words may be longer than the room they get: German and Greek
// words are longer than English ones, the window narrows to 400 px, and
// text from outside (numbers, names, subjects, messages, PBX data) has any
// length, one word of 60 digits too. A label that asks for its whole text's
// width would widen its screen past the window, which then cuts its right
// side; a screen whose width follows its content may lay itself out again
// and again.
//
// Every label that shows such text goes through one of these.
#include <gtkmm/combobox.h>
#include <gtkmm/label.h>

namespace elements {

// At most `lines` lines (one: no wrapping), wrapped inside a word too; the
// last ends in "…" when cut, and the whole text shows in the tooltip (kept
// in step with the text).
void ellipsizeWithTooltip(Gtk::Label& label, int lines = 1);

// A drop-down whose chosen entry ends in "…" when cut; the opened list
// shows every entry whole.
void ellipsizeChoices(Gtk::ComboBox& box);

// Sentences that wrap, inside a word too when one word is longer than the room.
void wrapAnywhere(Gtk::Label& label);

}  // namespace elements
