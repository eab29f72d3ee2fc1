#include "config/visible_menus.h"

const FieldTable<VisibleMenus>& VisibleMenus::fields() {
  static const FieldTable<VisibleMenus> table{
      field("contacts", &VisibleMenus::contacts),
      field("callLog", &VisibleMenus::callLog),
      field("messages", &VisibleMenus::messages),
      field("voicemail", &VisibleMenus::voicemail),
      field("editContacts", &VisibleMenus::editContacts),
      field("settings", &VisibleMenus::settings),
      field("identitySettings", &VisibleMenus::identitySettings),
      field("telephonySettings", &VisibleMenus::telephonySettings),
      field("accountSettings", &VisibleMenus::accountSettings),
      field("importExportSettings", &VisibleMenus::importExportSettings),
      field("loggingSettings", &VisibleMenus::loggingSettings),
      field("infoSettings", &VisibleMenus::infoSettings),
      field("audioSettings", &VisibleMenus::audioSettings),
      field("appSettings", &VisibleMenus::appSettings),
      field("exitButton", &VisibleMenus::exitButton),
      field("pbxSettings", &VisibleMenus::pbxSettings),
      field("about", &VisibleMenus::about),
      field("help", &VisibleMenus::help),
  };
  return table;
}
