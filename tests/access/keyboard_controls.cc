#include "widget_walk.h"
#include "keyboard_controls.h"

#include <gtk/gtkx.h>

#include <set>

namespace {

// Clicks on these only dismiss or collapse what Escape or another control
// also closes, or swallow the mouse's back button.
const std::set<std::string> kMouseOnlySurfaces = {
    "frame.overlayDismiss",  // Escape closes the overlay
    "frame.dialogBarrier",   // Escape dismisses the dialog
    "bubbles.area",          // a tap beside the bubbles collapses them
    "setup.page",            // the mouse's back button is swallowed
    "callactions.panel",     // dragged between its levels; Tab into a hidden row shows it
    "dialpad.input",         // focuses the field and opens the pad: Tab into either does
    "dtmfpad.input",
};

bool handles(GtkWidget* widget, const char* signal) {
  return g_signal_has_handler_pending(widget, g_signal_lookup(signal, GTK_TYPE_WIDGET), 0, FALSE);
}

void collect(GtkWidget* widget, std::vector<std::string>& out) {
  if (takesClicks(widget)) {
    std::string misses;
    if (!gtk_widget_get_can_focus(widget)) misses += " not focusable";
    if (!offersClickAction(widget)) misses += " no click action";
    if (!misses.empty()) {
      out.push_back(std::string(gtk_widget_get_name(widget)) + " (" + G_OBJECT_TYPE_NAME(widget) + "):" + misses);
    }
  }
}

}  // namespace

bool takesClicks(GtkWidget* widget) {
  if (!gtk_widget_is_sensitive(widget) || GTK_IS_EDITABLE(widget) || GTK_IS_TEXT_VIEW(widget)) return false;
  if (kMouseOnlySurfaces.count(gtk_widget_get_name(widget))) return false;
  return GTK_IS_BUTTON(widget) || handles(widget, "button-press-event") || handles(widget, "button-release-event");
}

bool offersClickAction(GtkWidget* widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (!accessible || !ATK_IS_ACTION(accessible)) return false;
  AtkAction* action = ATK_ACTION(accessible);
  for (int i = 0; i < atk_action_get_n_actions(action); ++i) {
    const char* name = atk_action_get_name(action, i);
    if (name && std::string(name) == "click") return true;
  }
  return false;
}

std::vector<std::string> controlsTheKeyboardMisses() {
  std::vector<std::string> out;
  walkAllWidgets([&](GtkWidget* widget) {
    // The tray icon is the desktop's panel's to operate.
    if (GTK_IS_PLUG(widget) || !gtk_widget_get_mapped(widget)) return Walk::past;
    collect(widget, out);
    return Walk::into;
  });
  return out;
}
