/*
 * Gives widgets the names that tests and screen readers find them by, through GTK properties and
 * the ATK object behind each widget. The helpers for controls and fields end in nameForReaders(),
 * which shortens the text; icons inside a field and dialogs set their ATK names directly. A
 * missing accessible object is skipped.
 */
#include "views/widget_names.h"

#include <atk/atk.h>

#include "helper/shown_text.h"

void nameWidget(Gtk::Widget& widget, const std::string& name) {
  widget.set_name(name);
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    atk_object_set_accessible_id(accessible, name.c_str());
  }
}

void setIconButtonText(Gtk::Widget& widget, const std::string& text) {
  widget.set_tooltip_text(helper::tooltipText(text));  // may name a caller
  nameForReaders(widget, text);
}

void labelField(Gtk::Label& label, Gtk::Entry& field, const std::string& text) {
  label.set_text(text);
  label.set_xalign(0);
  label.get_style_context()->add_class("dim-label");
  label.set_mnemonic_widget(field);
  nameField(field, text);
}

void nameField(Gtk::Entry& field, const std::string& text) { nameForReaders(field, text); }

void nameForReaders(Gtk::Widget& widget, const std::string& text) {
  // A name may hold a sender's text (a caller, a contact): a reader gets a
  // line's worth of it, as a label would show.
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj())) {
    atk_object_set_name(accessible, helper::shortenLabelText(text).c_str());
  }
}

// Reads the label's text at the time of the call, so set the text first and call again when it
// changes.
void tieLabel(Gtk::Label& label, Gtk::Widget& control) {
  label.set_mnemonic_widget(control);
  nameForReaders(control, label.get_text());
}

void nameFieldIcon(Gtk::Entry& field, Gtk::EntryIconPosition position, const std::string& text) {
  field.set_icon_tooltip_text(text, position);
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(field.gobj()));
  if (!accessible) return;
  // The entry's accessible children are its icons, the primary one first.
  const bool secondary = position == Gtk::ENTRY_ICON_SECONDARY;
  // Children are counted among the icons present: with both set the secondary one is child 1,
  // alone it is child 0. Set the icon before naming it.
  const bool both = field.get_icon_storage_type(Gtk::ENTRY_ICON_PRIMARY) != Gtk::IMAGE_EMPTY &&
                    field.get_icon_storage_type(Gtk::ENTRY_ICON_SECONDARY) != Gtk::IMAGE_EMPTY;
  // This call returns a new reference, hence the unref below.
  if (AtkObject* icon = atk_object_ref_accessible_child(accessible, secondary && both ? 1 : 0)) {
    atk_object_set_name(icon, text.c_str());
    g_object_unref(icon);
  }
}

void nameDialog(Gtk::Widget& card, const std::string& title, const std::string& text) {
  AtkObject* accessible = gtk_widget_get_accessible(card.gobj());
  if (!accessible) return;
  atk_object_set_role(accessible, ATK_ROLE_DIALOG);
  // With no title the text becomes the name, and the description is left unset so it isn't
  // announced twice.
  atk_object_set_name(accessible, (title.empty() ? text : title).c_str());
  if (!title.empty() && !text.empty()) atk_object_set_description(accessible, text.c_str());
}
