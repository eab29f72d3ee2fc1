#pragma once
// Pages that cannot be left: the system's back actions (Escape, Alt+Left,
// the mouse's back button) are taken and do nothing.
#include <gtkmm/widget.h>

void ignoreBackActions(Gtk::Widget& page);
