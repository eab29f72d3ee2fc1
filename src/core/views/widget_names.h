#pragma once
// Widgets that people or tests operate carry a name "<area>.<element>"
// ("splash.icon", "frame.toast"), set as the GTK widget name and as the
// accessible id, so the test harness and assistive tools find the same one.
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include <string>

void nameWidget(Gtk::Widget& widget, const std::string& name);

// The words of a control that shows only an icon: its tooltip, and its name
// for screen readers, which would otherwise read the icon font's ligature
// ("call_end") or nothing. Called again when the words change.
void setIconButtonText(Gtk::Widget& widget, const std::string& text);

// The visible name of a text field, above it: a filled field shows no
// placeholder, so the label keeps saying what it holds. It names the field
// for screen readers too (labelled-by and the accessible name).
void labelField(Gtk::Label& label, Gtk::Entry& field, const std::string& text);

// A control's name for screen readers alone, where its words show in it
// already but read badly (a dial key's "2" over "ABC" on two lines).
void nameForReaders(Gtk::Widget& widget, const std::string& text);

// A label beside a control (a switch, a drop-down) that says what it does:
// tied to it, so screen readers announce the control by the label's words.
void tieLabel(Gtk::Label& label, Gtk::Widget& control);

// The words of a text field's icon (a search glass), which screen readers
// would otherwise announce by its icon name.
void nameFieldIcon(Gtk::Entry& field, Gtk::EntryIconPosition position, const std::string& text);

// The name of a text field for screen readers alone, where its words show
// beside it already (a dialog's title, a row's icon and heading, the pad
// above the number) and a label would break the layout.
void nameField(Gtk::Entry& field, const std::string& text);

// A frame dialog's card, as screen readers know a dialog: the role
// "dialog", named by its title (its text when it has none), described by
// its text.
void nameDialog(Gtk::Widget& card, const std::string& title, const std::string& text);
