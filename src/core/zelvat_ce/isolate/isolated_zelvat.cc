/*
 * Gives one worker its access to boxes that live in the storage worker. init() connects and tells
 * the store its folder; openBox() then asks for a box over that connection and caches the proxy,
 * which box() and isBoxOpen() look up without sending a message. The tables boxes_ and opening_
 * are keyed by the lower-cased name, and a reconnect empties boxes_. init() must have connected
 * before callStore() or openBox() is used, or they fail with ZelvatError.
 */
#include "zelvat_ce/isolate/isolated_zelvat.h"

#include <algorithm>
#include <cctype>

#include "logging/logger.h"
#include "zelvat_ce/connect/zelvat_connect.h"
#include "zelvat_ce/isolate/storage_worker_start.h"
#include "zelvat_ce/util/logger.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {
namespace {
const logging::Logger kLog("IsolatedZelvat");

// Works byte by byte; the unsigned char parameter matters because std::tolower has undefined
// behaviour for a negative char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

IsolatedZelvatImpl::IsolatedZelvatImpl() : registry_(std::make_shared<TypeRegistryImpl>()) {
  registry_->registerDefaultAdapters();
}

IsolatedZelvatImpl::~IsolatedZelvatImpl() = default;

rt::Task<void> IsolatedZelvatImpl::connect() {
  if (isConnected()) co_return;
  // A registered port may belong to a storage worker that has ended; then
  // the name is dropped and the storage worker started again (once).
  for (int attempt = 0;; ++attempt) {
    rt::SendPort port = co_await findOrStartStorageWorker(limits_.startWait);
    auto connection = std::make_shared<StorageConnection>(port);
    // Damage found before this connect arrives ahead of its answer.
    connection->setDamageHandler(damageHandler_);
    try {
      co_await connection->connect(limits_.connect);
    } catch (const ChannelError& e) {
      // A dead port is retried once: attempt 0 drops it and loops, and the same error on attempt 1
      // goes to the caller, as does any other ChannelError at once.
      if (e.code() != "storage_unavailable" || attempt > 0) throw;
      kLog.warning("the registered storage worker is gone; starting it again");
      forgetStorageWorkerPort(port);
      continue;
    } catch (const rt::TimeoutError&) {
      // A second storage worker would fight the first over the box files;
      // the caller learns that the store is unreachable instead.
      kLog.severe("the storage worker did not answer within " + std::to_string(limits_.connect.count()) + " ms");
      throw ZelvatError("The storage worker does not answer");
    }
    // Proxies of an earlier storage worker name boxes it no longer has open.
    boxes_.clear();
    // Set only after the answer has come, so a failed connect leaves connection_ as it was.
    connection_ = std::move(connection);
    co_return;
  }
}

void IsolatedZelvatImpl::setDamageHandler(DamageHandler handler) {
  damageHandler_ = std::move(handler);
  if (connection_) connection_->setDamageHandler(damageHandler_);
}

// Overlapping calls take turns on connectMutex_: the first connects, the next finds isConnected()
// true and returns from connect() at once. "init" is sent on each call, also over a live
// connection.
rt::Task<void> IsolatedZelvatImpl::init(std::optional<std::string> path) {
  // Made before the await: no lambda temporary inside co_await (GCC 12).
  auto connecting = connectMutex_.synchronized([this]() -> rt::Task<void> { co_await connect(); });
  co_await connecting;
  auto pending = callStore("init", Json{{"path", path ? Json(*path) : Json(nullptr)},
                                  {"logger_level", Logger::levelName(Logger::level.load())}});
  co_await pending;
}

// Not a coroutine: without a connection the error is thrown at the call itself, not delivered
// through the task.
rt::Task<Json> IsolatedZelvatImpl::callStore(const std::string& method, Json args) {
  if (!connection_) throw ZelvatError("IsolatedZelvat is not initialized");
  return connection_->call(kZelvatChannel, method, std::move(args));
}

rt::Task<std::shared_ptr<IsolatedBox>> IsolatedZelvatImpl::openBox(std::string rawName) {
  if (!connection_) throw ZelvatError("IsolatedZelvat is not initialized");
  std::string name = lower(rawName);
  if (boxes_.count(name)) co_return box(name);
  // A second caller for the same name waits for the first call's outcome instead of sending
  // another "openBox", and gets its error if it fails.
  if (auto it = opening_.find(name); it != opening_.end()) {
    auto pending = it->second;
    co_await pending;
    co_return box(name);
  }
  rt::Completer<std::shared_ptr<IsolatedBox>> done;
  opening_[name] = done.task();
  auto connection = connection_;
  try {
    auto pending = connection->call(kZelvatChannel, "openBox",
                              Json{{"name", name},
                                   {"lazy", false},
                                   {"keyCrc", nullptr},
                                   {"keyComparator", nullptr},
                                   {"compactionStrategy", nullptr},
                                   {"crashRecovery", true},
                                   {"path", nullptr},
                                   {"bytes", nullptr},
                                   {"collection", nullptr}});
    co_await pending;
  } catch (...) {
    // Erased before the error is delivered, so a later openBox() for this name starts a new
    // request.
    opening_.erase(name);
    auto error = std::current_exception();
    // The first caller gets the error from the rethrow; `done` may have nobody waiting on it.
    done.task().ignoreError();
    done.completeError(error);
    throw;
  }
  auto proxy = std::make_shared<IsolatedBox>(registry_, name, connection);
  // Stored before `done` completes: the waiting callers look the proxy up with box(name).
  boxes_[name] = proxy;
  opening_.erase(name);
  done.complete(proxy);
  ZelvatConnect::current().registerBox(proxy);
  co_return proxy;
}

std::shared_ptr<IsolatedBox> IsolatedZelvatImpl::box(const std::string& name) const {
  auto it = boxes_.find(lower(name));
  if (it == boxes_.end()) throw ZelvatError("Box not found. Did you forget to call IsolatedZelvat.openBox()?");
  return it->second;
}

bool IsolatedZelvatImpl::isBoxOpen(const std::string& name) const { return boxes_.count(lower(name)) > 0; }

IsolatedZelvatImpl& IsolatedZelvat() {
  thread_local std::unique_ptr<IsolatedZelvatImpl> front;
  if (!front) front = std::make_unique<IsolatedZelvatImpl>();
  return *front;
}

}  // namespace zelvat
