#pragma once
// The engine's own small console logger, separate from the application's log
// files: warnings and notes about box files go to stderr.
#include <atomic>
#include <functional>
#include <string>

namespace zelvat {

enum class LoggerLevel { verbose, debug, info, warn, error };

class Logger {
 public:
  // Set by the storage worker's "init" while other workers may log.
  static std::atomic<LoggerLevel> level;
  // Where printed lines go; stderr unless replaced (tests capture them).
  static std::function<void(const std::string&)> output;

  // Severe: data could not be kept as it should.
  static void e(const std::string& message);
  static void w(const std::string& message);
  static void i(const std::string& message);
};

}  // namespace zelvat
