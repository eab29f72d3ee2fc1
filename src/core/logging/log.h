#pragma once
// The log of one worker id: the line buffer in memory (bounded), the console
// echo and, while the settings say so, the log file. A worker's LogCentral
// keeps its own Log, fed by every logger of the worker, and copies of the
// other workers' logs, filled by log transfers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/data_types.h"
#include "helper/observe.h"
#include "logging/log_config.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace logging {
class LogFileWriter;
}

// Shared by all logs of a worker. Sizes count UTF-16 code units of the lines
// plus one per line.
struct Limits {
  std::int64_t maxBytes = 15 * 1024 * 1024;  // the buffer is shrunk at this size
  std::int64_t keepBytes = 1024 * 1024;      // newest text a shrink keeps
  int linesBetweenChecks = 2000;             // lines between size checks
  int transferAfterLines = 100;              // unsent lines beyond which the own log sends
};

enum class LogEntryChange { entry };
// A line added to a log by logging.
using LogEntryEvent = ChangeEvent<LogEntryChange, std::string>;

// A file kept in memory, ready to be shared.
struct SharedFile {
  std::string mimeType;
  std::vector<std::uint8_t> bytes;
};

class Log : public Notifier<LogEntryEvent>, public std::enable_shared_from_this<Log> {
 public:
  using SendHandler = std::function<void(bool full)>;
  using ConsoleSink = std::function<void(const std::string&)>;

  static constexpr rt::Duration kDeleteDelay{20000};

  // `worker` is the id whose lines this log holds; `ownWorker` the worker it lives in.
  Log(IsolateId worker, IsolateId ownWorker, std::string path, std::shared_ptr<const Limits> limits,
      LogConfig& config);
  ~Log() override;

  // "Marivelt SoftPhone 2 Version: 1.6.2": the first line after start and after every clear.
  static std::string startLine();

  // The console of the calling worker; tests replace it. Empty restores stdout.
  static void setConsoleSink(ConsoleSink sink);

  // Starts the own log: the start line, the deferred deletion of an old file,
  // then every record of the worker's loggers reaches this log.
  rt::Task<void> init();

  // One record of a logger of this worker.
  void handleRecord(const logging::LogRecord& record);
  // Echoes one line and adds it to the buffer and the file; never fails.
  rt::Task<void> doLog(logging::Level level, std::string line);

  rt::Task<void> clear();
  // The buffer (or the whole log file while file logging is on) as gzip, or
  // none when the buffer is empty.
  rt::Task<std::optional<SharedFile>> share();
  // Writes the buffer into `path` (replacing it); the task ends with the write.
  rt::Task<void> writeToFile(const std::string& path);
  rt::Task<void> copyLogFile(const std::string& target);

  bool logToFile() const { return config_.logToFile().value_or(false); }
  bool logPjToFile() const { return config_.logPjToFile().value_or(false); }
  bool shouldDeleteTheLogfile(bool pjFile = true) const { return pjFile ? !logPjToFile() : !logToFile(); }

  // With `full` the whole buffer, else the lines after the transfer mark.
  std::vector<std::string> getLines(bool full) const;
  // Takes lines received from another worker into this copy.
  rt::Task<void> transferData(bool full, std::int64_t size, std::vector<std::string> lines);

  // Deletes the log file now and closes the writer, so the next line starts a new file.
  void deleteFileNow();

  IsolateId worker() const { return worker_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& lines() const { return lines_; }
  std::int64_t size() const { return size_; }
  std::size_t transferMark() const { return transferMark_; }
  void setTransferMark(std::size_t mark) { transferMark_ = mark; }
  // Called after lines were written when the own log should send them on.
  void setSendHandler(SendHandler handler) { sendHandler_ = std::move(handler); }
  bool hasFileWriter() const { return writer_ != nullptr; }

 private:
  static rt::Task<void> deferredDeletion(std::weak_ptr<Log> log, LogConfig& config, std::uintmax_t length);
  void writeln(const std::string& line, bool announce = false, bool toFile = true);
  void appendToBuffer(const std::string& line);
  void resetBuffer();
  bool shrinkCheck(const std::string& current);
  void deleteLogFile();
  void reportFileFailure(const std::string& what);

  IsolateId worker_;
  IsolateId ownWorker_;
  std::string path_;
  std::shared_ptr<const Limits> limits_;
  LogConfig& config_;
  std::vector<std::string> lines_;
  std::int64_t size_ = 0;
  int linesSinceShrink_ = 0;
  std::size_t transferMark_ = 0;
  rt::AsyncMutex lock_;
  std::unique_ptr<logging::LogFileWriter> writer_;
  bool fileFailed_ = false;
  rt::Timer deletionTimer_;
  SendHandler sendHandler_;
};
