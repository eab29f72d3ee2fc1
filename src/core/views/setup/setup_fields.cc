/*
 * Holds the back-action handler for a page and the drawing of a password field with its eye
 * button; neither keeps state, so callers pass it in on each redraw.
 */
#include "views/setup/setup_fields.h"

#include <gdk/gdkkeysyms.h>

#include "l10n/s.h"
#include "views/widget_names.h"

void ignoreBackActions(Gtk::Widget& page) {
  page.add_events(Gdk::KEY_PRESS_MASK | Gdk::BUTTON_PRESS_MASK);
  page.signal_key_press_event().connect(
      [](GdkEventKey* event) {
        if (event->keyval == GDK_KEY_Escape) return true;
        // Left counts only with Alt held, so a plain Left still goes on to other handlers.
        return (event->keyval == GDK_KEY_Left || event->keyval == GDK_KEY_KP_Left) && (event->state & GDK_MOD1_MASK);
      },
      false);
  // Button 8 is the mouse's back button.
  page.signal_button_press_event().connect([](GdkEventButton* event) { return event->button == 8; }, false);
}

void drawPasswordReveal(Gtk::Entry& field, Gtk::Button& eye, bool hidden, bool revealAllowed) {
  field.set_invisible_char(U'\u2022');
  field.set_visibility(!hidden);
  eye.set_sensitive(revealAllowed);
  eye.set_image_from_icon_name(hidden ? "view-conceal-symbolic" : "view-reveal-symbolic", Gtk::ICON_SIZE_BUTTON);
  // The text names what a click will do, not the present state.
  setIconButtonText(eye, hidden ? S::current().actionShowPassword() : S::current().actionHidePassword());
}
