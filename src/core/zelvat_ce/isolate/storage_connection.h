#pragma once
// A client worker's connection to the storage worker: its own reply port,
// the calls waiting for an answer and the event streams routed by listener
// id. Made and used on one client worker.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "helper/json.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "runtime/task.h"

namespace zelvat {

class StorageConnection {
 public:
  using StreamHandler = std::function<void(const Json& message)>;

  explicit StorageConnection(rt::SendPort storage);
  ~StorageConnection();
  StorageConnection(const StorageConnection&) = delete;
  StorageConnection& operator=(const StorageConnection&) = delete;

  rt::SendPort storagePort() const { return storage_; }
  // Sends the connect request and waits at most `limit` for its answer.
  // ChannelError "storage_unavailable" when the port takes no messages,
  // rt::TimeoutError when it does not answer in time.
  rt::Task<void> connect(rt::Duration limit);
  // One method call; fails with the answered ChannelError, or with
  // "storage_unavailable" when the storage worker is gone.
  rt::Task<Json> call(const std::string& channel, const std::string& method, Json args);
  // A box call in the short form (packBoxCall); answers as call() does.
  rt::Task<Json> callPacked(std::vector<uint8_t> packed);
  // True once the storage worker has ended (its exit notice arrived).
  bool lost() const { return lost_; }

  // Event messages of one listener id.
  void setStreamHandler(int64_t listener, StreamHandler handler);
  void removeStreamHandler(int64_t listener);

 private:
  rt::Task<Json> send(Json message);
  // Sends what this turn queued: one message, or one batch of them.
  void flushQueued();
  void onMessage(Json message);
  void onAnswer(Json& answer);
  void failAll();

  rt::SendPort storage_;
  int64_t nextId_ = 1;
  std::map<int64_t, rt::Completer<Json>> pending_;
  std::map<int64_t, StreamHandler> streams_;
  bool lost_ = false;
  // Messages of the current turn, sent together when it ends: many calls
  // in flight cost one message and one wake-up of the storage worker.
  std::vector<std::pair<int64_t, Json>> queued_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Last, so it is closed first and no message reaches a half-destroyed object.
  std::unique_ptr<rt::ReceivePort> port_;
};

// Process-unique listener ids: two workers watching one box never collide.
int64_t nextListenerId();

}  // namespace zelvat
