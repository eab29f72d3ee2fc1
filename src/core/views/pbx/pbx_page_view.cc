/*
 * Draws the PBX page from its model by throwing the body away and building a new one, rather than
 * updating widgets in place. A change in the model reaches scheduleRedraw, which queues one redraw
 * for an idle turn; redraw then picks the empty text or the cards, and a page that is not mapped
 * only notes that it is stale until it is shown. The controls send what the user does to the model
 * and take their state from it at the next build. Relay lines are added in pieces over later
 * turns, so a build can outlast redraw and has to be cancelled before its body is replaced.
 */
#include "views/pbx/pbx_page_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/image.h>
#include <gtkmm/switch.h>

#include <memory>
#include <vector>

#include "l10n/s.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace {

// The return after the switch serves a value outside the enumerators and gives the same icon as
// handle, so the result is never null.
const char* iconName(pbxpage::RelayIcon icon) {
  switch (icon) {
    case pbxpage::RelayIcon::door: return "door-symbolic";
    case pbxpage::RelayIcon::bulb: return "weather-clear-symbolic";
    case pbxpage::RelayIcon::computer: return "computer-symbolic";
    case pbxpage::RelayIcon::handle: return "emblem-system-symbolic";
  }
  return "emblem-system-symbolic";
}

}  // namespace

PbxPageView::PbxPageView() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), model_(context_) {
  nameWidget(*this, "pbx.page");
  nameWidget(title_, "pbx.title");
  // The text is escaped because it goes into markup: a title such as "A & B" would otherwise make
  // the markup invalid.
  title_.set_markup("<span size='24pt'>" + Glib::Markup::escape_text(context_.texts().telephonySettingsPbx()) +
                    "</span>");
  title_.set_xalign(0);
  title_.set_margin_start(16);
  title_.set_margin_top(8);
  title_.set_margin_bottom(8);
  pack_start(title_, Gtk::PACK_SHRINK);
  scroll_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  viewport_.set_shadow_type(Gtk::SHADOW_NONE);
  scroll_.add(viewport_);
  pack_start(scroll_, Gtk::PACK_EXPAND_WIDGET);
  model_.registerVoid({this}, [this] { scheduleRedraw(); });
  // Runs after the widget's own map handling, so get_mapped() is already true and redraw does not
  // put the work off again.
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  show_all();
  // The page is not mapped yet, but redraw still builds because there is no body so far; later
  // calls on a hidden page only set stale_.
  redraw();
}

// An idle redraw may still be queued here: it holds only a weak pointer to alive_ and returns
// before it touches the page. The piecewise build is cancelled because its callbacks use body_.
PbxPageView::~PbxPageView() {
  *alive_ = false;
  relaysBuild_.cancel();
  context_.setMounted(false);
  model_.deregister({this});
}

// Adds a title line with a refresh button to the current body_, so body_ must exist. The button
// and its handler go with that body at the next redraw.
Gtk::Box& PbxPageView::header(const std::string& title, const std::string& refreshName,
                              std::function<void()> refresh) {
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* label = Gtk::manage(new Gtk::Label());
  label->set_markup("<b>" + Glib::Markup::escape_text(title) + "</b>");
  label->set_xalign(0);
  line->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_image_from_icon_name("view-refresh-symbolic");
  nameWidget(*button, refreshName);
  setIconButtonText(*button, S::current().refresh());
  button->signal_clicked().connect(std::move(refresh));
  line->pack_end(*button, Gtk::PACK_SHRINK);
  body_->pack_start(*line, Gtk::PACK_SHRINK);
  return *line;
}

void PbxPageView::configsCard() {
  const S& texts = context_.texts();
  header(texts.telephonySettingsConfigs(), "pbx.refresh_configs", [this] { model_.refreshConfigs(); });
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* label = Gtk::manage(new Gtk::Label(texts.autoCfgSwitch()));
  label->set_xalign(0);
  line->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
  auto* control = Gtk::manage(new Gtk::Switch());
  nameWidget(*control, "pbx.auto_switch");
  // Set before the handler is connected, so putting the model's state into the new switch does not
  // count as a flip by the user.
  control->set_active(model_.autoSwitch());
  control->set_sensitive(!model_.autoSwitchBusy());
  control->set_valign(Gtk::ALIGN_CENTER);
  // The switch follows the kept state: the model redraws it.
  control->property_active().signal_changed().connect([this, control] {
    // Only a difference from the model toggles: with the kept state off, a click makes the switch
    // active and calls toggleAutoSwitch, while a change back to the kept state does nothing.
    if (control->get_active() != model_.autoSwitch()) model_.toggleAutoSwitch();
  });
  line->pack_end(*control, Gtk::PACK_SHRINK);
  body_->pack_start(*line, Gtk::PACK_SHRINK);

  const auto& selection = model_.selection();
  // Without a selection the card ends after the switch and has no list to choose from.
  if (!selection) return;
  auto* active = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* activeLabel = Gtk::manage(new Gtk::Label(texts.activeConfig()));
  activeLabel->set_xalign(0);
  active->pack_start(*activeLabel, Gtk::PACK_EXPAND_WIDGET);
  auto* menu = Gtk::manage(new Gtk::ComboBoxText());
  nameWidget(*menu, "pbx.active_config");
  int index = 0, chosen = -1;
  elements::ellipsizeChoices(*menu);
  for (const auto& name : model_.configNames()) {
    menu->append(name);
    // The first match wins when names repeat: for A, B, B with B selected, chosen is 1. With no
    // match it stays -1, which leaves the list without an active row.
    if (chosen < 0 && name == selection->bezeich) chosen = index;
    index++;
  }
  menu->set_active(chosen);
  menu->signal_changed().connect([this, menu] {
    const auto text = menu->get_active_text();
    // The text is empty when no row is active. Choosing the name that is already selected is not
    // sent to the model again.
    if (!text.empty() && (!model_.selection() || model_.selection()->bezeich != text)) model_.chooseConfig(text);
  });
  active->pack_end(*menu, Gtk::PACK_SHRINK);
  body_->pack_start(*active, Gtk::PACK_SHRINK);
}

