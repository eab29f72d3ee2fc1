#include "views/app_settings/app_settings_view.h"

#include <glibmm/markup.h>

#include "l10n/s.h"
#include "views/elements/helper_views.h"
#include "views/widget_names.h"

namespace {

struct RowText {
  std::string title;
  std::string subtitle;
};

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

// A row: title (and subtitle) on the left, the control on the right.
void addRow(Gtk::Box& list, const RowText& text, Gtk::Widget& control, const std::string& name) {
  auto* line = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8));
  auto* texts = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 2));
  auto* title = Gtk::manage(new Gtk::Label(text.title));
  nameWidget(*title, name + ".title");
  title->set_xalign(0);
  title->set_line_wrap(true);
  texts->pack_start(*title, Gtk::PACK_SHRINK);
  if (!text.subtitle.empty()) {
    auto* subtitle = Gtk::manage(new Gtk::Label(text.subtitle));
    nameWidget(*subtitle, name + ".subtitle");
    subtitle->set_xalign(0);
    subtitle->set_line_wrap(true);
    subtitle->get_style_context()->add_class("dim-label");
    texts->pack_start(*subtitle, Gtk::PACK_SHRINK);
  }
  line->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  nameWidget(control, name);
  control.set_valign(Gtk::ALIGN_CENTER);
  line->pack_end(control, Gtk::PACK_SHRINK);
  list.pack_start(*line, Gtk::PACK_SHRINK);
}

}  // namespace

AppSettingsView::AppSettingsView(AppSettingsPlatform platform) : model_(context_, std::move(platform)) {
  const S& texts = context_.texts();
  elements::buildSettingsPage(*this, list_, title_, "appsettings", texts.appSettingsTitle());

  for (AppSwitch which : kAppSwitches) {
    Gtk::Switch& sw = control(which);
    addRow(list_, rowText(which, texts), sw, "appsettings." + appSwitchName(which));
    sw.property_active().signal_changed().connect([this, which] {
      if (!filling_) (void)model_.setSwitch(which, control(which).get_active());
    });
  }

  sort_.append(kSortEntries[0], texts.settingSortContactsByFirstName());
  sort_.append(kSortEntries[1], texts.settingSortContactsByLastName());
  addRow(list_, {texts.settingSortContactsByTitle(), ""}, sort_, "appsettings.sort_contacts_by");
  sort_.signal_changed().connect([this] {
    if (!filling_) (void)model_.setSortContactsBy(sort_.get_active_id());
  });

  nameWidget(factoryReset_, "appsettings.factory_reset");
  factoryReset_.set_label(texts.factoryReset());
  factoryReset_.set_relief(Gtk::RELIEF_NONE);
  factoryReset_.set_margin_top(16);
  if (auto* label = dynamic_cast<Gtk::Label*>(factoryReset_.get_child())) label->set_xalign(0);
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
  context_.setMounted(false);
  model_.deregister({this});
}

void AppSettingsView::redraw() {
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
