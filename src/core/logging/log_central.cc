/*
 * Connects the logs of the workers by messages: each worker thread has one central, which holds
 * its own log and copies of the others. Lines travel from callkeep to pj and from pj to main, so
 * main receives both. sendData packs the lines, sendTo puts them on the target's named port, and
 * onCommand at the other end fills the copies or obeys a read or clear. init must run first,
 * because without a worker id nothing is sent or cleared.
 */
#include "logging/log_central.h"

#include <filesystem>
#include <stdexcept>

#include "helper/path_helper.h"
#include "runtime/async.h"
#include "runtime/ports.h"

namespace fs = std::filesystem;

namespace {
constexpr IsolateId kAllIds[] = {IsolateId::main, IsolateId::callkeep, IsolateId::pj};

Json logMember(const Log& log, bool full) {
  // The size covers the whole buffer even when just the unsent lines go along; the receiver adopts
  // it for its copy.
  Json lines = Json::array();
  for (auto& line : log.getLines(full)) lines.push_back(line);
  return Json{{"size", log.size()}, {"lines", std::move(lines)}};
}

// A missing key and a null both give none; another type, as in {"command": 5}, throws.
std::optional<std::string> optionalText(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("log message: \"") + key + "\" is no name");
  return it->get<std::string>();
}
}  // namespace

const char* logCommandName(LogCommand command) {
  switch (command) {
    case LogCommand::clear: return "clear";
    case LogCommand::read: return "read";
    case LogCommand::transferData: return "transferData";
  }
  return "";
}

LogCommand logCommandFromName(const std::string& name) {
  // Searching through logCommandName keeps each name in one place, but a new command must join
  // this list too or its name is refused.
  for (auto c : {LogCommand::clear, LogCommand::read, LogCommand::transferData}) {
    if (name == logCommandName(c)) return c;
  }
  throw std::invalid_argument("no LogCommand named \"" + name + "\"");
}

LogCentral& LogCentral::instance() {
  // The worker's log settings are made first so that they outlive the logs
  // when the worker's thread ends.
  LogConfig::instance();
  thread_local LogCentral central;
  return central;
}

const char* LogCentral::fileNameOf(IsolateId id) {
  switch (id) {
    case IsolateId::main: return "corvel_log.log";
    case IsolateId::callkeep: return "corvel_bg_log.log";
    case IsolateId::pj: return "pj_log.log";
  }
  return "";
}

std::string LogCentral::pathOf(IsolateId id) {
  try {
    return getBasePath(PathType::cachedFiles, std::nullopt, std::string(fileNameOf(id)));
  } catch (const std::exception&) {
    // Without a base path the log still gets a file name, relative to the working directory.
    return fileNameOf(id);
  }
}

std::optional<std::string> LogCentral::portNameOf(IsolateId id) {
  switch (id) {
    case IsolateId::main: return "callControlPort";
    case IsolateId::pj: return "pjsipPort";
    // With no port here, sendTo returns false for callkeep, so other workers cannot ask it to read
    // or clear.
    case IsolateId::callkeep: return std::nullopt;
  }
  return std::nullopt;
}

rt::Task<void> LogCentral::init(IsolateId id) {
  myIsolate_ = id;
  auto limits = std::make_shared<Limits>();
  // The own log sends when more lines than this are unsent, so callkeep sends at the second line
  // instead of the 101st.
  if (id == IsolateId::callkeep) limits->transferAfterLines = 1;
  LogConfig& config = LogConfig::instance();
  auto own = std::make_shared<Log>(id, id, pathOf(id), limits, config);
  own->setSendHandler([this](bool full) { sendData(full); });
  // Entered before init is awaited, because sendData looks the own log up here.
  logs_[id] = own;
  co_await own->init();
  for (IsolateId other : kAllIds) {
    // The copies get neither init nor a send handler; onCommand fills them.
    if (other != id) logs_[other] = std::make_shared<Log>(other, id, pathOf(other), limits, config);
  }
}

std::shared_ptr<Log> LogCentral::logOf(IsolateId id) const {
  auto it = logs_.find(id);
  return it == logs_.end() ? nullptr : it->second;
}

Log& LogCentral::operator[](IsolateId id) const {
  auto log = logOf(id);
  if (!log) throw std::out_of_range(std::string("no log for ") + isolateIdName(id));
  return *log;
}

rt::Task<void> LogCentral::flush() { co_return; }

void LogCentral::sendData(bool full) {
  if (!myIsolate_) return;
  auto own = logOf(*myIsolate_);
  if (!own) return;
  // main has no target: there, only the transfer mark moves.
  std::optional<IsolateId> target;
  if (*myIsolate_ == IsolateId::pj) target = IsolateId::main;
  if (*myIsolate_ == IsolateId::callkeep) target = IsolateId::pj;
  if (target) {
    Json logs = Json::object();
    logs[isolateIdName(*myIsolate_)] = logMember(*own, full);
    if (*myIsolate_ == IsolateId::pj) {
      // callkeep sends to pj alone, so pj passes its copy on to main together with its own lines.
      if (auto copy = logOf(IsolateId::callkeep)) logs[isolateIdName(IsolateId::callkeep)] = logMember(*copy, full);
    }
    sendTo(*target, LogCommand::transferData, Json{{"isFull", full}, {"logs", std::move(logs)}});
  }
  own->setTransferMark(own->lines().size());
}

