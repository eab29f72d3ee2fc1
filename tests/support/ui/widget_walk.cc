/*
 * Depth-first walks that let the visitor choose, widget by widget, whether to go inside. The walks
 * hold no references to the widgets, so a visitor must not destroy them.
 */
#include "widget_walk.h"

void walkWidgets(GtkWidget* root, const std::function<Walk(GtkWidget*)>& visit) {
  if (visit(root) == Walk::past || !GTK_IS_CONTAINER(root)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  for (GList* c = children; c; c = c->next) walkWidgets(GTK_WIDGET(c->data), visit);
  // Frees the list cells; the widgets belong to their container.
  g_list_free(children);
}

void walkAllWidgets(const std::function<Walk(GtkWidget*)>& visit) {
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) walkWidgets(GTK_WIDGET(t->data), visit);
  g_list_free(tops);
}

void forEachShownWidget(const std::function<void(GtkWidget*)>& visit) {
  walkAllWidgets([&](GtkWidget* widget) {
    if (!gtk_widget_get_mapped(widget)) return Walk::past;
    visit(widget);
    return Walk::into;
  });
}
