#pragma once
// What the setup page and the SIP account form share in their views.
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/widget.h>

// Pages that cannot be left: the system's back actions (Escape, Alt+Left,
// the mouse's back button) are taken and do nothing.
void ignoreBackActions(Gtk::Widget& page);

// A password field masked with "•" while hidden, and its eye button:
// enabled only while the reveal is allowed; a crossed-out eye while hidden.
void drawPasswordReveal(Gtk::Entry& field, Gtk::Button& eye, bool hidden, bool revealAllowed);