bool LogCentral::sendTo(IsolateId target, LogCommand command, const Json& extra) {
  auto portName = portNameOf(target);
  if (!portName || !myIsolate_) return false;
  auto port = rt::lookupPortByName(*portName);
  if (!port) return false;
  Json message{{"what", "log"}, {"command", logCommandName(command)}, {"isolate", isolateIdName(*myIsolate_)}};
  // Merged last, so an extra field would replace a base field of the same name.
  for (auto& [key, value] : extra.items()) message[key] = value;
  // Lines may hold bytes that are no UTF-8 (texts from peers): they are
  // replaced rather than failing the whole transfer.
  return port->send(Json(message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

rt::Task<void> LogCentral::onCommand(Json message) {
  if (!message.is_object()) co_return;
  auto command = optionalText(message, "command");
  if (!command) co_return;
  const LogCommand cmd = logCommandFromName(*command);
  const std::optional<IsolateId> sender = isolateIdFromJson(optionalText(message, "isolate"));
  switch (cmd) {
    case LogCommand::transferData: {
      auto fullIt = message.find("isFull");
      const bool full = fullIt != message.end() && fullIt->is_boolean() && fullIt->get<bool>();
      auto logsIt = message.find("logs");
      if (logsIt != message.end() && logsIt->is_object()) {
        for (auto& [name, member] : logsIt->items()) {
          if (!member.is_object()) continue;
          auto sizeIt = member.find("size");
          // A member without a numeric size, or for an id that has no log here, is skipped; the
          // others in the message are still taken.
          if (sizeIt == member.end() || !sizeIt->is_number()) continue;
          auto id = isolateIdFromJson(name);
          auto log = id ? logOf(*id) : nullptr;
          if (!log) continue;
          std::vector<std::string> lines;
          auto linesIt = member.find("lines");
          if (linesIt != member.end() && linesIt->is_array()) {
            lines.reserve(linesIt->size());
            // An entry that is no string is kept as its JSON text, so the number 5 becomes "5".
            for (auto& line : *linesIt) lines.push_back(line.is_string() ? line.get<std::string>() : line.dump());
          }
          rt::Task<void> taken = log->transferData(full, sizeIt->get<std::int64_t>(), std::move(lines));
          co_await taken;
        }
      }
      // collectShareableLogFiles waits for this event. An unknown sender is reported as main.
      if (myIsolate_ == IsolateId::main) notify(LogEvent{LogChange::changed, sender.value_or(IsolateId::main)});
      break;
    }
    case LogCommand::read: sendData(true); break;
    case LogCommand::clear:
      if (myIsolate_) co_await clear(*myIsolate_);
      // A full transfer makes the receiver drop its old lines, so its copy follows the clearing.
      sendData(true);
      break;
  }
}

rt::Task<void> LogCentral::read(IsolateId id) {
  // This only asks: the lines come back later as a transferData command. The own log needs no
  // request.
  if (myIsolate_ && id != *myIsolate_) sendTo(id, LogCommand::read);
  co_return;
}

// The log is taken by value so that it stays alive across the await.
rt::Task<void> LogCentral::clearHere(std::shared_ptr<Log> log, IsolateId id) {
  co_await log->clear();
  notify(LogEvent{LogChange::changed, id});
}

rt::Task<void> LogCentral::clear(IsolateId id) {
  if (!myIsolate_) co_return;
  // The owner of a foreign log is asked first; if it cannot be reached, the local copy keeps its
  // lines too.
  if (id != *myIsolate_ && !sendTo(id, LogCommand::clear)) co_return;
  auto log = logOf(id);
  if (!log) co_return;
  rt::Task<void> cleared = clearHere(log, id);
  if (log->logToFile()) log->deleteFileNow();
  co_await cleared;
}

rt::Task<void> LogCentral::clearAll() {
  for (IsolateId id : kAllIds) {
    rt::Task<void> cleared = clear(id);
    co_await cleared;
  }
}

rt::Task<std::vector<ShareableLog>> LogCentral::collectShareableLogFiles() {
  rt::Completer<void> answered;
  const CallbackKey key{this, --collectTag_};
  // Registered before the requests go out so that no answer is missed; the new tag keeps
  // overlapping collections apart.
  registerVoid(key, [answered] { answered.complete(); });
  for (IsolateId id : kAllIds) co_await read(id);
  try {
    rt::Task<void> firstAnswer = rt::withTimeout(answered.task(), kAnswerWait);
    co_await firstAnswer;
  } catch (const rt::TimeoutError&) {
    // No answer: share what the copies hold.
  }
  // The first event ends the wait above; this pause gives another worker time to answer and is
  // spent after a timeout too.
  co_await rt::delay(kSecondAnswerWait);
  deregister(key);
  std::vector<ShareableLog> result;
  for (IsolateId id : kAllIds) {
    auto log = logOf(id);
    if (!log) continue;
    auto file = co_await log->share();
    // A log with an empty buffer gives no file and is left out. The name is the last part of the
    // path, such as "pj_log.log".
    if (file) result.push_back(ShareableLog{fs::path(log->path()).filename().string(), std::move(*file)});
  }
  co_return result;
}
