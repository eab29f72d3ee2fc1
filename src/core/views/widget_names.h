#pragma once
// Widgets that people or tests operate carry a name "<area>.<element>"
// ("splash.icon", "frame.toast"), set as the GTK widget name and as the
// accessible id, so the test harness and assistive tools find the same one.
#include <gtkmm/widget.h>

#include <string>

void nameWidget(Gtk::Widget& widget, const std::string& name);
