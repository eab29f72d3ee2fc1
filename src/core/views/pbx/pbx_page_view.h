#pragma once
// The PBX page (screen pbx): an app bar, the configurations card and the
// relays card, or one text when the PBX has neither. Draws a PbxPageModel of
// its own; the body is built anew on each change. Names "pbx.<control>".
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include <memory>

#include "ui/navigator.h"
#include "ui/pbx/pbx_page_model.h"
#include "views/elements/piecewise_build.h"

class PbxPageView : public Gtk::Box {
 public:
  PbxPageView();
  ~PbxPageView() override;

  pbxpage::PbxPageModel& model() { return model_; }
  // The lines of a long relay list are still being made.
  bool building() const { return relaysBuild_.running(); }

 private:
  // Controls change the model from their own handlers: the body is rebuilt
  // once the handler has returned.
  void scheduleRedraw();
  void redraw();
  void configsCard();
  // The relay lines, a piece per turn of the loop.
  void relaysCard();
  void relayLine(Gtk::Box& box, const feature_handling::Relais& relay);
  Gtk::Box& header(const std::string& title, const std::string& refreshName, std::function<void()> refresh);

  NavigatorContext context_{navigatorKey()};
  pbxpage::PbxPageModel model_;
  Gtk::Label title_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Viewport viewport_{Gtk::Adjustment::create(0, 0, 0), Gtk::Adjustment::create(0, 0, 0)};
  std::unique_ptr<Gtk::Box> body_;
  elements::PiecewiseBuild relaysBuild_;
  bool stale_ = false;
  bool scheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
