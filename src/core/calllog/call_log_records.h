#pragma once
// Reads the records of the "calllog" box (stored order, oldest first).
#include <optional>
#include <vector>

#include "config/call_data.h"
#include "runtime/task.h"

// None when the box cannot be opened; unreadable entries are skipped.
rt::Task<std::optional<std::vector<CallData>>> readCallLogRecords();
