#pragma once
// Screen -> view factory. Each screen's folder registers its view at
// start-up; a screen nobody registered shows a placeholder label named
// "placeholder.<screen>", so the main page works before every screen exists.
#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/screen.h"

// Parts of the main page that other folders fill in, like screens.
enum class Slot { sidebar, topBar, setupPage };

class ScreenRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Gtk::Widget>()>;
  // The main page, opened on the dial-screen tab used last (none: default).
  using HomeFactory = std::function<std::unique_ptr<Gtk::Widget>(std::optional<int> lastTab)>;

  // The main worker's registry.
  static ScreenRegistry& instance();

  void add(Screen screen, Factory factory) { factories_[screen] = std::move(factory); }
  void remove(Screen screen) { factories_.erase(screen); }
  bool has(Screen screen) const { return factories_.count(screen) > 0; }
  // A new view of the screen, shown.
  std::unique_ptr<Gtk::Widget> create(Screen screen) const;

  // A slot nobody filled shows "placeholder.<slot>" ("placeholder.sidebar" ...).
  void addSlot(Slot slot, Factory factory) { slots_[slot] = std::move(factory); }
  bool hasSlot(Slot slot) const { return slots_.count(slot) > 0; }
  std::unique_ptr<Gtk::Widget> createSlot(Slot slot) const;

  // Until the main page registers, "placeholder.mainPage" stands in.
  void setHome(HomeFactory factory) { home_ = std::move(factory); }
  std::unique_ptr<Gtk::Widget> createHome(std::optional<int> lastTab) const;

 private:
  std::map<Screen, Factory> factories_;
  std::map<Slot, Factory> slots_;
  HomeFactory home_;
};

std::string slotName(Slot slot);
