/*
 * Fills the bar from model_, dnd_ and vmb_ and sends taps and long presses back to them. A change
 * in one of the three runs redraw(), which lists the controls needed and compares this with the
 * last list: an equal list only runs the update closure of each control, a different one builds
 * the search header or the row anew. The forwarding and group panels live outside the bar;
 * registerOverlays() gives the enclosing RootFrame a builder for each, and the builder reads the
 * model's open overlay when it is run.
 */
#include "views/top_bar/top_bar_view.h"

#include <glibmm/markup.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/grid.h>
#include <gtkmm/separator.h>
#include <gtkmm/switch.h>

#include "call/call_control_services.h"
#include "feature_handling/group_managers.h"
#include "helper/shown_text.h"
#include "l10n/s.h"
#include "ui/elements/fwd_titles.h"
#include "views/elements/account_register_circle_view.h"
#include "views/elements/label_fit.h"
#include "views/root_frame.h"
#include "views/widget_names.h"

namespace topbar {

using feature_handling::FwdType;

namespace {
const char* kDndGlyph = "\u2298";
const char* kVmbGlyph = "\u2709";
const char* kFwdGlyph = "\u21aa";
const char* kAnonymousGlyph = "\u29b8";
const char* kGroupGlyph = "\u2637";
const char* kLockGlyph = "\U0001F512";

const char* fwdGlyph(FwdType type) {
  switch (type) {
    case FwdType::immediate: return kFwdGlyph;
    case FwdType::busy: return "\u260e";
    case FwdType::timeout: return "\u2197";
  }
  return kFwdGlyph;
}

// A control: a press button around an icon.
struct IconControl {
  std::unique_ptr<PressButton> button = std::make_unique<PressButton>();
  // A managed child of the button, so this pointer is valid only as long as the button lives.
  BadgedIcon* icon = nullptr;
};

IconControl iconControl(const std::string& name, const std::string& glyph, Color color, const std::string& tooltip,
                        int points = 18) {
  IconControl control;
  auto* icon = Gtk::make_managed<BadgedIcon>(glyph, points);
  icon->set(glyph, color);
  control.icon = icon;
  control.button->add(*icon);
  setIconButtonText(*control.button, tooltip);
  nameWidget(*control.button, name);
  return control;
}
}  // namespace

// ---- registration indicator ----

namespace {
// The circle inside a box that sees presses first: a long press claims the
// press, so the circle's click does not follow.
class RegisterIndicator : public Gtk::EventBox {
 public:
  RegisterIndicator(bool interactive, std::function<void()> onLongPress)
      : circle_(AccountRegisterCircleModel::Options{true, interactive, false}, "topbar.register"),
        onLongPress_(std::move(onLongPress)) {
    nameWidget(*this, "topbar.register");
    set_visible_window(false);
    add(circle_);
    longPress_ = Gtk::GestureLongPress::create(*this);
    // The capture phase runs from the outer widget inwards, which is what lets this gesture see
    // the press before the circle.
    longPress_->set_propagation_phase(Gtk::PHASE_CAPTURE);
    longPress_->signal_pressed().connect([this](double, double) {
      longPress_->set_state(Gtk::EVENT_SEQUENCE_CLAIMED);
      // The callback is copied and run from the main loop once the gesture's handler has returned,
      // so it does not need this box any more if the row has been rebuilt by then.
      auto onLongPress = onLongPress_;
      Glib::signal_idle().connect_once([onLongPress] { onLongPress(); });
    });
    // The keyboard's long press: the context key on the focused circle
    // (its key events pass up to this box).
    signal_popup_menu().connect([this] {
      auto onLongPress = onLongPress_;
      onLongPress();
      return true;
    });
  }

