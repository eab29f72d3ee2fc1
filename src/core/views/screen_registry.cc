/*
 * Turns screen, slot and home requests into shown widgets. The create methods look up a registered
 * factory, call it, and fall back to a named placeholder label both when nothing is registered and
 * when the factory returns null, so callers get a widget either way. Each call builds a new one
 * that the caller owns.
 */
#include "views/screen_registry.h"

#include <gtkmm/label.h>

#include "views/widget_names.h"

ScreenRegistry& ScreenRegistry::instance() {
  // One registry per thread: factories added on one thread are not found from another, so register
  // and create on the same one.
  thread_local ScreenRegistry registry;
  return registry;
}

namespace {
std::unique_ptr<Gtk::Widget> placeholder(const std::string& text, const std::string& name) {
  auto label = std::make_unique<Gtk::Label>(text);
  label->get_style_context()->add_class("placeholder");
  nameWidget(*label, name);
  return label;
}
}  // namespace

std::unique_ptr<Gtk::Widget> ScreenRegistry::create(Screen screen) const {
  std::unique_ptr<Gtk::Widget> view;
  auto it = factories_.find(screen);
  if (it != factories_.end()) view = it->second();
  if (!view) view = placeholder(enumName(screen), placeholderName(screen));
  view->show_all();
  return view;
}

std::unique_ptr<Gtk::Widget> ScreenRegistry::createHome(std::optional<int> lastTab) const {
  std::unique_ptr<Gtk::Widget> view;
  if (home_) view = home_(lastTab);
  if (!view) view = placeholder("", "placeholder.mainPage");
  view->show_all();
  return view;
}

std::string slotName(Slot slot) {
  switch (slot) {
    case Slot::sidebar:
      return "sidebar";
    case Slot::topBar:
      return "topBar";
    case Slot::setupPage:
      return "setupPage";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

std::unique_ptr<Gtk::Widget> ScreenRegistry::createSlot(Slot slot) const {
  std::unique_ptr<Gtk::Widget> view;
  auto it = slots_.find(slot);
  if (it != slots_.end()) view = it->second();
  if (!view) view = placeholder(slotName(slot), "placeholder." + slotName(slot));
  view->show_all();
  return view;
}
