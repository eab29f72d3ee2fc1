#include "views/top_bar/top_bar_view.h"

#include <glibmm/markup.h>
#include <gtkmm/entry.h>
#include <gtkmm/grid.h>
#include <gtkmm/separator.h>
#include <gtkmm/switch.h>

#include "call/call_control_services.h"
#include "feature_handling/group_managers.h"
#include "l10n/s.h"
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
  BadgedIcon* icon = nullptr;
};

IconControl iconControl(const std::string& name, const std::string& glyph, Color color, const std::string& tooltip,
                        int points = 18) {
  IconControl control;
  auto* icon = Gtk::make_managed<BadgedIcon>(glyph, points);
  icon->set(glyph, color);
  control.icon = icon;
  control.button->add(*icon);
  control.button->set_tooltip_text(tooltip);
  nameWidget(*control.button, name);
  return control;
}
}  // namespace

// ---- registration indicator stand-in ----

std::unique_ptr<Gtk::Widget> makeRegisterIndicator(bool interactive, std::function<void()> onLongPress) {
  auto mode = callControl().mode();
  const auto& colors = Calors::current();
  Color color = colors.ornamentOff().withAlpha(0.5);
  if (mode) {
    switch (*mode) {
      case pj::Mode::registered: color = shade::green; break;
      case pj::Mode::failure:
      case pj::Mode::noNetwork: color = shade::red500; break;
      case pj::Mode::idle:
      case pj::Mode::destroyed: color = colors.ornamentOff(); break;
      default: color = shade::amber; break;
    }
  }
  auto control = iconControl("topbar.register", "\u25cf", color,
                             mode ? pj::toLocalizedString(*mode, S::current()) : std::string(), 16);
  control.button->onLongPress(std::move(onLongPress));
  control.button->set_sensitive(true);
  if (!interactive) control.button->onTap({});
  return std::move(control.button);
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
  rowScroll_.signal_scroll_event().connect(
      [this](GdkEventScroll* event) {
        onWheel(event);
        return true;
      },
      false);
  rowScroll_.get_hadjustment()->signal_value_changed().connect([this] { model_.onRowScrolled(); });
  popover_.set_relative_to(*this);
  popover_.set_position(Gtk::POS_BOTTOM);
  popover_.set_modal(true);
  popover_.signal_closed().connect([this] { model_.removeOverlay(); });

  model_.registerVoid({this}, [this] { redraw(); });
  dnd_.registerVoid({this}, [this] { redraw(); });
  vmb_.registerVoid({this}, [this] { redraw(); });
  // Animated badges follow the shared animation without a redraw of the bar.
  link.animation().registerVoid({this}, [this, &link] {
    const double value = link.animation().value();
    menuIcon_.setBadge(model_.drawerBadge(), value);
    if (vmbIcon_) vmbIcon_->setBadge(vmb_.badge(), value);
  });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  signal_size_allocate().connect([this](Gtk::Allocation&) {
    if (model_.narrow() != narrow_) Glib::signal_idle().connect_once([this] { redraw(); });
  });
  initThemeListening();
  redraw();
}

TopBarView::~TopBarView() {
  stopThemeListening();
  animation_.deregister({this});
  vmb_.deregister({this});
  dnd_.deregister({this});
  model_.deregister({this});
  popover_.remove();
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
  menu_.set_visible(narrow_);
  menu_.set_no_show_all(!narrow_);
  menuIcon_.set("\u2630", Calors::current().menuText());
  menuIcon_.setBadge(model_.drawerBadge(), animation_.value());
  title_.set_visible(!narrow_);
  title_.set_no_show_all(narrow_);

  for (auto* child : actions_.get_children()) actions_.remove(*child);
  search_.reset();
  for (auto* child : row_.get_children()) row_.remove(*child);
  controls_.clear();
  dndIcon_ = nullptr;
  vmbIcon_ = nullptr;
  if (model_.actionsWidth() > 0) {
    if (auto header = model_.searchHeader()) {
      buildSearchHeader(*header);
    } else {
      buildRow();
      actions_.pack_start(rowScroll_, Gtk::PACK_EXPAND_WIDGET);
    }
  }
  show_all_children();
  menu_.set_visible(narrow_);
  title_.set_visible(!narrow_);
  syncOverlay();
}

