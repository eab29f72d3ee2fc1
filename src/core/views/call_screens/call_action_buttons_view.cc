#include "views/call_screens/call_action_buttons_view.h"

#include <glibmm/main.h>
#include <gdk/gdkkeysyms.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "views/call_screens/call_screen_elements_view.h"
#include "views/elements/focus_keeper.h"
#include "views/elements/height_room.h"
#include "views/elements/helper_views.h"
#include "views/elements/toast_room.h"
#include "l10n/s.h"
#include "views/widget_names.h"

namespace call_screens {
namespace {

void setBackground(Gtk::Widget& widget, const std::string& css) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data("* { background: " + css + "; }");
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

CallActionButtons::CallActionButtons(UiCallPtr mainCall, UiCallPtr secondCall)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), model_(context_, std::move(mainCall), std::move(secondCall)) {
  nameWidget(area_, "callactions.panel");
  elements::keepClearOfToasts(area_);
  set_margin_top(2);
  // The pad's keys grow with their room; that must not make the panel take
  // a share of the screen's spare height (it sat mid-screen, empty below).
  set_vexpand(false);
  pack_start(area_, false, false);
  area_.add(layout_);
  layout_.put(column_, 0, 0);
  // The drag handle: a 40 by 4 bar. It is a control as well: the keyboard
  // folds and unfolds the panel with it, as a drag does.
  handle_.set_size_request(40, 4);
  handle_.set_halign(Gtk::ALIGN_CENTER);
  handle_.set_valign(Gtk::ALIGN_CENTER);
  handle_.set_margin_start(8);
  handle_.set_margin_end(8);
  handle_.set_margin_top(4);
  handle_.set_margin_bottom(4);
  setBackground(handle_, "#9E9E9E");
  nameWidget(handleButton_, "callactions.handle");
  handleButton_.add(handle_);
  handleButton_.set_halign(Gtk::ALIGN_CENTER);
  handleButton_.set_margin_top(2);
  handleButton_.set_margin_bottom(2);
  handleButton_.onActivate([this] { model_.toggleFold(); });
  handleButton_.signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Up && event->keyval != GDK_KEY_Down && event->keyval != GDK_KEY_KP_Up &&
            event->keyval != GDK_KEY_KP_Down) {
          return false;
        }
        model_.fold(event->keyval == GDK_KEY_Up || event->keyval == GDK_KEY_KP_Up);
        return true;
      },
      false);
  handleBox_.pack_start(handleButton_, false, false);
  for (auto* row : {&row1_, &row2_}) {
    row->set_homogeneous(true);
    row->set_margin_bottom(8);
  }
  column_.pack_start(handleBox_, false, false);
  column_.pack_start(row1_, false, false);
  column_.pack_start(row2_, false, false);
  column_.pack_start(padHolder_, true, true);
  // Hang up stays in reach while the pad shows: under its keys.
  hangupLine_.set_margin_bottom(8);
  column_.pack_start(hangupLine_, false, false);
  handleKey_.attach(handleBox_);
  row1Key_.attach(row1_);
  row2Key_.attach(row2_);
  padKey_.attach(padHolder_);

  area_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::POINTER_MOTION_MASK);
  drag_ = Gtk::GestureDrag::create(area_);
  drag_->set_propagation_phase(Gtk::PHASE_CAPTURE);
  drag_->signal_drag_begin().connect([this](double, double) { lastDragOffset_ = 0; });
  drag_->signal_drag_update().connect([this](double, double offsetY) {
    double delta = offsetY - lastDragOffset_;
    lastDragOffset_ = offsetY;
    model_.dragUpdate(delta);
  });
  drag_->signal_drag_end().connect([this](double, double) { model_.dragEnd(); });
  // The column is as wide as the panel; its height is the levels' sum.
  // A request made during the allocation would wait for the next one: made
  // right after it.
  layout_.signal_size_allocate().connect([this](Gtk::Allocation& a) {
    if (a.get_width() == columnWidth_) return;
    columnWidth_ = a.get_width();
    std::weak_ptr<bool> alive = alive_;
    Glib::signal_idle().connect_once([this, alive] {
      if (!alive.lock()) return;
      sizeColumn();
      padView_->setRoom(columnWidth_, CallActionButtonsModel::btmHeights()[BtmExpansion::dtmf]);
    });
  });

  // Tab moves into what the level hides: a button of the second row shows
  // its row. The closed pad and its hang-up line take no focus, nor do the
  // handle and the rows hidden above the open pad.
  row2_.signal_set_focus_child().connect([this](Gtk::Widget* child) {
    if (child) model_.showSecondRow();
  });
  auto focusOnlyAt = [this](Gtk::Widget& part, bool atPad) {
    part.signal_focus().connect(
        [this, &part, atPad](Gtk::DirectionType) {
          if ((model_.level() == BtmExpansion::dtmf) != atPad) g_signal_stop_emission_by_name(part.gobj(), "focus");
          return false;
        },
        false);
  };
  focusOnlyAt(padHolder_, true);
  focusOnlyAt(hangupLine_, true);
  focusOnlyAt(handleBox_, false);
  focusOnlyAt(row1_, false);
  focusOnlyAt(row2_, false);

  buildPad();
  elements::redrawWhileMapped(*this, model_, {this}, [this] { redraw(); });
  // After the first frame: measure the parts.
  std::weak_ptr<bool> alive = alive_;
  layoutCheck_ = signal_map().connect([this, alive] {
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.lock()) afterLayout();
    });
    layoutCheck_.disconnect();
  });
  redraw();
  show_all();
}

