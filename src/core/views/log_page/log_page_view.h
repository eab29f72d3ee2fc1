#pragma once
// The log page: a title drop-down over one view per worker (main, SIP,
// background). Names "log.<worker>.<file|clear|refresh|save|lines>" with the
// worker's id name ("main", "pj", "callkeep").
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <memory>

#include "ui/elements/helper.h"
#include "ui/log_page/log_view_model.h"
#include "ui/navigator.h"

class LogView : public Gtk::Box {
 public:
  LogView(ViewContext& context, IsolateId worker, LogPagePlatform platform);
  ~LogView() override;
  LogViewModel& model() { return model_; }
  // Redraws so far (each one rebuilds the shown text).
  int redraws() const { return redraws_; }

 private:
  void scheduleRedraw();
  void redraw();
  std::string name(const std::string& element) const;

  LogViewModel model_;
  Gtk::Label file_;
  Gtk::ScrolledWindow scroll_;
  Gtk::TextView text_;
  bool stale_ = false;
  bool redrawQueued_ = false;
  int redraws_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class LogPageView : public Gtk::Box {
 public:
  explicit LogPageView(LogPagePlatform platform = LogPagePlatform::desktop());
  ~LogPageView() override;
  LogView& view(IsolateId worker);
  elements::TabController& tabs() { return tabs_; }

 private:
  NavigatorContext context_{navigatorKey()};
  elements::TabController tabs_{3};
  std::vector<LogView*> views_;
};