 private:
  AccountRegisterCircle circle_;
  std::function<void()> onLongPress_;
  Glib::RefPtr<Gtk::GestureLongPress> longPress_;
};
}  // namespace

std::unique_ptr<Gtk::Widget> makeRegisterIndicator(bool interactive, std::function<void()> onLongPress) {
  return std::make_unique<RegisterIndicator>(interactive, std::move(onLongPress));
}

// ---- the bar ----

TopBarView::TopBarView(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls)
    : model_(link, std::move(calls)),
      dnd_([this] { model_.longPress(ControlKind::dnd); }),
      vmb_(link.animation(), [this] { model_.openVoicemail(); }),
      animation_(link.animation()) {
  nameWidget(*this, "topbar.bar");
  set_size_request(-1, TopBarModel::kBarHeight);
  add(bar_);
  nameWidget(menu_, "topbar.menu");
  setIconButtonText(menu_, S::current().actionOpenMenu());
  menu_.add(menuIcon_);
  menu_.onTap([this] { model_.openDrawer(); });
  bar_.pack_start(menu_, Gtk::PACK_SHRINK);
  title_.set_text(S::current().title());
  title_.set_margin_start(16);
  bar_.pack_start(title_, Gtk::PACK_SHRINK);
  actions_.set_hexpand(true);
  bar_.pack_start(actions_, Gtk::PACK_EXPAND_WIDGET);
  rowScroll_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  rowScroll_.set_hexpand(true);
  row_.set_halign(Gtk::ALIGN_END);
  row_.set_valign(Gtk::ALIGN_CENTER);
  rowScroll_.add(row_);
  nameWidget(rowScroll_, "topbar.row");
  rowScroll_.add_events(Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK);
  // Connected ahead of the scrolled window's own handler (the false below), and returning true
  // ends the event here, so a vertical wheel moves the row sideways by onWheel() alone.
  rowScroll_.signal_scroll_event().connect(
      [this](GdkEventScroll* event) {
        onWheel(event);
        return true;
      },
      false);
  rowScroll_.get_hadjustment()->signal_value_changed().connect([this] { model_.onRowScrolled(); });

  model_.registerVoid({this}, [this] { redraw(); });
  dnd_.registerVoid({this}, [this] { redraw(); });
  vmb_.registerVoid({this}, [this] { redraw(); });
  // The main page redrew: search, calls and badges may have changed.
  mainPageLink().registerVoid({this}, [this] { model_.refresh(); });
  // A mapped bar has its parents, which registerOverlays() climbs and which are absent in the
  // constructor; a redraw skipped while unmapped is made up here as well.
  signal_map().connect([this] {
    registerOverlays();
    if (stale_) redraw();
  });
  signal_size_allocate().connect([this](Gtk::Allocation&) {
    // narrow_ is the value the last redraw used, so an ordinary resize causes no redraw. The
    // redraw waits for the main loop because showing and hiding children in the middle of an
    // allocation would upset the layout under way.
    if (model_.narrow() != narrow_) Glib::signal_idle().connect_once([this] { redraw(); });
  });
  initThemeListening();
  redraw();
}

TopBarView::~TopBarView() {
  stopThemeListening();
  *alive_ = false;
  mainPageLink().deregister({this});
  vmb_.deregister({this});
  dnd_.deregister({this});
  model_.deregister({this});
}

void TopBarView::redraw() {
  if (!get_mapped() && redraws_ > 0) {
    stale_ = true;
    return;
  }
  stale_ = false;
  redraws_++;
  narrow_ = model_.narrow();
  override_background_color(Gdk::RGBA(model_.barColor().css()));
  // show_all_children() below would bring back a button that should be hidden, hence the flag; the
  // title gets the opposite one.
  menu_.set_no_show_all(!narrow_);
  // With its icon: hidden with the button while the window was wide, the
  // icon stayed hidden when the button alone came back (an empty button).
  if (narrow_) {
    menu_.show_all();
  } else {
    menu_.hide();
  }
  menuIcon_.set("\u2630", Calors::current().menuText());
  menuIcon_.setBadge(model_.drawerBadge(), &animation_);
  title_.set_visible(!narrow_);
  title_.set_no_show_all(narrow_);

  // The same controls are updated in place, so a press held on one of them
  // survives a redraw; a changed row is built anew.
  std::vector<std::string> layout;
  // The strings collected here decide between update and rebuild. If a row of dnd and the register
  // circle goes from interactive to passive, its third and last string changes and the row is
  // rebuilt, as the circle takes that flag only in its constructor.
  auto header = model_.actionsWidth() > 0 ? model_.searchHeader() : std::nullopt;
  if (model_.actionsWidth() <= 0) {
    layout.push_back("empty");
  } else if (header) {
    layout.push_back("search:" + *header);
  } else {
    for (const auto& control : model_.row()) layout.push_back(control.name());
    layout.push_back(model_.interactiveRegisterIndicator() ? "interactive" : "passive");
  }
  if (layout == layout_ && redraws_ > 1) {
    for (auto& control : controls_) control.update();
    return;
  }
  layout_ = layout;
  // The children leave their containers before search_.reset() and controls_.clear() destroy them.
  // get_children() returns a list of its own, so removing while looping does not disturb it;
  // rowScroll_ is a member and is only taken out.
  for (auto* child : actions_.get_children()) actions_.remove(*child);
  search_.reset();
  for (auto* child : row_.get_children()) row_.remove(*child);
  controls_.clear();
  if (model_.actionsWidth() > 0) {
    if (header) {
      buildSearchHeader(*header);
    } else {
      buildRow();
      actions_.pack_start(rowScroll_, Gtk::PACK_EXPAND_WIDGET);
    }
  }
  show_all_children();
  menu_.set_visible(narrow_);
  title_.set_visible(!narrow_);
}

void TopBarView::buildSearchHeader(const std::string& header) {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup(coloredMarkup(header, Calors::current().scheme().onSurfaceVariant, "size=\"18pt\""));
  elements::ellipsizeWithTooltip(*label, 2);
  label->set_xalign(0);
  nameWidget(*label, "topbar.search_header");
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* close = Gtk::make_managed<PressButton>();
  auto* icon = Gtk::make_managed<BadgedIcon>("\u2715", 24);
  icon->set("\u2715", shade::darkRed);
  close->add(*icon);
  nameWidget(*close, "topbar.search_close");
  close->onTap([this] { model_.closeSearch(); });
  box->pack_end(*close, Gtk::PACK_SHRINK);
  actions_.pack_start(*box, Gtk::PACK_EXPAND_WIDGET);
  search_ = std::move(box);
}

// Running update() before the widget is packed gives it its full state, so builders need not
// repeat it: the voicemail badge and the group number are set only there.
void TopBarView::addControl(Control control) {
  control.update();
  row_.pack_start(*control.widget, Gtk::PACK_SHRINK);
  controls_.push_back(std::move(control));
}

void TopBarView::buildRow() {
  for (const auto& control : model_.row()) {
    switch (control.kind) {
      case ControlKind::group: addControl(makeGroupButton(control.grpId)); break;
      case ControlKind::anonymous: addControl(makeAnonymousButton()); break;
      case ControlKind::forwarding: addControl(makeForwardingButton()); break;
      case ControlKind::dnd: addControl(makeDndButton()); break;
      case ControlKind::vmb: addControl(makeVmbButton()); break;
      case ControlKind::registerCircle:
        // The empty update means the circle is not touched by an in-place redraw; a change of its
        // interactive flag reaches it through a rebuild instead.
        addControl({makeRegisterIndicator(model_.interactiveRegisterIndicator(),
                                          [this] { model_.longPress(ControlKind::registerCircle); }),
                    [] {}});
        break;
    }
  }
}

TopBarView::Control TopBarView::makeDndButton() {
  auto control = iconControl("topbar.dnd", kDndGlyph, dnd_.color(), dnd_.tooltip());
  // Pointer input is ignored while the state is unknown or turning.
  control.button->onTap([this] { dnd_.tap(); });
  control.button->onLongPress([this] { dnd_.longPress(); });
  // Taken before the move below. The unique_ptr changes hands but the button stays at the same
  // address, so the closure's raw pointers hold for as long as the Control owns the button.
  auto* button = control.button.get();
  auto* icon = control.icon;
  return {std::move(control.button), [this, button, icon] {
            icon->set(kDndGlyph, dnd_.color());
            setIconButtonText(*button, dnd_.tooltip());
          }};
}

TopBarView::Control TopBarView::makeVmbButton() {
  auto control = iconControl("topbar.vmb", kVmbGlyph, Calors::current().scheme().secondary, vmb_.tooltip(), 21);
  control.button->onTap([this] { vmb_.press(); });
  control.button->onLongPress([this] { vmb_.longPress(); });
  auto* button = control.button.get();
  auto* icon = control.icon;
  return {std::move(control.button), [this, button, icon] {
            Color color = Calors::current().scheme().secondary;
            icon->set(kVmbGlyph, vmb_.faded() ? color.withAlpha(0.5) : color);
            // The icon stores a pointer to the animation, not a copy, so the animation has to
            // outlive the control.
            icon->setBadge(vmb_.badge(), &vmb_.animation());
            icon->setWarning(vmb_.warning());
            setIconButtonText(*button, vmb_.tooltip());
          }};
}

TopBarView::Control TopBarView::makeForwardingButton() {
  auto control = iconControl("topbar.fwd", kFwdGlyph, model_.forwardingColor(), S::current().tooltipScortcutFWD());
  PressButton* button = control.button.get();
  // The corner is measured at each tap because scrolling or resizing moves the button.
  // registerOverlays() comes before tapForwarding(), so the frame has been given its builder by
  // the time the model handles the tap.
  control.button->onTap([this, button] {
    auto [right, bottom] = anchorOf(*button);
    registerOverlays();
    model_.tapForwarding(right, bottom);
  });
  control.button->onLongPress([this] { model_.longPress(ControlKind::forwarding); });
  auto* icon = control.icon;
  return {std::move(control.button), [this, icon] { icon->set(kFwdGlyph, model_.forwardingColor()); }};
}

TopBarView::Control TopBarView::makeAnonymousButton() {
  auto control = iconControl("topbar.anonymous", kAnonymousGlyph, model_.anonymousColor(), model_.anonymousTooltip());
  control.button->onTap([this] { model_.tapAnonymous(); });
  control.button->onLongPress([this] { model_.longPress(ControlKind::anonymous); });
  auto* button = control.button.get();
  auto* icon = control.icon;
  return {std::move(control.button), [this, button, icon] {
            icon->set(kAnonymousGlyph, model_.anonymousColor());
            setIconButtonText(*button, model_.anonymousTooltip());
          }};
}

TopBarView::Control TopBarView::makeGroupButton(const std::string& grpId) {
  auto button = std::make_unique<PressButton>();
  nameWidget(*button, "topbar.group_" + grpId);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* icon = Gtk::make_managed<BadgedIcon>(kGroupGlyph, 12);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* nr = Gtk::make_managed<Gtk::Label>();
  elements::ellipsizeWithTooltip(*nr);
  box->pack_start(*nr, Gtk::PACK_SHRINK);
  button->add(*box);
  PressButton* self = button.get();
  button->onTap([this, self, grpId] {
    auto [right, bottom] = anchorOf(*self);
    registerOverlays();
    model_.tapGroup(grpId, right, bottom);
  });
  button->onLongPress([this] { model_.longPress(ControlKind::group); });
  // The group is looked up by id on every update, since its colour, tooltip and number can change
  // under the same button; if the id is no longer in the list, the button keeps its last look.
  return {std::move(button), [this, self, icon, nr, grpId] {
            for (const auto& menu : model_.groupMenus()) {
              if (menu.grpId != grpId) continue;
              self->set_tooltip_text(helper::tooltipText(menu.tooltip));  // the PBX's names
              icon->set(kGroupGlyph, menu.iconColor);
              if (menu.loggedInOutgoing) {
                // The number goes into markup put together by hand, so it is escaped: a text such
                // as 1&2 would otherwise make the markup invalid and the label would not show it.
                nr->set_markup("<span background=\"" + shade::green.css() +
                               "\" foreground=\"white\" weight=\"bold\" size=\"85%\">" +
                               Glib::Markup::escape_text(menu.nr) + "</span>");
              } else {
                nr->set_markup(coloredMarkup(menu.nr, Calors::current().scheme().secondary, "size=\"85%\""));
              }
            }
          }};
}

// Gives the lower right corner of the widget in window coordinates: a button 40 wide and 48 high
// whose origin lies at (300, 4) yields (340, 52).
std::pair<int, int> TopBarView::anchorOf(Gtk::Widget& widget) {
  int x = 0, y = 0;
  Gtk::Widget* top = widget.get_toplevel();
  widget.translate_coordinates(*top, widget.get_allocated_width(), widget.get_allocated_height(), x, y);
  return {x, y};
}

void TopBarView::onWheel(GdkEventScroll* event) {
  double delta = 0;
  if (event->direction == GDK_SCROLL_SMOOTH) {
    // Smooth devices report fractions; the horizontal part counts only if the vertical one is 0.
    // Plain wheel steps count as 1 for down or right and as -1 otherwise.
    delta = event->delta_y != 0 ? event->delta_y : event->delta_x;
  } else if (event->direction == GDK_SCROLL_DOWN || event->direction == GDK_SCROLL_RIGHT) {
    delta = 1;
  } else {
    delta = -1;
  }
  auto adjustment = rowScroll_.get_hadjustment();
  const double step = 40.0;
  // The last argument is the largest offset the row can have: content 500 wide in a view of 300
  // gives 200. A wheel step asks for 40 pixels, so from 180 the wish is 220, beyond that limit.
  adjustment->set_value(clampScroll(adjustment->get_value(), delta * step,
                                    adjustment->get_upper() - adjustment->get_page_size()));
}

// ---- overlays ----

void TopBarView::registerOverlays() {
  // Looks for the nearest RootFrame above the bar. Without one the call has no effect, and the
  // next mapping or the next tap on a forwarding or group button tries again.
  RootFrame* frame = nullptr;
  for (Gtk::Widget* w = get_parent(); w && !frame; w = w->get_parent()) frame = dynamic_cast<RootFrame*>(w);
  if (!frame) return;
  for (OverlayKind kind : {OverlayKind::forwarding, OverlayKind::group}) {
    std::weak_ptr<bool> alive = alive_;
    frame->addOverlay(overlayName(kind), [this, alive, kind]() -> std::unique_ptr<Gtk::Widget> {
      // The frame can run the builder after the view is gone; the weak pointer is then expired and
      // an empty box is returned without touching the view.
      if (!alive.lock()) return std::make_unique<Gtk::Box>();
      return placedOverlay(kind);
    });
  }
}

std::unique_ptr<Gtk::Widget> TopBarView::placedOverlay(OverlayKind kind) {
  const auto& open = model_.overlay();
  // Both kinds have a builder but the model holds at most one open overlay, so the builder of the
  // other kind, or of a closed panel, answers with an empty box.
  if (!open || open->kind != kind) return std::make_unique<Gtk::Box>();
  auto panel = std::make_unique<Gtk::Frame>();
  nameWidget(*panel, kind == OverlayKind::forwarding ? "fwdoverlay.panel" : "groupoverlay.panel");
  panel->set_shadow_type(Gtk::SHADOW_OUT);
  // Aligned to the start on both axes, the panel uses its margins as x and y position; the -1
  // below leaves the height to the content.
  panel->set_halign(Gtk::ALIGN_START);
  panel->set_valign(Gtk::ALIGN_START);
  panel->set_margin_start(open->place.left);
  panel->set_margin_top(open->place.top);
  panel->set_size_request(open->place.width, -1);
  Color background = Calors::currentMode() == Brightness::dark ? Calors::current().dialpadBackground()
                                                                          : Calors::current().scheme().surface;
  panel->override_background_color(Gdk::RGBA(background.css()));
  auto content = kind == OverlayKind::forwarding ? buildForwardingOverlay() : buildGroupOverlay(open->grpId);
  // Ownership passes from the unique_ptr to the frame, which destroys the content together with
  // the panel.
  panel->add(*Gtk::manage(content.release()));
  return panel;
}

std::unique_ptr<Gtk::Widget> TopBarView::buildForwardingOverlay() {
  auto grid = std::make_unique<Gtk::Grid>();
  grid->set_row_spacing(4);
  grid->set_column_spacing(8);
  grid->set_margin_start(8);
  grid->set_margin_end(8);
  grid->set_margin_top(8);
  grid->set_margin_bottom(8);
  int line = 0;
  for (const auto& entry : model_.forwardingEntries()) {
    const std::string type(feature_handling::fwdTypeName(entry.type));
    auto* icon = Gtk::make_managed<Gtk::Label>();
    icon->set_markup(coloredMarkup(fwdGlyph(entry.type), Calors::current().scheme().secondary, "size=\"16pt\""));
    grid->attach(*icon, 0, line);
    auto* field = Gtk::make_managed<Gtk::Entry>();
    nameWidget(*field, "fwdoverlay." + type + "_target");
    nameField(*field, fwdTitle(entry.type, S::current()));
    field->set_text(entry.target);
    field->set_hexpand(true);
    field->set_editable(entry.editable);
    // A read-only field also gives up the focus, so the Tab key passes it by.
    field->set_can_focus(entry.editable);
    field->override_color(Gdk::RGBA(Calors::current().menuTextD(entry.readOnlyStyle).css()));
    grid->attach(*field, 1, line);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    nameWidget(*toggle, "fwdoverlay." + type + "_switch");
    toggle->set_active(entry.switchOn);
    toggle->set_sensitive(entry.switchEnabled);
    toggle->set_valign(Gtk::ALIGN_CENTER);
    FwdType fwdType = entry.type;
    // Connected after set_active(), which could itself emit this signal and send a request during
    // the build. Returning true keeps GTK's default handler from setting the switch's state to
    // match the new position.
    toggle->signal_state_set().connect(
        [this, fwdType, field](bool on) {
          // The text is read now and the model is called from the main loop: by then the overlay
          // may have been rebuilt, and a rebuild caused by the call does not destroy the switch
          // inside its own handler.
          std::string text = field->get_text();
          Glib::signal_idle().connect_once([this, fwdType, on, text] { model_.switchForwarding(fwdType, on, text); });
          return true;
        },
        false);
    grid->attach(*toggle, 2, line);
    line++;
  }
  return grid;
}

std::unique_ptr<Gtk::Widget> TopBarView::buildGroupOverlay(const std::string& grpId) {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  box->set_margin_start(8);
  box->set_margin_end(8);
  box->set_margin_top(8);
  box->set_margin_bottom(8);
  auto [name, nr] = model_.groupHeader(grpId);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* nameLabel = Gtk::make_managed<Gtk::Label>();
  nameLabel->set_markup("<b>" + Glib::Markup::escape_text(name) + "</b>");
  elements::ellipsizeWithTooltip(*nameLabel);
  nameLabel->set_xalign(0);
  header->pack_start(*nameLabel, Gtk::PACK_EXPAND_WIDGET);
  auto* nrLabel = Gtk::make_managed<Gtk::Label>(nr);
  elements::ellipsizeWithTooltip(*nrLabel);
  header->pack_start(*nrLabel, Gtk::PACK_SHRINK);
  box->pack_start(*header, Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto rows = model_.groupSwitches(grpId);
  for (std::size_t i = 0; i < rows.size(); i++) {
    const SwitchRow& row = rows[i];
    // The order of groupSwitches() carries the meaning: row 0 is the incoming switch and any later
    // row counts as outgoing, both for the widget name and for chooseGroupSwitch().
    const bool incoming = i == 0;
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* title = Gtk::make_managed<Gtk::Label>(row.title);
    title->set_xalign(0);
    line->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
    const std::string name = std::string("groupoverlay.") + (incoming ? "incoming" : "outgoing");
    // A lock stands in place of the switch but takes the same widget name, and nothing is
    // connected to it, so the row cannot be changed here.
    if (row.trailing == Trailing::greenLock || row.trailing == Trailing::lock) {
      auto* lock = Gtk::make_managed<Gtk::Label>();
      lock->set_markup(coloredMarkup(kLockGlyph, row.trailing == Trailing::greenLock ? shade::green
                                                                                    : Calors::current().scheme().secondary));
      nameWidget(*lock, name);
      line->pack_end(*lock, Gtk::PACK_SHRINK);
    } else {
      auto* toggle = Gtk::make_managed<Gtk::Switch>();
      nameWidget(*toggle, name);
      toggle->set_active(row.on);
      toggle->set_sensitive(row.enabled());
      toggle->set_valign(Gtk::ALIGN_CENTER);
      std::string id = grpId;
      // The new position is ignored: the model is told only the group and whether the incoming
      // switch was touched. As in the forwarding overlay, true leaves the state alone and the call
      // waits for the main loop.
      toggle->signal_state_set().connect(
          [this, id, incoming](bool) {
            Glib::signal_idle().connect_once([this, id, incoming] { model_.chooseGroupSwitch(id, incoming); });
            return true;
          },
          false);
      line->pack_end(*toggle, Gtk::PACK_SHRINK);
    }
    box->pack_start(*line, Gtk::PACK_SHRINK);
  }
  return box;
}

}  // namespace topbar