CallActionButtons::~CallActionButtons() {
  *alive_ = false;
  context_.setMounted(false);
  animation_.disconnect();
  layoutCheck_.disconnect();
  focusOnShow_.disconnect();
  model_.deregister({this});
}

// The DTMF pad: a DialpadInput of area "dtmfpad".
void CallActionButtons::buildPad() {
  padModel_ = std::make_unique<DialpadModel>(context_, model_.dtmfPadOptions());
  padView_ = std::make_unique<DialpadView>(*padModel_, "dtmfpad");
  padView_->setButtonColor(Calors::forBrightness(Brightness::light).scheme().primary.css());
  padView_->setShown(model_.level() == BtmExpansion::dtmf);
  padScroll_.add(*padView_);
  elements::scrollWhereTaller(padScroll_, *padView_);
  padHolder_.pack_start(padScroll_, true, true);
}

void CallActionButtons::redraw() {
  if (afterPress_.postpones()) return;
  auto rows = model_.rows();
  const std::string focused = elements::focusedNameWithin(column_);
  for (int i = 0; i < 2; i++) {
    Gtk::Box& row = i == 0 ? row1_ : row2_;
    for (auto* child : row.get_children()) row.remove(*child);
    for (const auto& entry : rows[static_cast<size_t>(i)]) row.pack_start(*makeIconButton(entry.spec), true, false);
  }
  for (auto* child : hangupLine_.get_children()) hangupLine_.remove(*child);
  for (const auto& entry : rows[0]) {
    if (entry.button != ActionButton::hangup) continue;
    IconButtonSpec spec = entry.spec;
    spec.key = "callactions.pad_hangup";
    hangupLine_.pack_start(*makeIconButton(spec), true, false);
  }
  const auto level = model_.level();
  setHandleWords(level);
  setBackground(area_, level == BtmExpansion::dtmf ? Calors::current().scheme().secondary.withAlpha(0.8).css()
                                                   : Calors::current().callScreenContainers().css());
  auto& heights = CallActionButtonsModel::btmHeights();
  if (auto* top = get_toplevel(); top && top->get_is_toplevel() && top->get_allocated_height() > 1) {
    heights[BtmExpansion::dtmf] =
        std::max(calcDialpadHeight(top->get_allocated_height(), 0, true), padLeastHeight(*this, kMinDtmfPadHeight));
  }
  // A screen lower than the pad's readable height: smaller keys, the
  // hang-up line still in view.
  if (room_ > 0) {
    heights[BtmExpansion::dtmf] = std::clamp(room_ - hangupLineHeight(), 1.0, heights[BtmExpansion::dtmf]);
  }
  padView_->setRoom(columnWidth_, heights[BtmExpansion::dtmf]);
  // Closed, the pad lies below the panel's edge: no focus goes there.
  padView_->setShown(level == BtmExpansion::dtmf);
  sizeColumn();
  animateTo(level == BtmExpansion::dtmf ? heights[level] + hangupLineHeight() : heights[level],
            level == BtmExpansion::dtmf ? -heights[BtmExpansion::twoRows] : 0);
  mapLevelParts(false);
  show_all();
  elements::refocusByName(column_, focused);
  const auto before = drawnLevel_;
  drawnLevel_ = level;
  if (before) focusForLevel(*before, level);
  focusMainAction(false);
}

void CallActionButtons::setRoom(int height) {
  if (height == room_) return;
  room_ = height;
  redraw();
}

void CallActionButtons::focusMainActionWhenShown() {
  if (get_mapped()) {
    focusMainAction(true);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  focusOnShow_ = signal_map().connect([this, alive] {
    focusOnShow_.disconnect();
    // After the frame's allocation: the rows are built by then.
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.lock()) focusMainAction(true);
    });
  });
}

