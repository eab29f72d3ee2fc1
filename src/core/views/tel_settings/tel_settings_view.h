#pragma once
// The telephony settings page (screen telSettings): a title over four
// collapsible sections, only the open one filled. Draws a TelSettingsModel
// of its own; the body is built anew on each change of the model (once the
// handler that changed it has returned), never on a paint. Names
// "telsettings.<control>".
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <functional>
#include <map>
#include <memory>

#include "ui/navigator.h"
#include "ui/tel_settings/tel_settings_model.h"
#include "views/elements/piecewise_build.h"
#include "views/top_bar/press_button.h"

class TelSettingsView : public Gtk::ScrolledWindow {
 public:
  explicit TelSettingsView(OpenTelSection section = OpenTelSection::none);
  ~TelSettingsView() override;

  telsettings::TelSettingsModel& model() { return model_; }
  // Content rebuilds so far (paints do not count).
  int rebuilds() const { return rebuilds_; }
  // The blocks of a long group list are still being made.
  bool building() const { return groupsBuild_.running(); }

 private:
  void scheduleRedraw();
  // Presses run from the loop after a release: `action` only while the view lives.
  std::function<void()> guarded(std::function<void()> action);
  void redraw();
  void section(const std::string& title, OpenTelSection which, const std::string& name);
  void reachability(Gtk::Box& box);
  void outgoingCalls(Gtk::Box& box);
  void forwarding(Gtk::Box& box);
  // The blocks of the groups section, a piece per turn of the loop; the
  // note on groups left out ends it.
  void groups(Gtk::Box& box);
  void groupBlock(Gtk::Box& box, const telsettings::GroupBlock& group, bool open);

  NavigatorContext context_{navigatorKey()};
  telsettings::TelSettingsModel model_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label title_;
  std::unique_ptr<Gtk::Box> body_;
  std::map<feature_handling::FwdType, Gtk::Entry*> fwdEntries_;
  elements::PiecewiseBuild groupsBuild_;
  // While the body is built or torn down, controls' signals are not input.
  bool filling_ = false;
  bool stale_ = false;
  bool scheduled_ = false;
  topbar::RebuildAfterPress afterPress_{[this] { redraw(); }};
  int rebuilds_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The section the main page asked for.
OpenTelSection mainPageTelSection();
