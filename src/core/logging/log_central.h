#pragma once
// The log centre of a worker: its own Log, fed by every logger of the
// worker, and copies of the other workers' logs, which log messages between
// the workers keep filled. One instance per worker, made on first use.
//
// Log messages travel as JSON texts on the ports "callControlPort" (main
// worker) and "pjsipPort" (SIP worker):
//   {"what": "log", "command": "clear" | "read" | "transferData",
//    "isolate": <sender>, "isFull": bool, "logs": {<id>: {"size", "lines"}}}
// The SIP worker sends its new lines to the main worker every 101 lines and
// its whole log after a shrink or when asked; the main worker asks for whole
// logs ("read") and clears remote logs ("clear").
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/data_types.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "logging/log.h"
#include "runtime/task.h"

enum class LogChange { changed };
// A worker's log changed as a whole (cleared, or lines received); the value
// names the log.
using LogEvent = ChangeEvent<LogChange, IsolateId>;

enum class LogCommand { clear, read, transferData };
const char* logCommandName(LogCommand command);
// Throws std::invalid_argument for a name that matches no command.
LogCommand logCommandFromName(const std::string& name);

// One log prepared for sharing: the gzip file and the base name of the log file.
struct ShareableLog {
  std::string name;
  SharedFile file;
};

class LogCentral : public Notifier<LogEvent> {
 public:
  static LogCentral& instance();

  // The log file name of a worker id ("corvel_log.log", ...).
  static const char* fileNameOf(IsolateId id);
  // The file in the "softphone" folder of the cache directory; the bare file
  // name when that folder cannot be found.
  static std::string pathOf(IsolateId id);
  // The port through which a worker receives log messages; none for callkeep.
  static std::optional<std::string> portNameOf(IsolateId id);

  // Sets up the worker's own log and the copies of the others. Records
  // logged before it are not kept.
  rt::Task<void> init(IsolateId id);
  bool isInitialized() const { return myIsolate_.has_value(); }
  IsolateId myIsolate() const { return myIsolate_.value(); }

  // The log of a worker id. Throws std::out_of_range before init.
  Log& operator[](IsolateId id) const;

  // Lines reach the file as they are logged; nothing is left to do.
  rt::Task<void> flush();

  // Sends the own log (its lines after the last send, or all of them).
  void sendData(bool full);
  // Sends one log message; false when the target cannot be reached.
  bool sendTo(IsolateId target, LogCommand command, const Json& extra = Json::object());
  // Handles a received log message (already decoded into a map).
  rt::Task<void> onCommand(Json message);

  // Asks another worker for its whole log.
  rt::Task<void> read(IsolateId id);
  // Clears a worker's log there and here.
  rt::Task<void> clear(IsolateId id);
  rt::Task<void> clearAll();
  // Fresh copies where possible (at most about one second of waiting), then
  // every log that holds lines, as gzip.
  rt::Task<std::vector<ShareableLog>> collectShareableLogFiles();

  static constexpr rt::Duration kAnswerWait{800};
  static constexpr rt::Duration kSecondAnswerWait{200};

 private:
  LogCentral() : Notifier(oneCbPerEvtType(1)) {}
  std::shared_ptr<Log> logOf(IsolateId id) const;
  rt::Task<void> clearHere(std::shared_ptr<Log> log, IsolateId id);

  std::optional<IsolateId> myIsolate_;
  std::map<IsolateId, std::shared_ptr<Log>> logs_;
  int collectTag_ = 0;
};
