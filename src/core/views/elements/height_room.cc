#include "views/elements/height_room.h"

#include <gtkmm/container.h>
#include <gtkmm/viewport.h>

namespace elements {

void scrollWhereTaller(Gtk::ScrolledWindow& scroll, Gtk::Widget& content, Gtk::PolicyType horizontal) {
  scroll.set_policy(horizontal, Gtk::POLICY_AUTOMATIC);
  scroll.set_shadow_type(Gtk::SHADOW_NONE);
  scroll.set_propagate_natural_height(true);
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroll.get_child())) viewport->set_shadow_type(Gtk::SHADOW_NONE);
  // GTK scrolls to a control that takes the focus only when told to.
  if (auto* container = dynamic_cast<Gtk::Container*>(&content)) {
    container->set_focus_vadjustment(scroll.get_vadjustment());
  }
}

}  // namespace elements
