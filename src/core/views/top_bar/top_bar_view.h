#pragma once
// The top bar ("topbar.*"): drawer button (narrow layout) or title, then
// the quick-access row or the number-search header; the forwarding and
// group overlays drop down below it ("fwdoverlay.*", "groupoverlay.*").
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <vector>

#include "ui/app_colors.h"
#include "ui/top_bar/status_buttons.h"
#include "ui/top_bar/top_bar_model.h"
#include "views/top_bar/press_button.h"

namespace topbar {

class TopBarView : public Gtk::EventBox, private ThemeListening {
 public:
  TopBarView(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls);
  ~TopBarView() override;

  TopBarModel& model() { return model_; }
  int redraws() const { return redraws_; }

 private:
  void redraw();
  void onThemeChanged() override { redraw(); }
  void buildRow();
  void buildSearchHeader(const std::string& header);
  // A control of the row and how it redraws in place.
  struct Control {
    std::unique_ptr<Gtk::Widget> widget;
    std::function<void()> update;
  };
  void addControl(Control control);
  Control makeDndButton();
  Control makeVmbButton();
  Control makeForwardingButton();
  Control makeAnonymousButton();
  Control makeGroupButton(const std::string& grpId);
  // The right and bottom edges of `widget` in window coordinates.
  std::pair<int, int> anchorOf(Gtk::Widget& widget);
  std::unique_ptr<Gtk::Widget> buildForwardingOverlay();
  std::unique_ptr<Gtk::Widget> buildGroupOverlay(const std::string& grpId);
  void onWheel(GdkEventScroll* event);

  TopBarModel model_;
  DndButtonModel dnd_;
  VmbButtonModel vmb_;
  VmbAnimation& animation_;
  Gtk::Box bar_{Gtk::ORIENTATION_HORIZONTAL};
  PressButton menu_;
  BadgedIcon menuIcon_{"\u2630", 18};
  Gtk::Label title_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::ScrolledWindow rowScroll_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 2};
  std::vector<Control> controls_;
  std::vector<std::string> layout_;
  std::unique_ptr<Gtk::Widget> search_;
  // The panels the frame's overlay layer shows, placed as the model says.
  void registerOverlays();
  std::unique_ptr<Gtk::Widget> placedOverlay(OverlayKind kind);
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool narrow_ = false;
  bool stale_ = false;
  int redraws_ = 0;
};

// The registration indicator of the row ("topbar.register"): the account
// form's circle without its mode text; a long press never also clicks it.
std::unique_ptr<Gtk::Widget> makeRegisterIndicator(bool interactive, std::function<void()> onLongPress);

}  // namespace topbar
