#pragma once
// What the keyboard and a screen reader can operate on the screen.
#include <gtk/gtk.h>

#include <string>
#include <vector>

// Whether a click operates the widget: a button, or a widget that handles
// button presses or releases itself (a card, a tile). Text fields, which a
// click only places the cursor in, and insensitive widgets do not count.
bool takesClicks(GtkWidget* widget);

// Whether the widget's accessible offers the action "click".
bool offersClickAction(GtkWidget* widget);

// The mapped controls of every window that a click operates but Tab cannot
// reach or a screen reader cannot click: "<name> (<type>): <what misses>".
// Surfaces whose click has a key of its own elsewhere (Escape closes what
// the dialog barrier closes) are left out.
std::vector<std::string> controlsTheKeyboardMisses();
