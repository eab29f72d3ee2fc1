/*
 * Turns calls into messages for the storage worker and matches the answers back to their tasks. A
 * call takes an id and a slot in pending_; on a worker thread its message then waits in queued_
 * until a microtask or a full run makes flushQueued() send the lot. take() finds the slot again
 * when onMessage() passes an answer on. Packed calls share run messages, other calls travel as
 * objects. A refused send or the exit notice leads to failAll(), which fails what is open, and
 * later calls fail at once.
 */
#include "zelvat_ce/isolate/storage_connection.h"

#include <atomic>

#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/worker.h"
#include "zelvat_ce/binary/little_endian.h"
#include "zelvat_ce/isolate/channel_protocol.h"

namespace zelvat {
namespace {
// A turn that makes many calls sends them on in runs of about this size, so
// the storage worker starts on them while the turn goes on.
constexpr size_t kRunSize = 64 * 1024;

// What the engine logged while serving this worker's calls, in this
// worker's log.
const logging::Logger kStoreLog("Zelvat");

// Takes [level name, text] pairs; a malformed pair is skipped and an unknown level name counts as
// info.
void logStoreLines(const Json& lines) {
  if (!lines.is_array()) return;
  for (const auto& line : lines) {
    if (!line.is_array() || line.size() != 2 || !line[0].is_string() || !line[1].is_string()) continue;
    logging::Level level = logging::Level::INFO;
    switch (Logger::levelByName(line[0].get<std::string>()).value_or(LoggerLevel::info)) {
      case LoggerLevel::verbose: level = logging::Level::FINEST; break;
      case LoggerLevel::debug: level = logging::Level::FINE; break;
      case LoggerLevel::info: level = logging::Level::INFO; break;
      case LoggerLevel::warn: level = logging::Level::WARNING; break;
      case LoggerLevel::error: level = logging::Level::SEVERE; break;
    }
    kStoreLog.log(level, line[1].get<std::string>());
  }
}

ChannelError unavailable() {
  return ChannelError("storage_unavailable", "The storage worker \"" + std::string(kStorageWorkerName) + "\" is not running");
}
}  // namespace

int64_t nextListenerId() {
  static std::atomic<int64_t> next{1};
  return next++;
}

StorageConnection::StorageConnection(rt::SendPort storage)
    : storage_(storage), port_(std::make_unique<rt::ReceivePort>([this](Json m) { onMessage(std::move(m)); })) {}

StorageConnection::~StorageConnection() { port_->close(); }

// Keeps the rule take() counts on: slots are added in id order, so the last slot belongs to call
// nextId_ - 1. An id handed out without a slot would shift the later lookups.
std::pair<int64_t, rt::Task<Json>> StorageConnection::open() {
  int64_t id = nextId_++;
  rt::Completer<Json> completer;
  pending_.emplace_back(completer);
  return {id, completer.task()};
}

rt::Task<Json> StorageConnection::send(Json message) {
  if (lost_) return rt::Task<Json>::fromError(std::make_exception_ptr(unavailable()));
  auto [id, task] = open();
  message["reply"] = port_->sendPort().id();
  // The value in "connect" is a placeholder, replaced by the id; a message without that member is
  // a call.
  if (message.contains("connect")) {
    message["connect"] = id;
  } else {
    message["call"] = id;
  }
  enqueue(std::move(message));
  return std::move(task);
}

rt::Task<Json> StorageConnection::callPacked(char op, const std::string& box, const Key& key,
                                             const std::vector<uint8_t>* value) {
  return addToRun([&](std::vector<uint8_t>& run, int64_t id) { appendRunCall(run, id, op, box, key, value); });
}

rt::Task<Json> StorageConnection::callPacked(const std::vector<uint8_t>& packed) {
  return addToRun([&](std::vector<uint8_t>& run, int64_t id) { appendRunCall(run, id, packed); });
}

template <class Append>
rt::Task<Json> StorageConnection::addToRun(Append&& append) {
  if (lost_) return rt::Task<Json>::fromError(std::make_exception_ptr(unavailable()));
  auto [id, task] = open();
  // Only the last queued message is tried: joining an earlier run would put this call ahead of an
  // object message queued after that run. Two packed calls, one call() and another packed call in
  // one turn thus make three messages in the batch.
  if (rt::Worker::current() && !queued_.empty() && queued_.back().is_array()) {
    auto& run = queued_.back()[1].get_binary();
    // The size is checked before appending, so a run may end above the limit: at 65535 bytes it
    // still takes one more call, at 65536 the queue is sent and a new run begins.
    if (run.size() < kRunSize) {
      // Joins the run this turn already started.
      append(run, id);
      return std::move(task);
    }
    flushQueued();
    if (lost_) return std::move(task);  // failed with the rest
  }
  std::vector<uint8_t> run;
  append(run, id);
  Json message = Json::array();
  message.push_back(port_->sendPort().id());
  message.push_back(Json::binary(std::move(run)));
  enqueue(std::move(message));
  return std::move(task);
}

void StorageConnection::enqueue(Json message) {
  auto* worker = rt::Worker::current();
  if (!worker) {
    if (!storage_.send(std::move(message))) failAll();
    return;
  }
  // The first message in the queue arranges the flush; later ones ride along. The weak pointer
  // lets the microtask see that the connection is gone before it touches `this`.
  if (queued_.empty()) {
    worker->queueMicrotask([this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) flushQueued();
    });
  }
  queued_.push_back(std::move(message));
}

