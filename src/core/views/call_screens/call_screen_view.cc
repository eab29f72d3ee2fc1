/*
 * Shows the running calls: a centre with one slot for the main call and one for the second, and in
 * front of it a column of information bar, bubbles and action buttons. Model changes arrive at
 * redraw(), which creates, updates or replaces the parts of the column and then rebuilds the
 * centre. A view that is realized but not mapped just marks itself stale and catches up at its
 * next map. A new size goes through an idle callback to the button panel and the centre.
 */
#include "views/call_screens/call_screen_view.h"

#include <algorithm>

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>

#include "contacts/call_contacts.h"
#include "l10n/s.h"
#include "ui/app_colors.h"
#include "ui/elements/helper.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/call_screens/call_action_buttons_view.h"
#include "views/call_screens/call_screen_elements_view.h"
#include "views/call_screens/expandable_top_area_view.h"
#include "views/elements/activatable_box.h"
#include "views/elements/contacts_avatar_view.h"
#include "views/elements/height_room.h"
#include "views/elements/toast_room.h"
#include "views/screen_registry.h"
#include "views/widget_names.h"

namespace call_screens {
namespace {

// A provider added to one style context styles that widget alone, not its children, so the * in
// the rule reaches no further.
void paint(Gtk::Widget& widget, const std::string& rule) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data("* { " + rule + " }");
  widget.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

elements::TextStyle style(double size, Color color) {
  elements::TextStyle s;
  s.fontSize = size;
  s.color = color;
  return s;
}

// The toplevel is measured because a view without an allocation has no useful width of its own
// yet. The height passed is 0 as just the width of the result is read.
int contentWidth(Gtk::Widget& widget) {
  auto* top = widget.get_toplevel();
  int width = top ? top->get_allocated_width() : widget.get_allocated_width();
  return elements::getWidgetSize({width, 0}).width;
}

}  // namespace

// One bubble, collapsed or expanded ("bubbles.call_<callId>").
class BubbleView : public elements::ActivatableBox {
 public:
  // The callbacks below keep context and area by reference, so both must outlive the bubble. The
  // width is kept too: later rebuilds of this bubble lay out for the width it was made with.
  BubbleView(ViewContext& context, BubblesAreaModel& area, const UiCallPtr& call, bool expanded, int width)
      : model_(call, expanded, area.mainCall(), area.secondCall()), mixin_(context, [] {}), expanded_(expanded) {
    nameWidget(*this, "bubbles.call_" + std::to_string(call->callId));
    set_halign(Gtk::ALIGN_END);
    set_valign(Gtk::ALIGN_START);
    set_margin_top(15);
    set_margin_bottom(15);
    paint(*this, "background: " + Calors::current().callScreenContainers().css() +
                     "; border-radius: 10px 0 0 10px; padding: 8px;");
    add(content_);
    build(context, area, width);
    onActivate([&area, call] { area.tapBubble(call); });
    signal_button_release_event().connect([this](GdkEventButton*) { return runAction(); });
    model_.registerVoid({this}, [this, &context, &area, width] {
      if (get_mapped()) build(context, area, width);
    });
    show_all();
  }
  ~BubbleView() override { model_.deregister({this}); }
  bool expanded() const { return expanded_; }