void PbxPageView::relaysCard() {
  header(context_.texts().telephonySettingsRelays(), "pbx.refresh_relays", [this] { model_.refreshRelays(); });
  // A piece of lines per turn of the loop, each piece a box of its own
  // (GtkBox walks its children to append one): a PBX's longest list, built
  // in one turn, would hold the window.
  constexpr std::size_t kLinesPerPiece = 50;
  // A copy shared by the callbacks, since later pieces are built in later turns, when the model's
  // own list may have changed.
  auto relays = std::make_shared<const std::vector<feature_handling::Relais>>(model_.relays());
  relaysBuild_.start(
      relays->size(), kLinesPerPiece,
      [this, relays](std::size_t from, std::size_t to) {
        // The piece takes the body's spacing, so lines within a piece stand as far apart as the
        // pieces do and no seam shows.
        auto* piece = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, body_->get_spacing()));
        for (std::size_t i = from; i < to; i++) relayLine(*piece, (*relays)[i]);
        body_->pack_start(*piece, Gtk::PACK_SHRINK);
        // Pieces made after redraw has returned are not covered by its show_all and would stay
        // hidden without this.
        piece->show_all();
      },
      // The body keeps the height it had while the build runs: the page
      // stays where it was scrolled to.
      [this] { body_->set_size_request(-1, -1); });
}

void PbxPageView::relayLine(Gtk::Box& box, const feature_handling::Relais& relay) {
  auto* button = Gtk::manage(new Gtk::Button());
  button->set_relief(Gtk::RELIEF_NONE);
  nameWidget(*button, "pbx.relay_" + std::to_string(relay.id));
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* icon = Gtk::manage(new Gtk::Image());
  icon->set_from_icon_name(iconName(pbxpage::relayIcon(relay.modus)), Gtk::ICON_SIZE_BUTTON);
  line->pack_start(*icon, Gtk::PACK_SHRINK);
  auto* name = Gtk::manage(new Gtk::Label(relay.name));
  name->set_xalign(0);
  elements::ellipsizeWithTooltip(*name);
  line->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  // A relay for which relayEnabled is false gets the filled mark and a button that cannot be
  // pressed; the others get the empty mark and can be tapped.
  const bool on = !pbxpage::PbxPageModel::relayEnabled(relay);
  auto* mark = Gtk::manage(new Gtk::Label(on ? "\u25C9" : "\u25CB"));
  nameWidget(*mark, "pbx.relay_" + std::to_string(relay.id) + "_mark");
  line->pack_end(*mark, Gtk::PACK_SHRINK);
  button->add(*line);
  button->set_sensitive(!on);
  // The id is captured by value because relay is a reference into a list that the button can
  // outlive.
  button->signal_clicked().connect([this, id = relay.id] { model_.tapRelay(id); });
  box.pack_start(*button, Gtk::PACK_SHRINK);
}

void PbxPageView::scheduleRedraw() {
  // Several changes before the idle turn share one redraw: three calls in a row queue a single
  // callback.
  if (scheduled_) return;
  scheduled_ = true;
  Glib::signal_idle().connect_once([this, alive = std::weak_ptr<bool>(alive_)] {
    auto live = alive.lock();
    if (!live || !*live) return;
    // Cleared before the redraw, so that a change reported while it runs can queue another one.
    scheduled_ = false;
    redraw();
  });
}

void PbxPageView::redraw() {
  if (!get_mapped() && body_) {
    stale_ = true;
    return;
  }
  stale_ = false;
  // A build of the old body's relay lines ends with it.
  relaysBuild_.cancel();
  // Read while the old body is still in place, as the new one has no height until it is laid out.
  const int previousHeight = body_ ? body_->get_allocated_height() : 0;
  // body_ is owned by the unique_ptr, not managed by the viewport, so it is taken out before the
  // assignment below destroys it. The viewport holds one child and must be empty for the new body.
  if (body_) viewport_.remove();
  body_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  body_->set_margin_start(16);
  body_->set_margin_end(16);
  body_->set_margin_top(8);
  if (model_.showsEmptyText()) {
    auto* empty = Gtk::manage(new Gtk::Label(context_.texts().pbxNoRelaysAndConfigs()));
    nameWidget(*empty, "pbx.empty");
    empty->set_halign(Gtk::ALIGN_CENTER);
    body_->pack_start(*empty, Gtk::PACK_SHRINK);
  } else {
    if (model_.showsConfigs()) configsCard();
    if (model_.showsRelays()) relaysCard();
  }
  // Still running means that relay lines are missing. Without the old height the page would shrink
  // for a moment and the scroll position would be cut to fit; the build's last callback lifts the
  // request.
  if (relaysBuild_.running()) body_->set_size_request(-1, previousHeight);
  viewport_.add(*body_);
  body_->show_all();
}
