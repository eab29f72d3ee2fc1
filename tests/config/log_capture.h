#pragma once
// Collects the log records of the calling thread while it lives.
#include <string>
#include <vector>

#include "logging/logger.h"

class LogCapture {
 public:
  LogCapture() {
    logging::setWorkerRecordSink([this](const logging::LogRecord& r) { records.push_back(r); });
  }
  ~LogCapture() { logging::setWorkerRecordSink({}); }
  bool has(logging::Level level, const std::string& message) const {
    for (const auto& r : records) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }
  std::vector<logging::LogRecord> records;
};
