#include "logging/logger.h"

#include <cstdio>

#include "logging/secret_mask.h"

namespace logging {
namespace {
thread_local RecordSink tlSink;
thread_local Level tlLevel = Level::ALL;
}  // namespace

const char* levelName(Level level) {
  switch (level) {
    case Level::ALL: return "ALL";
    case Level::FINEST: return "FINEST";
    case Level::FINER: return "FINER";
    case Level::FINE: return "FINE";
    case Level::CONFIG: return "CONFIG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::SEVERE: return "SEVERE";
    case Level::SHOUT: return "SHOUT";
    case Level::OFF: return "OFF";
  }
  return "LEVEL";
}

void setWorkerRecordSink(RecordSink sink) { tlSink = std::move(sink); }
void setWorkerLevel(Level level) { tlLevel = level; }
Level workerLevel() { return tlLevel; }

void Logger::log(Level level, const std::string& message, std::optional<std::string> error,
                 std::optional<std::string> stackTrace) const {
  if (static_cast<int>(level) < static_cast<int>(tlLevel)) return;
  LogRecord record{level, name_, message, std::chrono::system_clock::now(), std::move(error),
                   std::move(stackTrace)};
  if (tlSink) {
    tlSink(record);
    return;
  }
  // Before the worker's log exists: still no secret in clear.
  std::fprintf(stderr, "%s %s %s\n", levelName(level), name_.c_str(), maskSecrets(message).c_str());
  if (record.error) std::fprintf(stderr, "%s\n", maskSecrets(*record.error).c_str());
}

}  // namespace logging
