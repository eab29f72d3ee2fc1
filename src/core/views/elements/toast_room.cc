/*
 * Marks widgets through GObject data and searches the widget tree for the highest marked one on
 * screen. Layouts of marked widgets are announced through one shared signal, so a listener can ask
 * for the top again.
 */
#include "views/elements/toast_room.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace elements {
namespace {

constexpr const char* kMark = "softphone-keep-clear-of-toasts";

void findTop(GtkWidget* widget, GtkWidget* root, std::optional<int>& top) {
  // An unmapped widget hides its whole subtree, so the search skips it.
  if (!gtk_widget_get_mapped(widget)) return;
  if (g_object_get_data(G_OBJECT(widget), kMark)) {
    int x = 0, y = 0;
    // With marked tops at 300 and 120 the result is 120.
    if (gtk_widget_translate_coordinates(widget, root, 0, 0, &x, &y)) top = top ? std::min(*top, y) : y;
    return;  // what lies inside is below its top
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) findTop(GTK_WIDGET(c->data), root, top);
  // Frees the list alone; the widgets still belong to their container.
  g_list_free(children);
}

}  // namespace

void keepClearOfToasts(Gtk::Widget& widget) {
  g_object_set_data(G_OBJECT(widget.gobj()), kMark, GINT_TO_POINTER(1));
  widget.signal_size_allocate().connect([](Gtk::Allocation&) { toastFreeAreaMoved().emit(); });
}

std::optional<int> toastFreeTop(Gtk::Widget& root) {
  std::optional<int> top;
  findTop(root.gobj(), root.gobj(), top);
  return top;
}

sigc::signal<void()>& toastFreeAreaMoved() {
  // Created on first use and shared by everyone who connects or emits.
  static sigc::signal<void()> moved;
  return moved;
}

}  // namespace elements
