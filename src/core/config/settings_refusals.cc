#include "config/settings_refusals.h"

#include "logging/logger.h"

namespace {
const logging::Logger kLog("ConfigTools");

SettingsRefusalTeller& teller() {
  thread_local SettingsRefusalTeller installed;
  return installed;
}
}  // namespace

void setSettingsRefusalTeller(SettingsRefusalTeller installed) { teller() = std::move(installed); }

void tellSettingsRefusal(const SettingsRefusal& refusal) {
  kLog.warning("settings not stored: " + refusal.reason);
  // A copy: the teller may install another while it runs.
  if (SettingsRefusalTeller tell = teller()) tell(refusal);
}
