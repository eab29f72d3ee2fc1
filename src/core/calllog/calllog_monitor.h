#pragma once
// Whether the call log records calls. Off until the user-interface section
// is known, then on unless its visible menus hide the call log; hiding it
// also empties the "calllog" box. One per worker (the main worker's).
#include <cstdint>

#include "config/config_listening.h"
#include "config/pui_settings.h"
#include "runtime/task.h"

class CalllogMonitor : public ConfigListeningMixin {
 public:
  static CalllogMonitor& instance();

  bool enabled() const { return enabled_; }

  // Reads the user-interface section and follows its changes.
  rt::Task<void> start();
  // Applies a user-interface section (what start() does for every change);
  // a hidden call log is cleared first and recording stops once the clear
  // is done.
  rt::Task<void> apply(PuiSettings section);

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  CalllogMonitor() = default;
  bool enabled_ = false;
  std::uint64_t applied_ = 0;  // a later section decides over an earlier one
};
