#include "views/widget_names.h"

#include <atk/atk.h>

void nameWidget(Gtk::Widget& widget, const std::string& name) {
  widget.set_name(name);
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    atk_object_set_accessible_id(accessible, name.c_str());
  }
}

void setIconButtonText(Gtk::Widget& widget, const std::string& text) {
  widget.set_tooltip_text(text);
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    atk_object_set_name(accessible, text.c_str());
  }
}

void labelField(Gtk::Label& label, Gtk::Entry& field, const std::string& text) {
  label.set_text(text);
  label.set_xalign(0);
  label.get_style_context()->add_class("dim-label");
  label.set_mnemonic_widget(field);
  nameField(field, text);
}

void nameField(Gtk::Entry& field, const std::string& text) {
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(field.gobj()))) {
    atk_object_set_name(accessible, text.c_str());
  }
}
