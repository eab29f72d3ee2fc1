#pragma once
// DialScreen's view: the proposals ("dial.proposals", tiles "dial.proposal"
// with the avatar "dial.avatar") over the dial pad (area "dialpad") in a box
// that opens in 200 ms and collapses to the input area in 500 ms.
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/layout.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>
#include <gtkmm/stack.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/dial_screen/dial_screen_model.h"
#include "ui/dial_screen/presence_avatar_model.h"
#include "ui/navigator.h"
#include "views/dial_screen/dialpad_view.h"

// One proposal's picture with the presence or busy-lamp dot.
class PresenceAvatarView : public Gtk::Overlay {
 public:
  PresenceAvatarView(contacts::ContactPtr contact, std::string number);

 private:
  void repaint();
  PresenceAvatarModel model_;
  std::unique_ptr<Gtk::Widget> avatar_;
  Gtk::DrawingArea dot_;
};

class DialScreenView : public Gtk::Box {
 public:
  DialScreenView(dial_screen::DialOperation dial, std::shared_ptr<dial_screen::DialContacts> contacts,
                 std::optional<std::string> initialNumber);
  ~DialScreenView() override;

  dial_screen::DialScreenModel& model() { return *model_; }
  void setInitialNumber(const std::optional<std::string>& number) { model_->setInitialNumber(number); }

 private:
  void redraw();
  void redrawResults();
  void turnSpinner();
  void applyAllocation(int width, double height, int columns);
  void buildPad(int width, double height);
  void animatePad();
  double padTarget() const;

  NavigatorContext context_{navigatorKey()};
  std::unique_ptr<dial_screen::DialScreenModel> model_;
  Gtk::Stack results_;
  Gtk::Spinner spinner_;
  Gtk::Label hidden_;
  Gtk::ScrolledWindow scroller_;
  Gtk::FlowBox grid_;
  std::vector<std::unique_ptr<Gtk::Widget>> tiles_;
  // Clips the pad to the animated height.
  Gtk::Layout padClip_;
  std::unique_ptr<DialpadModel> padModel_;
  std::unique_ptr<DialpadView> padView_;
  int padWidth_ = -1;
  double padHeight_ = 0;
  double shownHeight_ = -1;
  sigc::connection animation_;
  sigc::connection unmapped_;
  bool stale_ = false;
  int columns_ = 0;
};
