/*
 * Keeps one settings object per thread; each setter stores before it notifies, so a callback that
 * reads the setting back gets the new value.
 */
#include "config/live_config.h"

LiveConfig& LiveConfig::instance() {
  thread_local LiveConfig config;
  return config;
}

LiveConfig::LiveConfig() : Notifier<LiveCfgEvent>(oneCbPerEvtType(static_cast<int>(enumCount<LiveCfgChange>()))) {}

void LiveConfig::setEnableIdentity(bool value) {
  if (value == enableIdentity_) return;
  enableIdentity_ = value;
  notify(LiveCfgEvent{LiveCfgChange::enableIdentity});
}

void LiveConfig::setUseDarkMode(bool value) {
  // An unset value differs from false, so going from none to false is announced.
  if (useDarkMode_ == value) return;
  useDarkMode_ = value;
  notify(LiveCfgEvent{LiveCfgChange::useDarkMode});
}

void LiveConfig::setAppIsVisible(bool value) {
  if (value == appIsVisible_) return;
  appIsVisible_ = value;
  notify(LiveCfgEvent{LiveCfgChange::visiblityChanged});
}