void StorageConnection::flushQueued() {
  auto queued = std::move(queued_);
  queued_.clear();
  // Empty when a full run has already sent the queue in mid-turn and the microtask comes later.
  if (queued.empty()) return;
  bool sent = queued.size() == 1 ? storage_.send(std::move(queued.front()))
                                 : storage_.send(Json{{"batch", Json(std::move(queued))}});
  // The storage worker has ended: nothing open will be answered (its exit
  // notice says the same).
  if (!sent) failAll();
}

std::optional<rt::Completer<Json>> StorageConnection::take(int64_t id) {
  // The oldest slot's id follows from the count: with nextId_ 8 and three slots they are calls 5,
  // 6 and 7. An answer to 6 leaves an empty slot, since dropping it would shift 7; the answer to 5
  // then removes both, and 7 is at the front. An unknown or already answered id yields nothing.
  int64_t first = nextId_ - static_cast<int64_t>(pending_.size());
  if (id < first || id >= nextId_) return std::nullopt;
  auto& slot = pending_[static_cast<size_t>(id - first)];
  if (!slot) return std::nullopt;
  rt::Completer<Json> completer = std::move(*slot);
  slot.reset();
  while (!pending_.empty() && !pending_.front()) pending_.pop_front();
  return completer;
}

rt::Task<void> StorageConnection::connect(rt::Duration limit) {
  auto pending = rt::withTimeout(send(Json{{"connect", 0}}), limit);
  co_await pending;
}

rt::Task<Json> StorageConnection::call(const std::string& channel, const std::string& method, Json args) {
  // Room for every member first: a member added to a full ordered map
  // copies the others (a value of 100 MB in the arguments among them).
  Json message = Json::object();
  message.get_ref<Json::object_t&>().reserve(kCallMembers);
  message["channel"] = channel;
  message["method"] = method;
  message["args"] = std::move(args);
  return send(std::move(message));
}

void StorageConnection::setStreamHandler(int64_t listener, StreamHandler handler) {
  streams_[listener] = std::move(handler);
}

void StorageConnection::removeStreamHandler(int64_t listener) { streams_.erase(listener); }

void StorageConnection::onAnswer(Json& message) {
  if (message.is_array()) {
    if (!message.empty() && message[0].is_binary()) onRunAnswers(message);
    return;
  }
  if (!message.is_object() || !message.contains("answer") || !message["answer"].is_number_integer()) return;
  auto completer = take(message["answer"].get<int64_t>());
  if (!completer) return;
  if (message.contains("error")) {
    completer->completeError(std::make_exception_ptr(ChannelError::fromJson(message["error"])));
  } else {
    completer->complete(message.contains("result") ? std::move(message["result"]) : Json(nullptr));
  }
}

