/*
 * Keeps the recording flag in step with the visible menus. start() begins listening and then
 * applies the current section; later changes arrive in onNewConfig, which runs the same apply().
 * Showing the log takes effect at once, hiding it waits for the clear.
 */
#include "calllog/calllog_monitor.h"

#include "helper/zelvat_helper.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("calllog_monitor");

rt::Task<void> clearCallLog() {
  try {
    co_await ZelvatHelper::instance().clearZelvatBox(ZelvatBoxes::calllog);
  } catch (const std::exception& e) {
    // Caught here, so apply() still turns recording off after a failed clear.
    kLog.severe("could not clear the call log", e.what());
  }
}
}  // namespace

CalllogMonitor& CalllogMonitor::instance() {
  thread_local CalllogMonitor monitor;
  return monitor;
}

rt::Task<void> CalllogMonitor::start() {
  auto ready = startCfgListening({CfgCat::userInterface});
  co_await ready;
  auto applying = apply(getPui());
  co_await applying;
}

rt::Task<void> CalllogMonitor::apply(PuiSettings section) {
  const std::uint64_t mine = ++applied_;
  // Only an explicit false hides the menu entry.
  const bool hidden = section.visibleMenus && section.visibleMenus->callLog == false;
  if (!hidden) {
    enabled_ = true;
    co_return;
  }
  kLog.info("call log hidden, clearing it");
  auto clearing = clearCallLog();
  co_await clearing;
  // Another apply() may have run during the clear: a hide numbered 1 that resumes with applied_ at
  // 2 leaves the flag alone.
  if (mine == applied_) enabled_ = false;
}

void CalllogMonitor::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::userInterface) return;
  if (const auto* pui = std::any_cast<PuiSettings>(&section)) (void)apply(*pui);
}
