/*
 * Ties each general setting to its document name and to its number in the stored encoding.
 */
#include "config/general_settings.h"

const FieldTable<GeneralSettings>& GeneralSettings::fields() {
  // Built on the first call and shared by every later one. A number has to stay with its field,
  // because stored records are read by it: giving 11 to another field would load old
  // appAlwaysOnTop values into that one.
  static const FieldTable<GeneralSettings> table{
      field("reportSentry", &GeneralSettings::reportSentry).storedAs(0),
      field("askForSentry", &GeneralSettings::askForSentry).storedAs(1),
      field("exitToTray", &GeneralSettings::exitToTray).storedAs(2),
      field("startHidden", &GeneralSettings::startHidden).storedAs(3),
      field("autoStart", &GeneralSettings::autoStart).storedAs(4),
      field("userWantsBackgroundOptimization", &GeneralSettings::userWantsBackgroundOptimization).storedAs(5),
      field("userInformedOfVendorRestrictions", &GeneralSettings::userInformedOfVendorRestrictions).storedAs(6),
      field("logPjToFile", &GeneralSettings::logPjToFile).storedAs(7),
      field("focusWindowOnIncomingCall", &GeneralSettings::focusWindowOnIncomingCall).storedAs(8),
      field("sortContactsBy", &GeneralSettings::sortContactsBy).storedAs(9),
      field("logToFile", &GeneralSettings::logToFile).storedAs(10),
      field("appAlwaysOnTop", &GeneralSettings::appAlwaysOnTop).storedAs(11),
  };
  return table;
}