 private:
  void build(ViewContext& context, BubblesAreaModel& area, int width) {
    owned_.clear();  // ours first: their rows destroy what they still hold
    for (auto* child : content_.get_children()) content_.remove(*child);
    const UiCallPtr& call = model_.call();
    // The bubble takes the focus: read as the caller it shows.
    nameForReaders(*this, call->remoteInfo.getPuiName());
    Color text = Calors::current().callScreenContainerText();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto icon = std::make_unique<StateIconView>(call, context, text.argb, expanded_ ? 24 : 20);
    row->pack_start(*icon, false, false);
    owned_.push_back(std::move(icon));
    // Collapsed, a long name wraps to two lines in a quarter of the width, 100 pixels of 400;
    // expanded, it has one line and the -1 lifts the limit.
    auto* name = makeFlexWideText(call->remoteInfo.getPuiName(), expanded_ ? 1 : 2,
                                  style(expanded_ ? 20 : 16, expanded_ ? Color{0xFFFFFFFF} : text),
                                  expanded_ ? -1 : width / 4.0);
    nameWidget(*name, "bubbles.name_" + std::to_string(call->callId));
    row->pack_start(*name, true, true);
    content_.pack_start(*row, false, false);
    if (expanded_) {
      auto* clock = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
      auto* clockIcon = Gtk::make_managed<Gtk::Image>();
      clockIcon->set_from_icon_name("alarm-symbolic", Gtk::ICON_SIZE_BUTTON);
      clock->pack_start(*clockIcon, false, false);
      auto duration = std::make_unique<CallDurationView>(call, context, style(20, Color{0xFFFFFFFF}));
      clock->pack_start(*duration, false, false);
      owned_.push_back(std::move(duration));
      clock->set_margin_top(15);
      content_.pack_start(*clock, false, false);
      BubbleSizes sizes = bubbleSizes(width);
      auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, sizes.gap);
      buttons->set_margin_top(15);
      // A waiting call's Answer among them.
      elements::keepClearOfToasts(*buttons);
      for (auto& b : bubbleButtons(context, call, area.mainCall(), area.secondCall(), mixin_.blindTransfer(call))) {
        IconButtonSpec spec;
        spec.icon = b.icon;
        spec.picture = b.picture;
        spec.color = b.color;
        spec.tooltip = b.tooltip;
        spec.onPressed = b.action;
        spec.iconSize = sizes.iconSize;
        spec.innerSpace = sizes.innerSpace;
        spec.disabled = !b.enabled;
        spec.key = b.name;
        buttons->pack_start(*makeIconButton(spec), false, false);
      }
      content_.pack_start(*buttons, false, false);
    }
    content_.show_all();
  }

  BubbleModel model_;
  CallStateMixin mixin_;  // the card's transfer action
  bool expanded_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL};
  // Declared after content_ and so destroyed before it: the state icon and the duration leave
  // their rows while those still exist.
  std::vector<std::unique_ptr<Gtk::Widget>> owned_;
};

BubblesAreaView::BubblesAreaView(ViewContext& context, std::function<void()> collapse, UiCallPtr mainCall,
                                 UiCallPtr secondCall)
    : context_(context), model_(context, std::move(collapse), std::move(mainCall), std::move(secondCall)) {
  nameWidget(*this, "bubbles.area");
  // Without a visible window the event box catches clicks but paints nothing, so the centre behind
  // it can be seen.
  set_visible_window(false);
  // A bar only when the bubbles need more room than they have; an empty
  // area shows none (the call screen's show_all must not show it again).
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroll_.set_overlay_scrolling(false);
  scroll_.set_no_show_all(true);
  list_.set_valign(Gtk::ALIGN_END);
  scroll_.add(list_);
  add(scroll_);
  // With no input to take, the release is passed on. Otherwise it counts as a tap outside, since a
  // release that a bubble has handled does not get this far.
  signal_button_release_event().connect([this](GdkEventButton*) {
    if (!model_.takesInput()) return false;
    model_.tapOutside();
    return true;
  });
  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  redraw();
}

BubblesAreaView::~BubblesAreaView() { model_.deregister({this}); }

void BubblesAreaView::update(std::function<void()> collapse, UiCallPtr mainCall, UiCallPtr secondCall) {
  model_.update(std::move(collapse), std::move(mainCall), std::move(secondCall));
  redraw();
}

void BubblesAreaView::redraw() {
  // A view not yet realized is drawn right away; one that was realized and is now hidden waits for
  // the map signal, so changes behind another screen cost no widget work.
  if (!get_mapped() && get_realized()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  int width = contentWidth(*this);
  // Reused bubbles move from bubbles_ to kept. What remains in bubbles_ is destroyed by the
  // assignment at the end, after it has left list_.
  std::map<std::string, std::unique_ptr<BubbleView>> kept;
  for (auto* child : list_.get_children()) list_.remove(*child);
  // The first call at the bottom.
  const auto& calls = model_.shownBubbles();
  // Walked backwards because pack_start fills from the top: calls A, B, C are packed as C, B, A,
  // which puts A lowest.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    const UiCallPtr& call = *it;
    bool expanded = model_.isExpanded(call);
    auto found = bubbles_.find(call->uuid);
    std::unique_ptr<BubbleView> bubble;
    // Expansion is fixed when a bubble is made, so one whose state has changed is replaced by a
    // new one rather than updated.
    if (found != bubbles_.end() && found->second->expanded() == expanded) {
      bubble = std::move(found->second);
    } else {
      bubble = std::make_unique<BubbleView>(context_, model_, call, expanded, width);
    }
    list_.pack_start(*bubble, false, false);
    kept[call->uuid] = std::move(bubble);
  }
  bubbles_ = std::move(kept);
  scroll_.show_all_children();
  scroll_.set_visible(model_.takesInput());
}

