/*
 * Fills a scrolled page with switch rows, a sort-order drop-down and a reset button, and ties them
 * to a settings model. A user's change runs from the control's signal to a model setter; the
 * model's notification comes back through redraw, which writes every value into the controls. The
 * filling_ flag keeps the two directions apart, so values written by redraw are not sent back as
 * user input. A notification that finds the realized page unmapped only marks it stale, and the
 * next map draws it.
 */
#include "views/app_settings/app_settings_view.h"

#include <glibmm/markup.h>

#include "l10n/s.h"
#include "views/elements/helper_views.h"
#include "views/elements/label_fit.h"
#include "views/widget_names.h"

namespace {

struct RowText {
  std::string title;
  std::string subtitle;
};

// Gives a switch its translated title and subtitle. An empty subtitle is allowed, as for
// showQuickAccessBar. A new enumerator needs its own case here, or its row falls through to the
// empty texts at the end.
RowText rowText(AppSwitch which, const S& t) {
  switch (which) {
    case AppSwitch::showQuickAccessBar: return {t.showQuickAccessBar(), ""};
    case AppSwitch::reportSentry: return {t.reportSentry(), t.reportSentryDescription()};
    case AppSwitch::autoStart: return {t.autoStartTitle(), t.autoStartSubtitle()};
    case AppSwitch::startHidden: return {t.startHidden(), t.startHiddenSubtitle()};
    case AppSwitch::exitToTray: return {t.exitToTraySettingsTitle(), t.exitToTraySettingsSubtitle()};
    case AppSwitch::focusWindowOnIncomingCall:
      return {t.focusWindowOnIncomingCallTitle(), t.focusWindowOnIncomingCallSubtitle()};
    case AppSwitch::appAlwaysOnTop: return {t.appAlwaysOnTopTitle(), t.appAlwaysOnTopSubTitle()};
    case AppSwitch::interactiveRegisterIndicator:
      return {t.SettingToggleableRegisterShortcutTitle(), t.SettingToggleableRegisterShortcutSubtitle()};
  }
  return {};
}

}  // namespace

AppSettingsView::AppSettingsView(AppSettingsPlatform platform) : model_(context_, std::move(platform)) {
  const S& texts = context_.texts();
  elements::buildSettingsPage(*this, list_, title_, "appsettings", texts.appSettingsTitle());

  // control() indexes switches_ by the enumerator's value, so each value in kAppSwitches must stay
  // below that array's size.
  for (AppSwitch which : kAppSwitches) {
    Gtk::Switch& sw = control(which);
    const RowText text = rowText(which, texts);
    elements::addSettingsRow(list_, text.title, text.subtitle, sw, "appsettings." + appSwitchName(which));
    // The property signal also fires for set_active calls made in code, hence the filling_ test.
    sw.property_active().signal_changed().connect([this, which] {
      if (!filling_) (void)model_.setSwitch(which, control(which).get_active());
    });
  }

  // The entry ids, not the translated texts, travel to the setter and come back in redraw.
  sort_.append(kSortEntries[0], texts.settingSortContactsByFirstName());
  sort_.append(kSortEntries[1], texts.settingSortContactsByLastName());
  elements::addSettingsRow(list_, texts.settingSortContactsByTitle(), "", sort_, "appsettings.sort_contacts_by");
  sort_.signal_changed().connect([this] {
    if (!filling_) (void)model_.setSortContactsBy(sort_.get_active_id());
  });

  nameWidget(factoryReset_, "appsettings.factory_reset");
  // A label of its own: the button's built-in one does not keep wrapping.
  auto* resetText = Gtk::make_managed<Gtk::Label>(texts.factoryReset());
  resetText->set_xalign(0);
  elements::wrapAnywhere(*resetText);
  factoryReset_.add(*resetText);
  factoryReset_.set_relief(Gtk::RELIEF_NONE);
  factoryReset_.set_margin_top(16);
  factoryReset_.signal_clicked().connect([this] { model_.openFactoryReset(); });
  list_.pack_start(factoryReset_, Gtk::PACK_SHRINK);

  model_.registerVoid({this}, [this] { redraw(); });
  signal_map().connect([this] {
    if (stale_) redraw();
  });
  show_all();
  redraw();
}

AppSettingsView::~AppSettingsView() {
  // The body runs before the members are destroyed, so context_ and model_ are both still valid
  // for these two calls.
  context_.setMounted(false);
  model_.deregister({this});
}

void AppSettingsView::redraw() {
  // A page not yet realized passes this test, which lets the constructor's own redraw fill the
  // controls before the first map.
  if (!get_mapped() && get_realized()) {
    stale_ = true;
    return;
  }
  stale_ = false;
  filling_ = true;
  const bool loaded = model_.loaded();
  for (AppSwitch which : kAppSwitches) {
    Gtk::Switch& sw = control(which);
    sw.set_active(model_.value(which));
    sw.set_sensitive(loaded);
  }
  sort_.set_active_id(model_.sortContactsBy());
  sort_.set_sensitive(loaded);
  filling_ = false;
}
