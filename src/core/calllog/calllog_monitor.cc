#include "calllog/calllog_monitor.h"

#include "helper/zelvat_helper.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("calllog_monitor");

rt::Task<void> clearCallLog() {
  try {
    co_await ZelvatHelper::instance().clearZelvatBox(ZelvatBoxes::calllog);
  } catch (const std::exception& e) {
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
  apply(getPui());
}

void CalllogMonitor::apply(const PuiSettings& section) {
  // A menu shows only while its flag is true.
  bool hidden = section.visibleMenus && section.visibleMenus->callLog != true;
  if (!hidden) {
    enabled_ = true;
    return;
  }
  enabled_ = false;
  kLog.info("call log hidden, clearing it");
  (void)clearCallLog();
}

void CalllogMonitor::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::userInterface) return;
  if (const auto* pui = std::any_cast<PuiSettings>(&section)) apply(*pui);
}
