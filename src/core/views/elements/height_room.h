#pragma once
// A page never holds the window taller than the screen: laptops at a scale
// of 2 have 384 to 540 logical pixels of height, and the window manager's
// frame takes its share of an 800x600 screen. What a page needs beyond the
// height it gets scrolls inside it; the window's minimum height is no
// longer the page's.
#include <gtkmm/widget.h>
#include <gtkmm/scrolledwindow.h>

namespace elements {

// `scroll` shows its content with a vertical bar only where the content is
// taller than the room (`horizontal`: its policy across), asks for the
// content's natural height where there is room, draws no frame, and brings
// a control the keyboard moves to into view. Call after adding `content`
// (directly or through the viewport the scrolled window made for it).
void scrollWhereTaller(Gtk::ScrolledWindow& scroll, Gtk::Widget& content,
                       Gtk::PolicyType horizontal = Gtk::POLICY_NEVER);

}  // namespace elements
