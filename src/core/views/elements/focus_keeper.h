#pragma once
// A view that rebuilds its controls (a redraw makes new buttons) would drop
// the keyboard's focus with the old ones: it notes the focused control's
// name before and gives the focus to the new control of that name after.
#include <gtkmm/widget.h>

#include <string>

namespace elements {

// The first widget inside `root` (or `root` itself) named `name`; null when none.
Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name);

// The name of the window's focus widget when it lies inside `area`, else "".
std::string focusedNameWithin(Gtk::Widget& area);

// The focus to the first widget inside `area` named `name` (nothing for "").
void refocusByName(Gtk::Widget& area, const std::string& name);

}  // namespace elements
