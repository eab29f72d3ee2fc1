/*
 * Keeps a per-thread list of start-up steps, each stamped before its log line is written.
 */
#include "helper/boot_timing.h"

#include "logging/logger.h"

namespace {
const logging::Logger kLog("BootTiming");
}

BootTiming& BootTiming::instance() {
  thread_local BootTiming timing;
  return timing;
}

void BootTiming::setStep(const std::string& name) {
  steps_.push_back(Timing{name, rt::now()});
  kLog.info("boot step " + name);
}
