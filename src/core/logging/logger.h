#pragma once
// Named loggers. Every source file logs through its own Logger; the records
// go to the record sink of the worker (thread) they are made on. Until a
// worker installs a sink, records are printed on stderr in the log line form.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace logging {

enum class Level : int {
  ALL = 0,
  FINEST = 300,
  FINER = 400,
  FINE = 500,
  CONFIG = 700,
  INFO = 800,
  WARNING = 900,
  SEVERE = 1000,
  SHOUT = 1200,
  OFF = 2000,
};

const char* levelName(Level level);

struct LogRecord {
  Level level = Level::INFO;
  std::string loggerName;
  std::string message;
  std::chrono::system_clock::time_point time;
  std::optional<std::string> error;
  std::optional<std::string> stackTrace;
};

using RecordSink = std::function<void(const LogRecord&)>;

// Installs the sink of the calling worker; an empty function removes it.
void setWorkerRecordSink(RecordSink sink);
// Records below this level are not made at all on the calling worker.
void setWorkerLevel(Level level);
Level workerLevel();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  void log(Level level, const std::string& message, std::optional<std::string> error = std::nullopt,
           std::optional<std::string> stackTrace = std::nullopt) const;

  void finest(const std::string& m) const { log(Level::FINEST, m); }
  void finer(const std::string& m) const { log(Level::FINER, m); }
  void fine(const std::string& m) const { log(Level::FINE, m); }
  void config(const std::string& m) const { log(Level::CONFIG, m); }
  void info(const std::string& m) const { log(Level::INFO, m); }
  void warning(const std::string& m, std::optional<std::string> error = std::nullopt) const {
    log(Level::WARNING, m, std::move(error));
  }
  void severe(const std::string& m, std::optional<std::string> error = std::nullopt,
              std::optional<std::string> stackTrace = std::nullopt) const {
    log(Level::SEVERE, m, std::move(error), std::move(stackTrace));
  }
  void shout(const std::string& m) const { log(Level::SHOUT, m); }

 private:
  std::string name_;
};

}  // namespace logging
