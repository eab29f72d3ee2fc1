// A view-model that reaches for gtkmm: must not compile with the view-model
// settings (tests/ui checks that building it fails).
#include <gtkmm.h>

int fenceProbe() { return Gtk::WINDOW_TOPLEVEL; }
