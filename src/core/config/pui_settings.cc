#include "config/pui_settings.h"

const FieldTable<PuiSettings>& PuiSettings::fields() {
  static const FieldTable<PuiSettings> table{
      field("showQuickAccessBar", &PuiSettings::showQuickAccessBar),
      field("showQuickAccessDnd", &PuiSettings::showQuickAccessDnd),
      field("showQuickAccessFwd", &PuiSettings::showQuickAccessFwd),
      field("showQuickAccessVmb", &PuiSettings::showQuickAccessVmb),
      field("showQuickAccessAnonymous", &PuiSettings::showQuickAccessAnonymous),
      field("showQuickAccessFwdExtList", &PuiSettings::showQuickAccessFwdExtList),
      field("showQuickAccessGroupList", &PuiSettings::showQuickAccessGroupList),
      field("restrictMessageableNumbers", &PuiSettings::restrictMessageableNumbers),
      field("clickToDialKey", &PuiSettings::clickToDialKey),
      field("visibleMenus", &PuiSettings::visibleMenus),
      field("interactiveRegisterIndicator", &PuiSettings::interactiveRegisterIndicator),
      field("lastDialscreenTab", &PuiSettings::lastDialscreenTab),
      field("showOldCardviews", &PuiSettings::showOldCardviews),
      field("collapsedContactSections", &PuiSettings::collapsedContactSections),
  };
  return table;
}

DialscreenTab PuiSettings::dialscreenTab() const {
  if (lastDialscreenTab && *lastDialscreenTab >= 0 && *lastDialscreenTab <= 2) {
    return static_cast<DialscreenTab>(*lastDialscreenTab);
  }
  return DialscreenTab::contacts;
}
