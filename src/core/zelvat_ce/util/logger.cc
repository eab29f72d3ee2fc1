/*
 * Sends a message to one place only: the calling thread's sink if set, else the shared output,
 * else stderr. Damage notices travel separately, through a per-thread sink alone.
 */
#include "zelvat_ce/util/logger.h"

#include <cstdio>

namespace zelvat {

std::atomic<LoggerLevel> Logger::level{LoggerLevel::info};
std::function<void(const std::string&)> Logger::output;

namespace {
thread_local Logger::Sink tlSink;
thread_local Logger::DamageSink tlDamageSink;

void print(LoggerLevel at, const std::string& message) {
  // Checked before the sinks, so the level limits them too; a message exactly at the level passes.
  if (Logger::level > at) return;
  if (tlSink) {
    tlSink(at, message);
    return;
  }
  if (Logger::output) {
    Logger::output(message);
    return;
  }
  std::fprintf(stderr, "%s\n", message.c_str());
}
}  // namespace

// Affects the calling thread only; an empty sink brings back the fallbacks.
void Logger::setThreadSink(Sink sink) { tlSink = std::move(sink); }
void Logger::setThreadDamageSink(DamageSink sink) { tlDamageSink = std::move(sink); }

void Logger::e(const std::string& message) { print(LoggerLevel::error, message); }
void Logger::w(const std::string& message) { print(LoggerLevel::warn, message); }
void Logger::i(const std::string& message) { print(LoggerLevel::info, message); }

const char* Logger::levelName(LoggerLevel level) {
  switch (level) {
    case LoggerLevel::verbose: return "verbose";
    case LoggerLevel::debug: return "debug";
    case LoggerLevel::info: return "info";
    case LoggerLevel::warn: return "warn";
    case LoggerLevel::error: return "error";
  }
  return "info";
}

// Exact, case-sensitive match against levelName: "warn" is found, "WARN" gives nullopt.
std::optional<LoggerLevel> Logger::levelByName(const std::string& name) {
  for (LoggerLevel level :
       {LoggerLevel::verbose, LoggerLevel::debug, LoggerLevel::info, LoggerLevel::warn, LoggerLevel::error})
    if (name == levelName(level)) return level;
  return std::nullopt;
}

void Logger::damaged(const DamageNotice& notice) {
  // No level check and no fallback: without a sink on this thread the notice is dropped.
  if (tlDamageSink) tlDamageSink(notice);
}

}  // namespace zelvat
