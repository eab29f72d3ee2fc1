#include "accessible_buttons.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <regex>

namespace {

bool inIconFont(GtkLabel* label) {
  PangoAttrList* attributes = gtk_label_get_attributes(label);
  if (!attributes) return false;
  bool icon = false;
  PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
  do {
    if (auto* family = reinterpret_cast<PangoAttrString*>(pango_attr_iterator_get(it, PANGO_ATTR_FAMILY))) {
      icon = icon || std::string(family->value).find("Material Icons") != std::string::npos;
    }
  } while (pango_attr_iterator_next(it));
  pango_attr_iterator_destroy(it);
  return icon;
}

bool hasWords(const char* text) {
  for (const char* p = text; *p; p = g_utf8_next_char(p)) {
    if (g_unichar_isalnum(g_utf8_get_char(p))) return true;
  }
  return false;
}

// The texts a reader would take from the button's labels: words, and the
// ligatures of icon-font labels apart.
void labelsOf(GtkWidget* widget, std::vector<std::string>& words, std::vector<std::string>& ligatures) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) {
    const char* text = gtk_label_get_text(GTK_LABEL(widget));
    if (inIconFont(GTK_LABEL(widget))) {
      ligatures.emplace_back(text);
    } else if (hasWords(text)) {
      words.emplace_back(text);
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) labelsOf(GTK_WIDGET(c->data), words, ligatures);
    g_list_free(children);
  }
}

void collect(GtkWidget* widget, std::vector<std::string>& out) {
  if (!gtk_widget_get_mapped(widget)) return;
  if (GTK_IS_BUTTON(widget)) {
    std::vector<std::string> words, ligatures;
    labelsOf(widget, words, ligatures);
    if (words.empty()) {
      const char* got = atk_object_get_name(gtk_widget_get_accessible(widget));
      const std::string name = got ? got : "";
      static const std::regex ligatureLike("[a-z0-9]+(_[a-z0-9]+)*");
      const bool ligature = std::find(ligatures.begin(), ligatures.end(), name) != ligatures.end() ||
                            (name.find('_') != std::string::npos && std::regex_match(name, ligatureLike));
      if (name.empty() || ligature) out.push_back(std::string(gtk_widget_get_name(widget)) + " \"" + name + "\"");
    }
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), out);
    g_list_free(children);
  }
}

}  // namespace

std::vector<std::string> iconButtonsWithoutReadableName() {
  std::vector<std::string> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) collect(GTK_WIDGET(t->data), out);
  g_list_free(tops);
  return out;
}
