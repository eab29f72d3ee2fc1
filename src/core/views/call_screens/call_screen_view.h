#pragma once
// The call screen ("calls"): the centre with the main call's picture or
// camera stream ("callscreen.video") and its title ("callscreen.title"),
// beside it the conference's second call; in front the information bar,
// the bubbles and the action buttons.
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/scrolledwindow.h>

#include <map>
#include <memory>

#include "ui/call_screens/bubbles_area.h"
#include "ui/call_screens/call_screen.h"
#include "ui/navigator.h"

class ScreenRegistry;

namespace call_screens {

class BubbleView;

// The bubbles at the right edge, the first at the bottom; "bubbles.area".
class BubblesAreaView : public Gtk::EventBox {
 public:
  BubblesAreaView(ViewContext& context, std::function<void()> collapse, UiCallPtr mainCall, UiCallPtr secondCall);
  ~BubblesAreaView() override;
  void update(std::function<void()> collapse, UiCallPtr mainCall, UiCallPtr secondCall);
  BubblesAreaModel& model() { return model_; }

 private:
  void redraw();

  ViewContext& context_;
  BubblesAreaModel model_;
  Gtk::ScrolledWindow scroll_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL};
  std::map<std::string, std::unique_ptr<BubbleView>> bubbles_;  // by uuid
  bool stale_ = false;
};

class CallScreenView : public Gtk::Overlay {
 public:
  explicit CallScreenView(PlayerFactory factory = nullptr);
  ~CallScreenView() override;
  CallScreenModel& model() { return *model_; }

 private:
  void redraw();
  void buildCentre();
  void clearCentre();
  // The height the action panel may take.
  int actionsRoom();
  Gtk::Widget* buildSlot(const UiCallPtr& call, double width, double budget);

  NavigatorContext context_{navigatorKey()};
  std::shared_ptr<CallScreenModel> model_;
  Gtk::EventBox background_;
  Gtk::Box centre_{Gtk::ORIENTATION_HORIZONTAL};
  // The information bar, the bubbles and the actions, top to bottom. On a
  // low screen the bar scrolls and the bubbles shrink: the actions stay
  // whole at the bottom.
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::ScrolledWindow topScroll_;
  std::unique_ptr<Gtk::Widget> topArea_;
  std::unique_ptr<BubblesAreaView> bubbles_;
  std::unique_ptr<Gtk::Widget> buttons_;
  int bubblesKey_ = -1;
  int buttonsKey_ = -1;
  int width_ = 0;
  int height_ = 0;
  bool stale_ = false;
  bool drawerClosed_ = false;
  bool mainActionFocused_ = false;
};

// registerViews(): the call screen for `Screen::calls`.
void registerCallScreen(ScreenRegistry& registry);

}  // namespace call_screens
