/*
 * Builds the sidebar as a vertical list from what the model returns: name tile, main entries, an
 * optional settings group and tail entries. A change on the main page link refreshes the model; a
 * model change, a theme change or the first mapping after a skipped redraw runs redraw(), which
 * throws the rows away and makes new ones. Taps go back to the model, through closures that
 * captured their entry or state when the row was built. rows_ owns the row widgets while list_
 * only shows them, so the two are emptied and filled together.
 */
#include "views/top_bar/sidebar_view.h"

#include <glibmm/markup.h>
#include <gtkmm/label.h>

#include "ui/navigator.h"
#include "views/elements/focus_keeper.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace topbar {

namespace {
// Voicemail and messages share the envelope, and a kind without a case here gets the plain bullet
// instead of no icon.
const char* glyphOf(SidebarEntryKind kind) {
  switch (kind) {
    case SidebarEntryKind::callOrDial: return "\u260e";
    case SidebarEntryKind::contacts: return "\u263a";
    case SidebarEntryKind::callLog: return "\u2630";
    case SidebarEntryKind::voicemail: return "\u2709";
    case SidebarEntryKind::messages: return "\u2709";
    case SidebarEntryKind::about: return "\u2139";
    case SidebarEntryKind::help: return "?";
    default: return "\u2022";
  }
}
}  // namespace

SidebarView::SidebarView(MainPageLink& link, std::shared_ptr<contacts::CallsView> calls)
    : context_(std::make_unique<NavigatorContext>(navigatorKey())),
      model_(link, std::move(calls), *context_),
      animation_(link.animation()) {
  nameWidget(*this, "sidebar.list");
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  add(list_);
  model_.registerVoid({this}, [this] { redraw(); });
  mainPageLink().registerVoid({this}, [this] { model_.refresh(); });
  // redraw() only sets stale_ while the sidebar is unmapped, so the skipped work is made up here.
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  initThemeListening();
  redraw();
}

SidebarView::~SidebarView() {
  stopThemeListening();
  mainPageLink().deregister({this});
  model_.deregister({this});
  static_cast<NavigatorContext&>(*context_).setMounted(false);
}

void SidebarView::addEntry(const SidebarEntry& entry, int indent) {
  auto button = std::make_unique<PressButton>();
  nameWidget(*button, entry.name());
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  box->set_margin_start(indent);
  auto* icon = Gtk::make_managed<BadgedIcon>(glyphOf(entry.kind), 14);
  icon->set(glyphOf(entry.kind), entry.color);
  icon->setBadge(entry.badge, &animation_);
  box->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* label = Gtk::make_managed<Gtk::Label>();
  label->set_markup(coloredMarkup(entry.text, entry.color));
  label->set_xalign(0);
  box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  button->add(*box);
  // Help stays tappable even when its entry is disabled.
  button->set_sensitive(entry.enabled || entry.kind == SidebarEntryKind::help);
  // Captures the entry by value, as the button outlives the loop in redraw() that lent the
  // reference.
  button->onTap([this, entry] { model_.tap(entry); });
  list_.pack_start(*button, Gtk::PACK_SHRINK);
  rows_.push_back(std::move(button));
}

void SidebarView::redraw() {
  if (afterPress_.postpones()) return;
  // The first pass builds although nothing is mapped yet, since redraws_ is still 0; later ones
  // wait for the map signal.
  if (!get_mapped() && redraws_ > 0) {
    stale_ = true;
    return;
  }
  stale_ = false;
  redraws_++;
  // Read before the rows go, because the new button is found again by its widget name.
  const std::string focused = elements::focusedNameWithin(list_);
  for (auto* child : list_.get_children()) list_.remove(*child);
  rows_.clear();

  auto lines = model_.nameLines();
  auto tile = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  nameWidget(*tile, "sidebar.name");
  tile->set_margin_start(16);
  tile->set_margin_top(12);
  tile->set_margin_bottom(12);
  const Color nameColor = Calors::current().scheme().onSurfaceVariant;
  for (std::size_t i = 0; i < lines.size() && i < 2; i++) {
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup(coloredMarkup(lines[i], nameColor, i == 0 ? "size=\"24pt\"" : "size=\"18pt\""));
    label->set_xalign(0);
    elements::ellipsizeWithTooltip(*label, 2);
    nameWidget(*label, i == 0 ? "sidebar.name_title" : "sidebar.name_subtitle");
    tile->pack_start(*label, Gtk::PACK_SHRINK);
  }
  list_.pack_start(*tile, Gtk::PACK_SHRINK);
  tile->set_visible(!lines.empty());
  rows_.push_back(std::move(tile));

  for (const auto& entry : model_.mainEntries()) addEntry(entry, 0);
  if (auto group = model_.settingsGroup()) {
    auto header = std::make_unique<PressButton>();
    nameWidget(*header, "sidebar.settings");
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
    auto* icon = Gtk::make_managed<BadgedIcon>("\u2699", 14);
    icon->set("\u2699", group->headerColor);
    box->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* label = Gtk::make_managed<Gtk::Label>();
    label->set_markup(coloredMarkup(group->text, group->headerColor));
    label->set_xalign(0);
    box->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    if (!group->inert) {
      auto* arrow = Gtk::make_managed<Gtk::Label>();
      arrow->set_markup(coloredMarkup(group->expanded ? "\u25b4" : "\u25be", group->headerColor));
      box->pack_end(*arrow, Gtk::PACK_SHRINK);
    }
    header->add(*box);
    header->set_sensitive(!group->inert);
    // The tap asks for the opposite of what was drawn: a group built collapsed calls
    // setExpanded(true).
    const bool expanded = group->expanded;
    header->onTap([this, expanded] { model_.setExpanded(!expanded); });
    list_.pack_start(*header, Gtk::PACK_SHRINK);
    rows_.push_back(std::move(header));
    if (group->expanded) {
      for (const auto& child : group->children) addEntry(child, 24);
    }
  }
  for (const auto& entry : model_.tailEntries()) addEntry(entry, 0);
  list_.show_all();
  // show_all() has just made the empty tile visible again; rows_.front() is the tile because it is
  // pushed first.
  if (lines.empty()) rows_.front()->hide();
  elements::refocusByName(list_, focused);
}

}  // namespace topbar
