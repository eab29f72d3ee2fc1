/*
 * Opens the stored call log, reads its values and converts them one by one, keeping their order.
 */
#include "calllog/call_log_records.h"

#include "config/stored_adapters.h"
#include "helper/zelvat_helper.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("CallLog");
}  // namespace

rt::Task<std::optional<std::vector<CallData>>> readCallLogRecords() {
  auto opening = ZelvatHelper::instance().callLog();
  auto box = co_await opening;
  if (!box) co_return std::nullopt;
  auto reading = box->values();
  auto values = co_await reading;
  std::vector<CallData> records;
  for (const auto& value : values) {
    // Caught inside the loop, so one unreadable entry costs only itself; an entry that converts to
    // nothing is dropped without a log line.
    try {
      if (auto record = fromStoredValue<CallData>(value)) records.push_back(*record);
    } catch (const std::exception& e) {
      kLog.fine(std::string("call log entry skipped: ") + e.what());
    }
  }
  co_return records;
}
