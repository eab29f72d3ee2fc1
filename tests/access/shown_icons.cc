/*
 * Shown widgets pass one by one through a collector that asks two questions: does an image's
 * source resolve in the default icon theme, and is a label set in the icon font drawn as more than
 * one glyph. A fault travels as a string, empty for none, and is prefixed with the name nearest to
 * the widget in the tree. Nothing is kept between calls, so the result holds for the widgets as
 * they are at that moment.
 */
#include "shown_icons.h"

#include <gtk/gtk.h>

#include "widget_walk.h"

namespace {

// A widget without a name of its own is called by its type.
bool named(GtkWidget* widget) { return std::string(gtk_widget_get_name(widget)) != G_OBJECT_TYPE_NAME(widget); }

// Its name, or the nearest named parent's ("in <name>").
std::string nameOf(GtkWidget* widget) {
  if (named(widget)) return gtk_widget_get_name(widget);
  for (GtkWidget* parent = gtk_widget_get_parent(widget); parent; parent = gtk_widget_get_parent(parent)) {
    if (named(parent)) return std::string("in ") + gtk_widget_get_name(parent);
  }
  return G_OBJECT_TYPE_NAME(widget);
}

// Looks at the attributes set on the label, run by run; one run with the family is enough. A font
// that comes from CSS or markup is not seen here.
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

// The glyphs the label's text is drawn with: one for a ligature the font has.
int glyphCount(GtkLabel* label) {
  int glyphs = 0;
  PangoLayoutIter* it = pango_layout_get_iter(gtk_label_get_layout(label));
  do {
    // The iterator yields a null run at the end of a line, hence the test.
    if (PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it)) glyphs += run->glyphs->num_glyphs;
  } while (pango_layout_iter_next_run(it));
  pango_layout_iter_free(it);
  return glyphs;
}

// What is missing of the image's icon, "" when nothing.
std::string imageFault(GtkImage* image) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  switch (gtk_image_get_storage_type(image)) {
    case GTK_IMAGE_EMPTY: {
      int width = 0, height = 0;
      // Unset sizes read -1, so a positive one means room was kept for a picture.
      gtk_widget_get_size_request(GTK_WIDGET(image), &width, &height);
      return width > 0 || height > 0 ? "an empty picture" : "";
    }
    case GTK_IMAGE_ICON_NAME: {
      const gchar* name = nullptr;
      gtk_image_get_icon_name(image, &name, nullptr);
      return name && !gtk_icon_theme_has_icon(theme, name) ? std::string("no icon ") + name : "";
    }
    case GTK_IMAGE_GICON: {
      GIcon* icon = nullptr;
      gtk_image_get_gicon(image, &icon, nullptr);
      if (!G_IS_THEMED_ICON(icon)) return "";
      const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
      // The names are fallbacks of one another: one that the theme has is enough.
      for (const gchar* const* n = names; n && *n; ++n) {
        if (gtk_icon_theme_has_icon(theme, *n)) return "";
      }
      return std::string("no icon ") + (names && *names ? *names : "");
    }
    default:
      return "";
  }
}

void collect(GtkWidget* widget, std::vector<std::string>& out) {
  std::string fault;
  if (GTK_IS_IMAGE(widget)) fault = imageFault(GTK_IMAGE(widget));
  // "home" as a ligature is one glyph and passes; drawn as letters it is four, a fault.
  if (GTK_IS_LABEL(widget) && inIconFont(GTK_LABEL(widget)) && glyphCount(GTK_LABEL(widget)) > 1) {
    fault = std::string("no glyph for ") + gtk_label_get_text(GTK_LABEL(widget));
  }
  if (!fault.empty()) out.push_back(nameOf(widget) + ": " + fault);
}

}  // namespace

std::vector<std::string> missingIcons() {
  std::vector<std::string> out;
  forEachShownWidget([&](GtkWidget* widget) { collect(widget, out); });
  return out;
}
