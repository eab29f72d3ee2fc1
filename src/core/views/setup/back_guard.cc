/*
 * Makes a page swallow Escape, Alt+Left and mouse button 8 by answering true before the default
 * handlers run; other keys and buttons, such as a plain Left, pass on.
 */
#include "views/setup/back_guard.h"

#include <gdk/gdkkeysyms.h>

void ignoreBackActions(Gtk::Widget& page) {
  page.add_events(Gdk::KEY_PRESS_MASK | Gdk::BUTTON_PRESS_MASK);
  page.signal_key_press_event().connect(
      [](GdkEventKey* event) {
        if (event->keyval == GDK_KEY_Escape) return true;
        return (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) && (event->state & GDK_MOD1_MASK);
      },
      false);
  // Button 8 is the mouse's back button.
  page.signal_button_press_event().connect([](GdkEventButton* event) { return event->button == 8; }, false);
}
