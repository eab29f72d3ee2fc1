#pragma once
// The engine's own small logger, separate from the application's log files:
// warnings and notes about box files go to stderr, unless the thread that
// logs has a sink of its own (the storage worker hands its lines to the
// application's log).
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelvat {

enum class LoggerLevel { verbose, debug, info, warn, error };

// Stored data found damaged when its box opened: the box file, the file
// that keeps the damaged bytes and how many records they held. Or stored
// data that could not be kept: the box file and why (`writeError`).
struct DamageNotice {
  std::string boxFile;
  std::string copy;
  int64_t lost = 0;
  std::string writeError;
  // Whether `lost` is the number of records lost; otherwise it is only as
  // many as are sure, and how many more is not known.
  bool lostExact = true;
  // How many records the box lists after the open (-1: not told).
  int64_t shown = -1;
  // Whether frames that pass their checks are among the damaged part: intact
  // records may be hidden there (in the copy), not shown.
  bool hidden = false;
  // Why the damaged part could not be copied aside (empty when it was): the
  // box file was then left as it is, and the box only reads until it is
  // opened again; `diskFull` when for want of space.
  std::string unchanged{};
  bool diskFull = false;
};

class Logger {
 public:
  using Sink = std::function<void(LoggerLevel, const std::string&)>;
  using DamageSink = std::function<void(const DamageNotice&)>;

  // Set by the storage worker's "init" while other workers may log.
  static std::atomic<LoggerLevel> level;
  // Where printed lines go; stderr unless replaced (tests capture them).
  static std::function<void(const std::string&)> output;
  // The calling thread's own sink, before `output`; empty removes it.
  static void setThreadSink(Sink sink);
  // Where the calling thread's damage notices go (none: only the log says it).
  static void setThreadDamageSink(DamageSink sink);

  // Severe: data could not be kept as it should.
  static void e(const std::string& message);
  static void w(const std::string& message);
  static void i(const std::string& message);
  // Stored data was found damaged; the log line is written separately.
  static void damaged(const DamageNotice& notice);

  // "verbose", "debug", "info", "warn", "error"; and back (none for another text).
  static const char* levelName(LoggerLevel level);
  static std::optional<LoggerLevel> levelByName(const std::string& name);
};

}  // namespace zelvat