CallScreenView::CallScreenView(PlayerFactory factory) {
  nameWidget(*this, "callscreen.area");
  model_ = CallScreenModel::create(context_, std::move(factory));
  paint(background_, "background: " + Calors::current().callScreenBackground().css() + ";");
  add(background_);
  centre_.set_halign(Gtk::ALIGN_CENTER);
  centre_.set_valign(Gtk::ALIGN_CENTER);
  add_overlay(centre_);
  add_overlay(column_);
  model_->registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  signal_size_allocate().connect([this](Gtk::Allocation& a) {
    // Rebuilding the centre asks for a new layout. Without this test each of those would schedule
    // another rebuild, and so on without end.
    if (a.get_width() == width_ && a.get_height() == height_) return;
    width_ = a.get_width();
    height_ = a.get_height();
    Glib::signal_idle().connect_once([alive = std::weak_ptr<CallScreenModel>(model_), this] {
      // The idle call may run after the view has gone. The destructor disposes the model, so even
      // if someone else still holds it, disposed() tells that the view must not be touched.
      if (auto m = alive.lock(); m && !m->disposed()) {
        if (buttons_) static_cast<CallActionButtons&>(*buttons_).setRoom(actionsRoom());
        buildCentre();
      }
    });
  });
  signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        // Just the first draw closes the drawer; one opened later is left alone. The work is put
        // off to idle so that no layout changes while drawing, and the false below lets the
        // drawing go on.
        if (!drawerClosed_) {
          drawerClosed_ = true;
          Glib::signal_idle().connect_once([alive = std::weak_ptr<CallScreenModel>(model_)] {
            if (alive.expired()) return;
            if (auto* home = MyHomePageState::current(); home && home->drawerOpen()) home->setDrawerOpen(false);
          });
        }
        return false;
      },
      false);
  redraw();
}

CallScreenView::~CallScreenView() {
  // The streams come out while the model is still in use; the listener is gone before dispose(),
  // so a change made there cannot call redraw() on a view being destroyed.
  clearCentre();
  model_->deregister({this});
  model_->dispose();
}

