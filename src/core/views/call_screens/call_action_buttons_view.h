#pragma once
// The action panel: a drag handle ("callactions.handle"), two rows of four
// buttons ("callactions.<button>") and the DTMF pad (area "dtmfpad") with
// the hang-up button under it ("callactions.pad_hangup"), in an area whose
// height follows the level in 300 ms. Vertical drags change the level; the
// handle folds and unfolds from the keyboard (Enter, Space, Up, Down).
// What a level hides takes no focus; opening the pad focuses its first key,
// closing it gives the focus back to the keypad button.
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/gesturedrag.h>
#include <gtkmm/layout.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <string>

#include "ui/call_screens/call_action_buttons.h"
#include "ui/navigator.h"
#include "views/dial_screen/dialpad_view.h"
#include "views/elements/activatable_box.h"
#include "views/elements/helper_views.h"
#include "views/top_bar/press_button.h"

namespace call_screens {

class CallActionButtons : public Gtk::Box {
 public:
  CallActionButtons(UiCallPtr mainCall, UiCallPtr secondCall);
  ~CallActionButtons() override;
  // A rebuild of the call screen.
  void update(UiCallPtr mainCall, UiCallPtr secondCall) { model_.update(std::move(mainCall), std::move(secondCall)); }
  // The call screen opened with this panel: once it shows, its main action
  // takes the focus (unless the user is typing in a field or an overlay
  // holds the keyboard).
  void focusMainActionWhenShown();
  // The call screen's height: the open pad with its hang-up line never
  // asks for more, so on a low screen Hang up stays in view under the keys.
  void setRoom(int height);
  CallActionButtonsModel& model() { return model_; }

 private:
  void redraw();
  void buildPad();
  void animateTo(double height, double top);
  void placeColumn();
  void sizeColumn();
  void afterLayout();
  // The hang-up line's height under the pad.
  double hangupLineHeight();
  // The focus follows a change of level.
  void focusForLevel(BtmExpansion before, BtmExpansion now);
  // The handle's words: what Enter on it does.
  void setHandleWords(BtmExpansion level);
  // The main action takes the window's focus: at the screen's opening, and
  // when the focused control went with a rebuild. The window is not
  // activated: keys typed into another one stay there.
  void focusMainAction(bool opening);
  // Parts that lie outside the panel at the level are unmapped once the
  // panel rests there (`settled`), shown again as soon as it moves to them.
  void mapLevelParts(bool settled);

  NavigatorContext context_{navigatorKey()};
  CallActionButtonsModel model_;
  Gtk::EventBox area_;
  Gtk::Layout layout_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Box handleBox_{Gtk::ORIENTATION_VERTICAL};
  elements::ActivatableBox handleButton_;
  Gtk::EventBox handle_;
  Gtk::Box row1_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box row2_{Gtk::ORIENTATION_HORIZONTAL};
  Gtk::Box padHolder_{Gtk::ORIENTATION_VERTICAL};
  // Keys that need more than the pad's room (a low screen, large fonts)
  // scroll: the hang-up line under them stays in view.
  Gtk::ScrolledWindow padScroll_;
  Gtk::Box hangupLine_{Gtk::ORIENTATION_HORIZONTAL};
  std::optional<BtmExpansion> drawnLevel_;
  std::unique_ptr<DialpadModel> padModel_;
  std::unique_ptr<DialpadView> padView_;
  Glib::RefPtr<Gtk::GestureDrag> drag_;
  double lastDragOffset_ = 0;
  elements::GlobalKey handleKey_, row1Key_, row2Key_, padKey_;
  int columnWidth_ = 1;
  int room_ = 0;
  double shownHeight_ = -1;
  double shownTop_ = 0;
  double fromHeight_ = 0, fromTop_ = 0, toHeight_ = 0, toTop_ = 0;
  std::int64_t animationStart_ = 0;
  sigc::connection animation_;
  sigc::connection layoutCheck_;
  sigc::connection focusOnShow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // A button held down keeps it until released.
  topbar::RebuildAfterPress afterPress_{[this] { redraw(); }};
};

}  // namespace call_screens
