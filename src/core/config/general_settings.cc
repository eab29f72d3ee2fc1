#include "config/general_settings.h"

const FieldTable<GeneralSettings>& GeneralSettings::fields() {
  static const FieldTable<GeneralSettings> table{
      field("reportSentry", &GeneralSettings::reportSentry),
      field("askForSentry", &GeneralSettings::askForSentry),
      field("exitToTray", &GeneralSettings::exitToTray),
      field("startHidden", &GeneralSettings::startHidden),
      field("autoStart", &GeneralSettings::autoStart),
      field("userWantsBackgroundOptimization", &GeneralSettings::userWantsBackgroundOptimization),
      field("userInformedOfVendorRestrictions", &GeneralSettings::userInformedOfVendorRestrictions),
      field("logPjToFile", &GeneralSettings::logPjToFile),
      field("focusWindowOnIncomingCall", &GeneralSettings::focusWindowOnIncomingCall),
      field("sortContactsBy", &GeneralSettings::sortContactsBy),
      field("logToFile", &GeneralSettings::logToFile),
      field("appAlwaysOnTop", &GeneralSettings::appAlwaysOnTop),
  };
  return table;
}