void CallScreenView::redraw() {
  if (!get_mapped() && get_realized()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  CallScreenModel& m = *model_;
  // Handed on to the parts of the column, this holds the model weakly so that they cannot keep it
  // alive, and does nothing once it has gone.
  auto collapse = [weak = std::weak_ptr<CallScreenModel>(model_)] {
    if (auto model = weak.lock()) model->deflateBubbles();
  };
  bool keysChanged = m.bubblesKey() != bubblesKey_ || m.buttonsKey() != buttonsKey_;
  if (!topArea_) {
    topArea_ = std::make_unique<ExpandableTopArea>(collapse, m.infoBarStartsExpanded(), m.mainCall(), m.secondCall());
    topScroll_.add(*topArea_);
    elements::scrollWhereTaller(topScroll_, *topArea_);
    column_.pack_start(topScroll_, false, false);
  } else {
    static_cast<ExpandableTopArea&>(*topArea_).update(collapse, m.infoBarStartsExpanded(), m.mainCall(),
                                                       m.secondCall());
  }
  if (!m.mainCall() || keysChanged) {
    if (bubbles_) column_.remove(*bubbles_);
    if (buttons_) column_.remove(*buttons_);
    bubbles_.reset();
    buttons_.reset();
  }
  if (m.mainCall()) {
    if (!bubbles_) {
      bubbles_ = std::make_unique<BubblesAreaView>(context_, collapse, m.mainCall(), m.secondCall());
      column_.pack_start(*bubbles_, true, true);
    } else {
      bubbles_->update(collapse, m.mainCall(), m.secondCall());
    }
    if (!buttons_) {
      auto buttons = std::make_unique<CallActionButtons>(m.mainCall(), m.secondCall());
      if (height_ > 0) buttons->setRoom(actionsRoom());
      // The screen opened: its main action takes the focus. A rebuild of
      // the panel later leaves the focus where the user put it.
      if (!mainActionFocused_) buttons->focusMainActionWhenShown();
      mainActionFocused_ = true;
      buttons_ = std::move(buttons);
      // Packed from the end, the panel keeps the bottom whatever the order of rebuilding, and the
      // bubbles, packed to expand, take the height between.
      column_.pack_end(*buttons_, false, false);
    } else {
      static_cast<CallActionButtons&>(*buttons_).update(m.mainCall(), m.secondCall());
    }
  }
  bubblesKey_ = m.bubblesKey();
  buttonsKey_ = m.buttonsKey();
  column_.show_all();
  buildCentre();
}

int CallScreenView::actionsRoom() {
  // What the information bar and the bubbles need at least (each scrolls
  // beyond that) stays theirs.
  int others = 0;
  for (Gtk::Widget* part : {static_cast<Gtk::Widget*>(&topScroll_), static_cast<Gtk::Widget*>(bubbles_.get())}) {
    if (!part || !part->get_visible()) continue;
    int minimum = 0, natural = 0;
    part->get_preferred_height(minimum, natural);
    others += minimum;
  }
  // With a height of 600, a bar that needs at least 50 and bubbles that need 100, 450 is left. The
  // lower bound of 1 keeps the result positive where the others need more than the screen has.
  return std::max(1, height_ - others);
}

// The stream's widget belongs to its player: taken out before its slot goes.
void CallScreenView::clearCentre() {
  // A slot is managed, so its removal destroys it with all it still holds. The stream is told from
  // the other children by the name buildSlot() gives it, so the two names must stay equal.
  for (auto* child : centre_.get_children()) {
    if (auto* slot = dynamic_cast<Gtk::Container*>(child)) {
      for (auto* inner : slot->get_children()) {
        if (inner->get_name() == "callscreen.video") slot->remove(*inner);
      }
    }
    centre_.remove(*child);
  }
}

void CallScreenView::buildCentre() {
  clearCentre();
  CallScreenModel& m = *model_;
  if (!m.mainCall() || width_ <= 0) return;
  auto layout = centreLayout(width_, height_, m.secondCall() != nullptr,
                             CallActionButtonsModel::singleActionBtnLineSize());
  centre_.set_spacing(30);
  centre_.pack_start(*buildSlot(m.mainCall(), layout.slots[0].width, layout.budget), false, false);
  if (m.secondCall()) centre_.pack_start(*buildSlot(m.secondCall(), layout.slots[1].width, layout.budget), false, false);
  centre_.show_all();
}

Gtk::Widget* CallScreenView::buildSlot(const UiCallPtr& call, double width, double budget) {
  auto* slot = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  slot->set_size_request(static_cast<int>(width), -1);
  slot->set_valign(Gtk::ALIGN_START);
  const PlayerPtr& player = model_->playerFor(call);
  media::VideoSize size;
  bool sized = false;
  if (player) {
    if (auto known = player->videoSize()) {
      size = *known;
      sized = true;
    }
  }
  auto* video = model_->showsStream(call) ? static_cast<GtkWidget*>(player->videoWidget()) : nullptr;
  // A stream whose size is not known yet gets the avatar for now, as there is nothing to scale by.
  if (video && sized) {
    double scale = videoScale(width, budget, size.width, size.height);
    // The width comes from the height and the aspect ratio, not from the stream's own width: a
    // height of 480 at scale 0.5 and ratio 1.5 gives 240 high and 360 wide. Fractions are cut off.
    int w = static_cast<int>(size.height * scale * size.aspectRatio);
    int h = static_cast<int>(size.height * scale);
    Gtk::Widget* wrapped = Glib::wrap(video);
    // A widget has one parent at a time, so a stream still in another container must leave it
    // before it is packed here.
    if (auto* parent = wrapped->get_parent()) static_cast<Gtk::Container*>(parent)->remove(*wrapped);
    nameWidget(*wrapped, "callscreen.video");
    wrapped->set_size_request(w, h);
    wrapped->set_halign(Gtk::ALIGN_CENTER);
    slot->pack_start(*wrapped, false, false);
  } else {
    double radius = avatarRadius(width, budget);
    auto* avatar = Gtk::make_managed<elements::ContactsAvatar>(contacts::contactOf(call->remoteInfo.contact), radius,
                                                                   call->remoteInfo.imageUri);
    nameWidget(*avatar, "callscreen.avatar");
    avatar->set_halign(Gtk::ALIGN_CENTER);
    slot->pack_start(*avatar, false, false);
  }
  auto* title = makeFlexWideText(model_->title(call), 3, style(22, Color{0xFFFFFFFF}), 0.81 * width, Gtk::ALIGN_CENTER);
  title->set_justify(Gtk::JUSTIFY_CENTER);
  nameWidget(*title, "callscreen.title");
  slot->pack_start(*title, false, false);
  return slot;
}

void registerCallScreen(ScreenRegistry& registry) {
  registry.add(Screen::calls, [] { return std::make_unique<CallScreenView>(); });
}

}  // namespace call_screens
