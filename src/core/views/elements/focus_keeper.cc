/*
 * Carries the keyboard focus across a rebuild by widget name: focusedNameWithin runs while the old
 * controls still exist, refocusByName once the new ones are inside the area, and the string is all
 * that passes between them.
 */
#include "views/elements/focus_keeper.h"

#include <gtkmm/container.h>
#include <gtkmm/window.h>

namespace elements {

Gtk::Widget* findNamed(Gtk::Widget& root, const std::string& name) {
  if (root.get_name() == name) return &root;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) {
      if (auto* found = findNamed(*child, name)) return found;
    }
  }
  return nullptr;
}

std::string focusedNameWithin(Gtk::Widget& area) {
  auto* window = dynamic_cast<Gtk::Window*>(area.get_toplevel());
  Gtk::Widget* focused = window ? window->get_focus() : nullptr;
  if (!focused || !focused->is_ancestor(area)) return "";
  // An unnamed widget answers its type's name: nothing to find it by.
  std::string name = focused->get_name();
  return name == G_OBJECT_TYPE_NAME(focused->gobj()) ? "" : name;
}

void refocusByName(Gtk::Widget& area, const std::string& name) {
  if (name.empty()) return;
  // Only the first match, parent before children, is tried: when it cannot take the focus, a later
  // widget of the same name is not.
  if (auto* widget = findNamed(area, name); widget && widget->get_can_focus()) widget->grab_focus();
}

}  // namespace elements
