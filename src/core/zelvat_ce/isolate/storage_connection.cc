#include "zelvat_ce/isolate/storage_connection.h"

#include <atomic>

#include "runtime/async.h"
#include "runtime/worker.h"
#include "zelvat_ce/isolate/channel_protocol.h"

namespace zelvat {
namespace {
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

rt::Task<Json> StorageConnection::send(Json message) {
  if (lost_) return rt::Task<Json>::fromError(std::make_exception_ptr(unavailable()));
  int64_t id = nextId_++;
  rt::Completer<Json> completer;
  pending_[id] = completer;
  if (message.is_array()) {
    // The short form: [id, reply, packed].
    message[0] = id;
    message[1] = port_->sendPort().id();
  } else {
    message["reply"] = port_->sendPort().id();
    if (message.contains("connect")) {
      message["connect"] = id;
    } else {
      message["call"] = id;
    }
  }
  auto* worker = rt::Worker::current();
  if (!worker) {
    if (!storage_.send(std::move(message))) {
      pending_.erase(id);
      return rt::Task<Json>::fromError(std::make_exception_ptr(unavailable()));
    }
    return completer.task();
  }
  if (queued_.empty()) {
    worker->queueMicrotask([this, alive = std::weak_ptr<int>(alive_)] {
      if (alive.lock()) flushQueued();
    });
  }
  queued_.emplace_back(id, std::move(message));
  return completer.task();
}

void StorageConnection::flushQueued() {
  auto queued = std::move(queued_);
  queued_.clear();
  if (queued.empty()) return;
  bool sent;
  if (queued.size() == 1) {
    sent = storage_.send(std::move(queued.front().second));
  } else {
    Json batch = Json::array();
    for (auto& [_, m] : queued) batch.push_back(std::move(m));
    sent = storage_.send(Json{{"batch", std::move(batch)}});
  }
  if (sent) return;
  for (auto& [id, _] : queued) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    auto completer = it->second;
    pending_.erase(it);
    completer.completeError(std::make_exception_ptr(unavailable()));
  }
}

rt::Task<void> StorageConnection::connect(rt::Duration limit) {
  auto pending = rt::withTimeout(send(Json{{"connect", 0}}), limit);
  co_await pending;
}

rt::Task<Json> StorageConnection::call(const std::string& channel, const std::string& method, Json args) {
  return send(Json{{"channel", channel}, {"method", method}, {"args", std::move(args)}});
}

rt::Task<Json> StorageConnection::callPacked(std::vector<uint8_t> packed) {
  Json message = Json::array();
  message.push_back(0);
  message.push_back(0);
  message.push_back(Json::binary(std::move(packed)));
  return send(std::move(message));
}

void StorageConnection::setStreamHandler(int64_t listener, StreamHandler handler) {
  streams_[listener] = std::move(handler);
}

void StorageConnection::removeStreamHandler(int64_t listener) { streams_.erase(listener); }

void StorageConnection::onAnswer(Json& message) {
  if (message.is_array()) {
    // The short form [id, result].
    if (message.size() != 2 || !message[0].is_number_integer()) return;
    auto it = pending_.find(message[0].get<int64_t>());
    if (it == pending_.end()) return;
    auto completer = it->second;
    pending_.erase(it);
    completer.complete(std::move(message[1]));
    return;
  }
  if (!message.is_object() || !message.contains("answer") || !message["answer"].is_number_integer()) return;
  auto it = pending_.find(message["answer"].get<int64_t>());
  if (it == pending_.end()) return;
  auto completer = it->second;
  pending_.erase(it);
  if (message.contains("error")) {
    completer.completeError(std::make_exception_ptr(ChannelError::fromJson(message["error"])));
  } else {
    completer.complete(message.contains("result") ? std::move(message["result"]) : Json(nullptr));
  }
}

void StorageConnection::failAll() {
  lost_ = true;
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [_, c] : pending) c.completeError(std::make_exception_ptr(unavailable()));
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