void CallActionButtons::focusMainAction(bool opening) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (!window || !get_mapped() || navigatorKey().overlay()) return;
  Gtk::Widget* current = window->get_focus();
  const bool gone = !current || !current->get_mapped();
  // A field the user types in keeps the keyboard.
  const bool typing = current && GTK_IS_EDITABLE(current->gobj()) && current->get_mapped();
  if (!gone && (!opening || typing)) return;
  const std::string name = "callactions." + actionButtonName(model_.mainAction());
  auto* button = elements::findNamed(row1_, name);
  if (!button || !button->get_mapped()) return;
  // Sets the window's focus widget only: the window is not raised or
  // activated.
  button->grab_focus();
}

void CallActionButtons::mapLevelParts(bool settled) {
  // The toolkit counts every mapped widget as showing, even where the
  // panel's edge cuts it away: screen readers would list the closed pad's
  // keys and its second hang-up button, or the rows above the open pad.
  const bool pad = model_.level() == BtmExpansion::dtmf;
  for (Gtk::Widget* part : {static_cast<Gtk::Widget*>(&padHolder_), static_cast<Gtk::Widget*>(&hangupLine_)}) {
    if (pad || settled) part->set_child_visible(pad);
  }
  for (Gtk::Widget* part : {static_cast<Gtk::Widget*>(&handleBox_), static_cast<Gtk::Widget*>(&row1_),
                            static_cast<Gtk::Widget*>(&row2_)}) {
    if (!pad || settled) part->set_child_visible(!pad);
  }
}

void CallActionButtons::setHandleWords(BtmExpansion level) {
  const S& texts = context_.texts();
  setIconButtonText(handleButton_,
                    level == BtmExpansion::oneRow ? texts.actionShowDetails() : texts.actionHideDetails());
}

void CallActionButtons::focusForLevel(BtmExpansion before, BtmExpansion now) {
  if (before == now) return;
  if (now == BtmExpansion::dtmf) {
    // The pad opened: its first key has the focus.
    if (auto* key = elements::findNamed(padHolder_, "dtmfpad.key_1")) key->grab_focus();
    return;
  }
  if (before != BtmExpansion::dtmf) return;
  // The pad closed: the focus, unless the user has it elsewhere, goes back
  // to the keypad button (not to the pad's hidden keys or close button).
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* current = window ? window->get_focus() : nullptr;
  if (current && !current->is_ancestor(*this)) return;
  if (auto* button = elements::findNamed(row2_, "callactions.dtmf")) button->grab_focus();
}

double CallActionButtons::hangupLineHeight() {
  int minimum = 0;
  int natural = 0;
  hangupLine_.get_preferred_height(minimum, natural);
  return minimum + hangupLine_.get_margin_bottom();
}

void CallActionButtons::sizeColumn() {
  auto& heights = CallActionButtonsModel::btmHeights();
  column_.set_size_request(std::max(1, columnWidth_),
                           static_cast<int>(heights[BtmExpansion::twoRows] + heights[BtmExpansion::dtmf] +
                                            hangupLineHeight()));
}

void CallActionButtons::animateTo(double height, double top) {
  if (shownHeight_ < 0) {
    shownHeight_ = height;
    shownTop_ = top;
    toHeight_ = height;
    toTop_ = top;
    placeColumn();
    mapLevelParts(true);
    return;
  }
  if (height == toHeight_ && top == toTop_) {
    if (!animation_.connected()) mapLevelParts(true);
    return;
  }
  fromHeight_ = shownHeight_;
  fromTop_ = shownTop_;
  toHeight_ = height;
  toTop_ = top;
  animationStart_ = g_get_monotonic_time();
  animation_.disconnect();
  animation_ = Glib::signal_timeout().connect(
      [this] {
        double t = static_cast<double>(g_get_monotonic_time() - animationStart_) /
                   (1000.0 * static_cast<double>(CallActionButtonsModel::kAnimation.count()));
        t = std::min(1.0, t);
        shownHeight_ = fromHeight_ + (toHeight_ - fromHeight_) * t;
        shownTop_ = fromTop_ + (toTop_ - fromTop_) * t;
        placeColumn();
        if (t >= 1.0) mapLevelParts(true);
        return t < 1.0;
      },
      16);
}

void CallActionButtons::placeColumn() {
  area_.set_size_request(-1, static_cast<int>(shownHeight_));
  layout_.move(column_, 0, static_cast<int>(shownTop_));
}

void CallActionButtons::afterLayout() {
  double handle = elements::getKeyHeight(handleKey_);
  double first = elements::getKeyHeight(row1Key_);
  double second = elements::getKeyHeight(row2Key_);
  double pad = elements::getKeyHeight(padKey_);
  if (handle <= 0 || first <= 0) return;
  if (pad <= 0) pad = CallActionButtonsModel::btmHeights()[BtmExpansion::dtmf];
  model_.afterLayout(handle, first + 8, second + 8, pad);
}

}  // namespace call_screens
