/*
 * Lists the sidebar flags with the name and stored number of each, in one table built on the first
 * call and shared by later ones.
 */
#include "config/visible_menus.h"

const FieldTable<VisibleMenus>& VisibleMenus::fields() {
  // Row order and stored numbers are independent: editContacts stands before settings but has 5,
  // settings 4, so numbering by position would swap the two. StoredValue::equals compares only
  // members listed here; a flag left out would go unnoticed.
  static const FieldTable<VisibleMenus> table{
      field("contacts", &VisibleMenus::contacts).storedAs(0),
      field("callLog", &VisibleMenus::callLog).storedAs(1),
      field("messages", &VisibleMenus::messages).storedAs(2),
      field("voicemail", &VisibleMenus::voicemail).storedAs(3),
      field("editContacts", &VisibleMenus::editContacts).storedAs(5),
      field("settings", &VisibleMenus::settings).storedAs(4),
      field("identitySettings", &VisibleMenus::identitySettings).storedAs(6),
      field("telephonySettings", &VisibleMenus::telephonySettings).storedAs(7),
      field("accountSettings", &VisibleMenus::accountSettings).storedAs(8),
      field("importExportSettings", &VisibleMenus::importExportSettings).storedAs(9),
      field("loggingSettings", &VisibleMenus::loggingSettings).storedAs(10),
      field("infoSettings", &VisibleMenus::infoSettings).storedAs(11),
      field("audioSettings", &VisibleMenus::audioSettings).storedAs(12),
      field("appSettings", &VisibleMenus::appSettings).storedAs(13),
      field("exitButton", &VisibleMenus::exitButton).storedAs(14),
      field("pbxSettings", &VisibleMenus::pbxSettings).storedAs(15),
      field("about", &VisibleMenus::about).storedAs(16),
      field("help", &VisibleMenus::help).storedAs(17),
  };
  return table;
}
