#pragma once
// A client worker's connection to the storage worker: its own reply port,
// the calls waiting for an answer and the event streams routed by listener
// id. Made and used on one client worker.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "helper/json.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "runtime/task.h"
#include "zelvat_ce/binary/key.h"
#include "zelvat_ce/util/logger.h"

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
  // A box call in the short form (see packBoxCall; it must be packable);
  // answers as call() does.
  rt::Task<Json> callPacked(char op, const std::string& box, const Key& key,
                            const std::vector<uint8_t>* value = nullptr);
  // The same with a call packed already (packPutAll).
  rt::Task<Json> callPacked(const std::vector<uint8_t>& packed);
  // True once the storage worker has ended (its exit notice arrived).
  bool lost() const { return lost_; }

  // The storage worker's notices of damaged boxes.
  using DamageHandler = std::function<void(const DamageNotice&)>;
  void setDamageHandler(DamageHandler handler) { onDamage_ = std::move(handler); }

  // Event messages of one listener id.
  void setStreamHandler(int64_t listener, StreamHandler handler);
  void removeStreamHandler(int64_t listener);

 private:
  rt::Task<Json> send(Json message);
  // The members of a call message once sent: "channel", "method", "args",
  // and the "reply" and "call" that send adds.
  static constexpr size_t kCallMembers = 5;
  // Adds a packed call to this turn's run (`append(run, id)`).
  template <class Append>
  rt::Task<Json> addToRun(Append&& append);
  // A new call id with its completer in pending_.
  std::pair<int64_t, rt::Task<Json>> open();
  // Queues `message` for the end of this turn, or sends it now when the
  // calling thread runs no worker.
  void enqueue(Json message);
  // Sends what this turn queued: one message, or one batch of them.
  void flushQueued();
  void onMessage(Json message);
  void onAnswer(Json& answer);
  // The answers to a run: [answers, large values...] (see RunEntryKind).
  void onRunAnswers(Json& message);
  // The completer of call `id`, taken out of pending_ (none when unknown).
  std::optional<rt::Completer<Json>> take(int64_t id);
  void failAll();

  rt::SendPort storage_;
  int64_t nextId_ = 1;
  // Calls without answer, by id: the last slot is call nextId_ - 1. Ids are
  // handed out in order and mostly answered in order, so the table is a
  // queue that drops its answered front (no allocation per call).
  std::deque<std::optional<rt::Completer<Json>>> pending_;
  std::map<int64_t, StreamHandler> streams_;
  DamageHandler onDamage_;
  bool lost_ = false;
  // Messages of the current turn, sent together when it ends: many calls
  // in flight cost one message and one wake-up of the storage worker. Packed
  // calls in a row grow one run message ([reply, calls]); a full run sends
  // what is queued at once.
  std::vector<Json> queued_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Last, so it is closed first and no message reaches a half-destroyed object.
  std::unique_ptr<rt::ReceivePort> port_;
};

// Process-unique listener ids: two workers watching one box never collide.
int64_t nextListenerId();

}  // namespace zelvat
