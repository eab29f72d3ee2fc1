/*
 * Declares a bar with a summary line of a call and a table of details that can be unfolded. What
 * it shows comes from its model, and redraw() brings the widgets in line with that.
 */
#pragma once
// The information bar: "callinfo.caller", the state icon,
// "callinfo.duration", "callinfo.expand" and, expanded, "callinfo.table".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/grid.h>

#include <memory>

#include "ui/call_screens/expandable_top_area.h"
#include "ui/navigator.h"
#include "views/call_screens/call_screen_elements_view.h"

namespace call_screens {

class ExpandableTopArea : public Gtk::Box {
 public:
  ExpandableTopArea(std::function<void()> collapse, bool startExpanded, UiCallPtr mainCall, UiCallPtr secondCall);
  ~ExpandableTopArea() override;
  // A rebuild of the call screen.
  void update(std::function<void()> collapse, bool startExpanded, UiCallPtr mainCall, UiCallPtr secondCall);
  ExpandableTopAreaModel& model() { return model_; }

 private:
  void redraw();

  // Declared before model_, which is constructed with it.
  NavigatorContext context_{navigatorKey()};
  ExpandableTopAreaModel model_;
  Gtk::Box line_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box left_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Button expand_;
  Gtk::Grid table_;
  std::unique_ptr<StateIconView> stateIcon_;
  std::unique_ptr<CallDurationView> duration_;
  // The call the icon and the duration were made for; another one makes them anew.
  UiCallPtr drawnCall_;
  bool built_ = false;
};

}  // namespace call_screens