void TopBarView::buildSearchHeader(const std::string& header) {
  auto box = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup(coloredMarkup(header, Calors::current().scheme().onSurfaceVariant, "size=\"18pt\""));
  label->set_line_wrap(true);
  label->set_lines(2);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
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

Gtk::Widget& TopBarView::addControl(std::unique_ptr<Gtk::Widget> widget) {
  row_.pack_start(*widget, Gtk::PACK_SHRINK);
  controls_.push_back(std::move(widget));
  return *controls_.back();
}

void TopBarView::buildRow() {
  auto menus = model_.groupMenus();
  for (const auto& control : model_.row()) {
    switch (control.kind) {
      case ControlKind::group:
        for (const auto& menu : menus) {
          if (menu.grpId == control.grpId) addControl(makeGroupButton(menu));
        }
        break;
      case ControlKind::anonymous: addControl(makeAnonymousButton()); break;
      case ControlKind::forwarding: addControl(makeForwardingButton()); break;
      case ControlKind::dnd: addControl(makeDndButton()); break;
      case ControlKind::vmb: addControl(makeVmbButton()); break;
      case ControlKind::registerCircle:
        addControl(makeRegisterIndicator(model_.interactiveRegisterIndicator(),
                                         [this] { model_.longPress(ControlKind::registerCircle); }));
        break;
    }
  }
}

std::unique_ptr<Gtk::Widget> TopBarView::makeDndButton() {
  auto control = iconControl("topbar.dnd", kDndGlyph, dnd_.color(), dnd_.tooltip());
  // Pointer input is ignored while the state is unknown or turning.
  control.button->onTap([this] { dnd_.tap(); });
  control.button->onLongPress([this] { dnd_.longPress(); });
  dndIcon_ = control.icon;
  dndButton_ = control.button.get();
  return std::move(control.button);
}

std::unique_ptr<Gtk::Widget> TopBarView::makeVmbButton() {
  Color color = Calors::current().scheme().secondary;
  if (vmb_.faded()) color = color.withAlpha(0.5);
  auto control = iconControl("topbar.vmb", kVmbGlyph, color, vmb_.tooltip(), 21);
  control.icon->setBadge(vmb_.badge(), vmb_.animation().value());
  control.icon->setWarning(vmb_.warning());
  control.button->onTap([this] { vmb_.press(); });
  control.button->onLongPress([this] { vmb_.longPress(); });
  vmbIcon_ = control.icon;
  vmbButton_ = control.button.get();
  return std::move(control.button);
}

std::unique_ptr<Gtk::Widget> TopBarView::makeForwardingButton() {
  auto control = iconControl("topbar.fwd", kFwdGlyph, model_.forwardingColor(), S::current().tooltipScortcutFWD());
  PressButton* button = control.button.get();
  control.button->onTap([this, button] {
    auto [right, bottom] = anchorOf(*button);
    model_.tapForwarding(right, bottom);
  });
  control.button->onLongPress([this] { model_.longPress(ControlKind::forwarding); });
  return std::move(control.button);
}

std::unique_ptr<Gtk::Widget> TopBarView::makeAnonymousButton() {
  auto control = iconControl("topbar.anonymous", kAnonymousGlyph, model_.anonymousColor(), model_.anonymousTooltip());
  control.button->onTap([this] { model_.tapAnonymous(); });
  control.button->onLongPress([this] { model_.longPress(ControlKind::anonymous); });
  return std::move(control.button);
}

std::unique_ptr<Gtk::Widget> TopBarView::makeGroupButton(const GroupMenu& menu) {
  auto button = std::make_unique<PressButton>();
  nameWidget(*button, "topbar.group_" + menu.grpId);
  button->set_tooltip_text(menu.tooltip);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* icon = Gtk::make_managed<BadgedIcon>(kGroupGlyph, 12);
  icon->set(kGroupGlyph, menu.iconColor);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* nr = Gtk::make_managed<Gtk::Label>();
  if (menu.loggedInOutgoing) {
    nr->set_markup("<span background=\"" + shade::green.css() + "\" foreground=\"white\" weight=\"bold\" size=\"85%\">" +
                   Glib::Markup::escape_text(menu.nr) + "</span>");
  } else {
    nr->set_markup(coloredMarkup(menu.nr, Calors::current().scheme().secondary, "size=\"85%\""));
  }
  box->pack_start(*nr, Gtk::PACK_SHRINK);
  button->add(*box);
  PressButton* self = button.get();
  std::string grpId = menu.grpId;
  button->onTap([this, self, grpId] {
    auto [right, bottom] = anchorOf(*self);
    model_.tapGroup(grpId, right, bottom);
  });
  button->onLongPress([this] { model_.longPress(ControlKind::group); });
  return button;
}

std::pair<int, int> TopBarView::anchorOf(Gtk::Widget& widget) {
  int x = 0, y = 0;
  Gtk::Widget* top = widget.get_toplevel();
  widget.translate_coordinates(*top, widget.get_allocated_width(), widget.get_allocated_height(), x, y);
  return {x, y};
}

void TopBarView::onWheel(GdkEventScroll* event) {
  double delta = 0;
  if (event->direction == GDK_SCROLL_SMOOTH) {
    delta = event->delta_y != 0 ? event->delta_y : event->delta_x;
  } else if (event->direction == GDK_SCROLL_DOWN || event->direction == GDK_SCROLL_RIGHT) {
    delta = 1;
  } else {
    delta = -1;
  }
  auto adjustment = rowScroll_.get_hadjustment();
  const double step = 40.0;
  adjustment->set_value(clampScroll(adjustment->get_value(), delta * step,
                                    adjustment->get_upper() - adjustment->get_page_size()));
}

// ---- overlays ----

void TopBarView::syncOverlay() {
  const auto& wanted = model_.overlay();
  const bool same = wanted && shownOverlay_ && wanted->kind == shownOverlay_->kind && wanted->grpId == shownOverlay_->grpId;
  if (same) return;
  shownOverlay_ = wanted;
  if (overlayContent_) {
    popover_.remove();
    overlayContent_.reset();
  }
  if (!wanted) {
    popover_.popdown();
    return;
  }
  overlayContent_ = wanted->kind == OverlayKind::forwarding ? buildForwardingOverlay() : buildGroupOverlay(wanted->grpId);
  overlayContent_->set_size_request(wanted->place.width - 16, -1);
  popover_.add(*overlayContent_);
  int x = 0, y = 0;
  Gtk::Widget* top = get_toplevel();
  top->translate_coordinates(*this, wanted->place.left + wanted->place.width / 2, 0, x, y);
  Gdk::Rectangle anchor(x, get_allocated_height() - 1, 1, 1);
  popover_.set_pointing_to(anchor);
  overlayContent_->show_all();
  popover_.popup();
}

std::unique_ptr<Gtk::Widget> TopBarView::buildForwardingOverlay() {
  auto grid = std::make_unique<Gtk::Grid>();
  grid->set_row_spacing(4);
  grid->set_column_spacing(8);
  grid->set_margin_start(8);
  grid->set_margin_end(8);
  grid->set_margin_top(8);
  grid->set_margin_bottom(8);
  nameWidget(*grid, "fwdoverlay.panel");
  int line = 0;
  for (const auto& entry : model_.forwardingEntries()) {
    const std::string type(feature_handling::fwdTypeName(entry.type));
    auto* icon = Gtk::make_managed<Gtk::Label>();
    icon->set_markup(coloredMarkup(fwdGlyph(entry.type), Calors::current().scheme().secondary, "size=\"16pt\""));
    grid->attach(*icon, 0, line);
    auto* field = Gtk::make_managed<Gtk::Entry>();
    nameWidget(*field, "fwdoverlay." + type + "_target");
    field->set_text(entry.target);
    field->set_hexpand(true);
    field->set_editable(entry.editable);
    field->set_can_focus(entry.editable);
    field->override_color(Gdk::RGBA(Calors::current().menuTextD(entry.readOnlyStyle).css()));
    grid->attach(*field, 1, line);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    nameWidget(*toggle, "fwdoverlay." + type + "_switch");
    toggle->set_active(entry.switchOn);
    toggle->set_sensitive(entry.switchEnabled);
    toggle->set_valign(Gtk::ALIGN_CENTER);
    FwdType fwdType = entry.type;
    toggle->signal_state_set().connect(
        [this, fwdType, field](bool on) {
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
  nameWidget(*box, "groupoverlay.panel");
  auto [name, nr] = model_.groupHeader(grpId);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
  auto* nameLabel = Gtk::make_managed<Gtk::Label>();
  nameLabel->set_markup("<b>" + Glib::Markup::escape_text(name) + "</b>");
  nameLabel->set_ellipsize(Pango::ELLIPSIZE_END);
  nameLabel->set_xalign(0);
  header->pack_start(*nameLabel, Gtk::PACK_EXPAND_WIDGET);
  header->pack_start(*Gtk::make_managed<Gtk::Label>(nr), Gtk::PACK_SHRINK);
  box->pack_start(*header, Gtk::PACK_SHRINK);
  box->pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto rows = model_.groupSwitches(grpId);
  for (std::size_t i = 0; i < rows.size(); i++) {
    const SwitchRow& row = rows[i];
    const bool incoming = i == 0;
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* title = Gtk::make_managed<Gtk::Label>(row.title);
    title->set_xalign(0);
    line->pack_start(*title, Gtk::PACK_EXPAND_WIDGET);
    const std::string name = std::string("groupoverlay.") + (incoming ? "incoming" : "outgoing");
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
