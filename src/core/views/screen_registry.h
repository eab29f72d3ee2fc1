#pragma once
// Screen -> view factory. Each screen's folder registers its view at
// start-up; a screen nobody registered shows a placeholder label named
// "placeholder.<screen>", so the main page works before every screen exists.
#include <gtkmm/widget.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/screen.h"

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

  // Until the main page registers, "placeholder.mainPage" stands in.
  void setHome(HomeFactory factory) { home_ = std::move(factory); }
  std::unique_ptr<Gtk::Widget> createHome(std::optional<int> lastTab) const;

 private:
  std::map<Screen, Factory> factories_;
  HomeFactory home_;
};
