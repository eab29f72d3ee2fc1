/*
 * Measures GTK widgets in the coordinates of their toplevel window and puts layout faults into
 * words. A widget's full rectangle comes from its allocation; the part seen is that rectangle cut
 * by each clipping ancestor on the way up. The two checks compare these rectangles and append one
 * phrase per fault, so an empty string means none was found. Sizes and places are those of the
 * moment, so the window must have been laid out before.
 */
#include "widget_extents.h"

#include <gtk/gtk.h>
#include <gtkmm/container.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <functional>

#include "widget_walk.h"

namespace extents {
namespace {

Rect intersect(const Rect& a, const Rect& b) {
  const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that do not meet get size 0, not a negative one: x 0 width 10 against x 50 gives
  // left 50, right 10 and so width 0.
  return Rect{left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

Rect rectOf(GtkWidget* widget, GtkWidget* top) {
  // These zeros stand when GTK cannot translate the point, as for a widget that is not realized.
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  return Rect{x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget)};
}

// Parents that show only a window of their children.
bool clips(GtkWidget* widget) {
  return GTK_IS_VIEWPORT(widget) || GTK_IS_LAYOUT(widget) || GTK_IS_SCROLLED_WINDOW(widget) ||
         GTK_IS_TEXT_VIEW(widget) || GTK_IS_WINDOW(widget);
}

}  // namespace

std::string Rect::text() const {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

Rect inWindow(Gtk::Widget& widget) { return rectOf(widget.gobj(), gtk_widget_get_toplevel(widget.gobj())); }

Rect visible(Gtk::Widget& widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget.gobj());
  Rect seen = rectOf(widget.gobj(), top);
  // Goes on up to the toplevel, since an outer parent may cut what an inner one lets through.
  for (GtkWidget* p = gtk_widget_get_parent(widget.gobj()); p; p = gtk_widget_get_parent(p)) {
    if (clips(p)) seen = intersect(seen, rectOf(p, top));
  }
  return seen;
}

double smallestFont(Gtk::Widget& widget) {
  // Also the result when no label carries a size attribute.
  double smallest = 1e9;
  walkWidgets(widget.gobj(), [&](GtkWidget* w) {
    if (GTK_IS_LABEL(w)) {
      PangoAttrList* attributes = pango_layout_get_attributes(gtk_label_get_layout(GTK_LABEL(w)));
      if (attributes) {
        PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
        // Each step is a range of the text with its own attributes, so a small part of a label
        // with mixed sizes counts too. A 12 pt range is 12 / 0.75 = 16 px.
        do {
          if (auto* size = reinterpret_cast<PangoAttrSize*>(pango_attr_iterator_get(it, PANGO_ATTR_SIZE))) {
            // Points at 96 dpi; absolute sizes are pixels already.
            smallest = std::min(smallest, size->size / static_cast<double>(PANGO_SCALE) / (size->absolute ? 1.0 : 0.75));
          }
        } while (pango_attr_iterator_next(it));
        pango_attr_iterator_destroy(it);
      }
    }
    return Walk::into;
  });
  return smallest;
}

std::string placementFaults(const std::function<Gtk::Widget*(const std::string&)>& find, const std::string& area,
                            const std::vector<std::string>& names, const std::string& avoid) {
  std::string faults;
  std::vector<std::pair<std::string, Rect>> placed;
  for (const auto& n : names) {
    auto* w = find(area + "." + n);
    if (!w || !w->get_mapped()) {
      faults += n + " not shown; ";
      continue;
    }
    const Rect full = inWindow(*w);
    const Rect seen = visible(*w);
    if (!(seen == full)) faults += n + " " + full.text() + " cut to " + seen.text() + "; ";
    // Overlaps are judged by the full rectangle, so the cut part of a widget counts as well.
    placed.emplace_back(n, full);
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    // Starting after i names each pair once and compares no entry with itself.
    for (std::size_t j = i + 1; j < placed.size(); ++j) {
      if (placed[i].second.overlaps(placed[j].second)) faults += placed[i].first + " overlaps " + placed[j].first + "; ";
    }
  }
  if (auto* other = avoid.empty() ? nullptr : find(avoid)) {
    const Rect r = inWindow(*other);
    for (const auto& [n, rect] : placed) {
      if (rect.overlaps(r)) faults += n + " covers " + avoid + " " + r.text() + "; ";
    }
  }
  return faults;
}

std::string labelsNotFitting(Gtk::Widget& root, const std::string& text) {
  std::string faults;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& w) {
    if (!w.get_mapped()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&w); label && std::string(label->get_text()).find(text) != std::string::npos) {
      int drawn = 0, high = 0;
      label->get_layout()->get_pixel_size(drawn, high);
      const Rect full = inWindow(*label);
      const Rect seen = visible(*label);
      const std::string name = label->get_name();
      // Compares only the horizontal extent: a label scrolled partly out at the top or bottom is
      // no fault here.
      if (seen.x != full.x || seen.width != full.width) faults += name + " " + full.text() + " cut to " + seen.text() + "; ";
      if (drawn > full.width) faults += name + " draws " + std::to_string(drawn) + " px in " + full.text() + "; ";
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&w)) {
      for (auto* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return faults;
}

}  // namespace extents
