#pragma once
// The factory reset: takes the account down, removes the autostart entry,
// empties the store boxes, the contact image folder, the logs and the
// contacts cache, and lets a new identity register. The process keeps
// running. One reset runs at a time in the process. Logger "factory_reset".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/zelvat_helper.h"
#include "runtime/task.h"

// What a reset acts on; app() wires the running services, tests give
// stand-ins.
struct FactoryResetSteps {
  // Call control has booted and the account is registered.
  std::function<bool()> accountRegistered;
  // Hangs up, unregisters and ends the SIP account; call control stays.
  std::function<rt::Task<void>()> shutDownAccount;
  std::function<rt::Task<bool>(bool)> configureAutoStart;
  std::function<rt::Task<void>(ZelvatBoxes)> clearBox;
  // The contact image folder inside the application's cache folder.
  std::function<std::string()> contactImageFolder;
  std::function<rt::Task<void>()> clearLogs;
  // The workers' log files: deleted after the logs were cleared, also when
  // no log writes to its file any more.
  std::function<std::vector<std::string>()> logFiles;
  std::function<rt::Task<void>()> resetTrayIcon;
  std::function<void()> resetContacts;
  std::function<void()> enableIdentity;

  static FactoryResetSteps app();
};

// Runs every step in order; completes when all have run.
rt::Task<void> performFactoryReset(FactoryResetSteps steps);

// The process-wide running reset: starts one unless one runs, and gives the
// running one. The record is cleared by the reset as its last step.
class RunningFactoryReset {
 public:
  static rt::Task<void> start(FactoryResetSteps steps);
  static std::optional<rt::Task<void>> current();
};