void StorageConnection::onRunAnswers(Json& message) {
  const std::vector<uint8_t>& answers = message[0].get_binary();
  forEachRunEntry(answers, [&](int64_t id, RunEntryKind kind, const uint8_t* bytes, size_t size) {
    auto completer = take(id);
    if (!completer) return;
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    switch (kind) {
      case RunEntryKind::null:
        completer->complete(Json(nullptr));
        break;
      case RunEntryKind::binary:
        completer->complete(Json::binary(std::vector<uint8_t>(bytes, bytes + size)));
        break;
      case RunEntryKind::json:
        // Parsed without exceptions: broken text gives a discarded value instead of a throw that
        // would leave the remaining entries unanswered.
        completer->complete(Json::parse(text, nullptr, false));
        break;
      case RunEntryKind::aside: {
        // The four bytes hold a position in `message`. Element 0 is the answers buffer being read,
        // so 0 is refused: with two large values the message has three elements, and 1 and 2 are
        // valid. Moving one of those out leaves `answers` intact.
        size_t index = size == 4 ? readLe32(bytes) : 0;
        if (index == 0 || index >= message.size()) {
          completer->completeError(std::make_exception_ptr(unexpectedResult(kBoxChannel, "run")));
        } else {
          completer->complete(std::move(message[index]));
        }
        break;
      }
      case RunEntryKind::error:
      default:  // a call entry is no answer
        completer->completeError(
            std::make_exception_ptr(ChannelError::fromJson(Json::parse(text, nullptr, false))));
        break;
    }
  });
}

void StorageConnection::failAll() {
  // Set before the first completion, so a call made in reaction to the failure is refused at once
  // and not queued for a dead port.
  lost_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& c : pending)
    if (c) c->completeError(std::make_exception_ptr(unavailable()));
  // A copy, because a handler may call removeStreamHandler() while the loop runs, which would
  // invalidate the iterator.
  auto streams = streams_;
  for (auto& [_, handler] : streams) handler(Json{{"done", true}});
}

void StorageConnection::onMessage(Json message) {
  if (message.is_array()) {
    onAnswer(message);
    return;
  }
  if (!message.is_object()) return;
  if (message.contains("storageExit")) {
    failAll();
    return;
  }
  if (message.contains("zelvatLog")) {
    logStoreLines(message["zelvatLog"]);
    return;
  }
  if (message.contains("zelvatDamage")) {
    const Json& notice = message["zelvatDamage"];
    // Dropped when no handler is set, so a client that wants to hear of earlier damage sets it
    // before connect().
    if (!onDamage_ || !notice.is_object() || !notice.value("boxFile", Json()).is_string()) return;
    // Null and missing members both read as empty text; the sender writes null for an empty copy,
    // writeError or unchanged.
    auto text = [&](const char* name) {
      return notice.value(name, Json()).is_string() ? notice[name].get<std::string>() : std::string();
    };
    auto number = [&](const char* name, int64_t otherwise) {
      return notice.value(name, Json()).is_number_integer() ? notice[name].get<int64_t>() : otherwise;
    };
    DamageNotice told{text("boxFile"), text("copy"), number("lost", 0), text("writeError"),
                      notice.value("lostExact", Json(true)) != Json(false)};
    told.shown = number("shown", -1);
    told.hidden = notice.value("hidden", Json(false)) == Json(true);
    told.unchanged = text("unchanged");
    told.diskFull = notice.value("diskFull", Json(false)) == Json(true);
    onDamage_(told);
    return;
  }
  // A batch is answered in one message; its elements may be single answers and run answers side by
  // side.
  if (message.contains("answers") && message["answers"].is_array()) {
    for (auto& answer : message["answers"]) onAnswer(answer);
    return;
  }
  if (message.contains("answer")) {
    onAnswer(message);
    return;
  }
  if (message.contains("listener") && message["listener"].is_number_integer()) {
    auto it = streams_.find(message["listener"].get<int64_t>());
    if (it == streams_.end()) return;
    auto handler = it->second;  // may remove itself
    handler(message);
  }
}

}  // namespace zelvat
