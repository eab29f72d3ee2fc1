#pragma once
// Labels whose words may be longer than the room they get: German and Greek
// words are longer than English ones, the window narrows to 400 px, and
// text from outside (numbers, names, subjects, messages, PBX data) has any
// length, one word of 60 digits too. A label that asks for its whole text's
// width would widen its screen past the window, which then cuts its right
// side; a screen whose width follows its content may lay itself out again
// and again.
//
// Laying text out costs time: more than its length for a word longer than
// a line (Pango tries each place in it before it breaks it), so a sender's
// single word of 10,000 letters held the window for half a minute. These
// labels keep a bounded part of their text (helper/shown_text.h), kept
// in step when the text changes, and break a long word between any two
// characters at once.
//
// Every label that shows such text goes through one of these. Each draws
// within its own room: a letter's stacked marks stay off the controls
// around it.
#include <gtkmm/combobox.h>
#include <gtkmm/label.h>

#include <cstddef>

namespace elements {

// At most `lines` lines (one: no wrapping), wrapped inside a word too; the
// last ends in "…" when cut. Line breaks of the text show as spaces, so
// the label never has more lines. The tooltip shows the text as far as a
// tooltip shows it (`helper::tooltipText`).
void ellipsizeWithTooltip(Gtk::Label& label, int lines = 1);

// A drop-down whose chosen entry ends in "…" when cut; the opened list
// shows every entry whole.
void ellipsizeChoices(Gtk::ComboBox& box);

// Characters a wrapping label keeps: a few screens of text.
inline constexpr std::size_t kWrappedChars = 5000;

// Sentences that wrap, inside a word too when one word is longer than the
// room; at most `maxChars` characters, "…" where cut.
void wrapAnywhere(Gtk::Label& label, std::size_t maxChars = kWrappedChars);

// How a text wraps: between words, and inside one that is longer than the
// room; a text holding a word far longer than a line wraps between any two
// characters (breaking such a word where it does not fit costs a lay-out
// per character of it).
Pango::WrapMode wrapModeFor(const Glib::ustring& text);

}  // namespace elements
