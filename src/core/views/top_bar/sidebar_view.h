#pragma once
// The sidebar ("sidebar.*"): the name tile, the screen entries with their
// badges, the settings group, about and the online help.
#include <gtkmm/box.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <vector>

#include "ui/app_colors.h"
#include "ui/top_bar/sidebar_model.h"
#include "views/top_bar/press_button.h"

namespace topbar {

class SidebarView : public Gtk::ScrolledWindow, private ThemeListening {
 public:
  SidebarView(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls);
  ~SidebarView() override;

  SidebarModel& model() { return model_; }

 private:
  void redraw();
  void onThemeChanged() override { redraw(); }
  void addEntry(const SidebarEntry& entry, int indent);

  std::unique_ptr<ViewContext> context_;
  SidebarModel model_;
  VmbAnimation& animation_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL};
  std::vector<std::unique_ptr<Gtk::Widget>> rows_;
  bool stale_ = false;
  int redraws_ = 0;
  // An entry held down keeps its button until released.
  RebuildAfterPress afterPress_{[this] { redraw(); }};
};

}  // namespace topbar
