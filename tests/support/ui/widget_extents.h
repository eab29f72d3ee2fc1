#pragma once
// Where a widget shows in its window: its whole allocation, and the part a
// user sees of it once every clipping parent (a scrolled window, a layout,
// the window itself) has cut it; and how large its text is drawn.
#include <gtkmm/widget.h>

#include <functional>
#include <string>
#include <vector>

namespace extents {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  bool overlaps(const Rect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
  std::string text() const;
};

// The widget's allocation in its window's coordinates.
Rect inWindow(Gtk::Widget& widget);
// The part of it inside the window and inside every clipping parent.
Rect visible(Gtk::Widget& widget);

// The smallest font (pixels) of the labels inside it, as drawn.
double smallestFont(Gtk::Widget& widget);

// Whether the widgets "<area>.<name>" (the first of each name `find` gives)
// lie whole in what the user sees of them (inside the window, not cut by a
// clipping parent) and apart from each other and from `avoid`: "" when they
// do, else what is wrong.
std::string placementFaults(const std::function<Gtk::Widget*(const std::string&)>& find, const std::string& area,
                            const std::vector<std::string>& names, const std::string& avoid = "");

// The shown labels inside `root` whose text holds `text`, each with what is
// wrong: cut by a clipping parent, or its text drawn wider than its room
// (neither ellipsized nor wrapped); "" when every one fits.
std::string labelsNotFitting(Gtk::Widget& root, const std::string& text);

}  // namespace extents
