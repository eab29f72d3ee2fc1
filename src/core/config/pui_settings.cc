/*
 * Maps the user-interface options to document names and stored numbers, and turns the stored tab
 * index into a tab.
 */
#include "config/pui_settings.h"

const FieldTable<PuiSettings>& PuiSettings::fields() {
  // Row order and stored numbers are independent: the first row is stored as 9. No row uses 2, and
  // the highest number taken is 14.
  static const FieldTable<PuiSettings> table{
      field("showQuickAccessBar", &PuiSettings::showQuickAccessBar).storedAs(9),
      field("showQuickAccessDnd", &PuiSettings::showQuickAccessDnd).storedAs(0),
      field("showQuickAccessFwd", &PuiSettings::showQuickAccessFwd).storedAs(1),
      field("showQuickAccessVmb", &PuiSettings::showQuickAccessVmb).storedAs(5),
      field("showQuickAccessAnonymous", &PuiSettings::showQuickAccessAnonymous).storedAs(8),
      field("showQuickAccessFwdExtList", &PuiSettings::showQuickAccessFwdExtList).storedAs(3),
      field("showQuickAccessGroupList", &PuiSettings::showQuickAccessGroupList).storedAs(4),
      field("restrictMessageableNumbers", &PuiSettings::restrictMessageableNumbers).storedAs(7),
      field("clickToDialKey", &PuiSettings::clickToDialKey).storedAs(10),
      field("visibleMenus", &PuiSettings::visibleMenus).storedAs(6),
      field("interactiveRegisterIndicator", &PuiSettings::interactiveRegisterIndicator).storedAs(11),
      field("lastDialscreenTab", &PuiSettings::lastDialscreenTab).storedAs(12),
      field("showOldCardviews", &PuiSettings::showOldCardviews).storedAs(13),
      field("collapsedContactSections", &PuiSettings::collapsedContactSections).storedAs(14),
  };
  return table;
}

DialscreenTab PuiSettings::dialscreenTab() const {
  // The index is the position in DialscreenTab, so reordering the enum would change what stored
  // values select, and a further tab needs a higher bound here. The default 0 gives keyboard and 1
  // gives last, while -1, 3 and null give contacts.
  if (lastDialscreenTab && *lastDialscreenTab >= 0 && *lastDialscreenTab <= 2) {
    return static_cast<DialscreenTab>(*lastDialscreenTab);
  }
  return DialscreenTab::contacts;
}
