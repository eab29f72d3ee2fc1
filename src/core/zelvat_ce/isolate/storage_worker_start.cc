/*
 * Gets the caller the storage worker's port, by name lookup or by starting the worker and waiting
 * for its handshake. A flag under a process-wide mutex picks the one caller that starts it; the
 * others poll for the name and then look it up again. The start registers the name only after the
 * handshake has brought the port, and an exit notice takes the name away again.
 */
#include "zelvat_ce/isolate/storage_worker_start.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "logging/logger.h"
#include "runtime/async.h"
#include "zelvat_ce/isolate/channel_protocol.h"
#include "zelvat_ce/isolate/storage_worker.h"
#include "zelvat_ce/util/zelvat_error.h"

namespace zelvat {
namespace {
const logging::Logger kLog("StorageWorkerStart");

constexpr rt::Duration kPollInterval{250};
constexpr rt::Duration kHandshakeLimit{10000};

// Process-wide, because the storage worker is one per process.
struct StartState {
  std::mutex mutex;
  bool starting = false;
  // Weak, so this record does not keep the worker object alive; readers must lock it and handle
  // null.
  std::weak_ptr<rt::Worker> worker;
};

StartState& startState() {
  static auto* state = new StartState();  // never destroyed: workers may use it at exit
  return *state;
}

// The control ports of the storage workers this worker started; they must
// live as long as the worker that made them.
thread_local std::vector<std::unique_ptr<rt::ReceivePort>> tlControlPorts;

// Elapsed time as H:MM:SS.ffffff.
std::string formatElapsed(rt::Duration d) {
  // 83250 ms becomes 0:01:23.250000; the last three digits stay zero because the input holds whole
  // milliseconds.
  long long ms = d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                (ms % 1000) * 1000);
  return buf;
}

// Clears the shared flag on every way out of the owning call, a thrown start included. Without it
// one failed start would leave later callers waiting for a start that nobody makes.
struct StartingFlag {
  bool owned = false;
  ~StartingFlag() {
    if (!owned) return;
    auto& s = startState();
    std::lock_guard lock(s.mutex);
    s.starting = false;
  }
};
}  // namespace

// The comparison keeps a late exit notice of an old worker from removing the name of its
// successor.
void forgetStorageWorkerPort(rt::SendPort port) {
  auto registered = rt::lookupPortByName(kStorageWorkerName);
  if (registered && *registered == port) rt::removePortNameMapping(kStorageWorkerName);
}

std::shared_ptr<rt::Worker> runningStorageWorker() {
  auto& s = startState();
  std::lock_guard lock(s.mutex);
  auto worker = s.worker.lock();
  return worker && worker->isRunning() ? worker : nullptr;
}

rt::Task<rt::SendPort> startStorageWorker() {
  rt::Completer<rt::SendPort> handshakeDone;
  auto handshake = std::make_shared<rt::ReceivePort>([handshakeDone](Json m) {
    if (m.is_object() && m.contains("port") && m["port"].is_number_unsigned())
      handshakeDone.complete(rt::SendPort(m["port"].get<uint64_t>()));
  });
  // Shared with the exit handler, which is built before the port is known; it is filled in after
  // the handshake.
  auto storagePort = std::make_shared<rt::SendPort>();
  auto control = std::make_unique<rt::ReceivePort>([storagePort](Json m) {
    if (!m.is_object() || !m.contains("storageExit")) return;
    kLog.warning("the storage worker has ended");
    forgetStorageWorkerPort(*storagePort);
  });
  rt::SendPort handshakePort = handshake->sendPort();
  auto worker = rt::Worker::spawn(kStorageWorkerName, [handshakePort] { isolateEntryPoint(handshakePort); });
  worker->addExitNotice(control->sendPort(), Json{{"storageExit", true}});
  // Moved only after its send port was taken above. As a local it would be destroyed with this
  // coroutine and the exit notice would find no receiver.
  tlControlPorts.push_back(std::move(control));
  rt::SendPort port;
  try {
    auto handshaking = rt::withTimeout(handshakeDone.task(), kHandshakeLimit);
    port = co_await handshaking;
  } catch (const rt::TimeoutError&) {
    kLog.severe("the storage worker did not answer its start");
    worker->stop();
    throw ZelvatError("The storage worker did not start");
  }
  *storagePort = port;
  rt::removePortNameMapping(kStorageWorkerName);
  rt::registerPortWithName(port, kStorageWorkerName);
  {
    auto& s = startState();
    std::lock_guard lock(s.mutex);
    s.worker = worker;
  }
  kLog.fine("storage worker registered as " + std::string(kStorageWorkerName));
  co_return port;
}

rt::Task<void> waitForStorageWorker(rt::Duration limit) {
  const auto start = rt::now();
  rt::Duration lastNotice{0};
  while (!rt::lookupPortByName(kStorageWorkerName)) {
    auto elapsed = std::chrono::duration_cast<rt::Duration>(rt::now() - start);
    // Tested after the lookup, so even a limit of zero looks once.
    if (elapsed >= limit) {
      std::string text = "The storage worker \"" + std::string(kStorageWorkerName) + "\" was not available after " +
                         std::to_string(elapsed.count()) + " ms";
      kLog.severe(text);
      throw ZelvatError(text);
    }
    // Spaces the notices out: after one at 250 ms the next needs more than 500 ms.
    if (elapsed > 2 * lastNotice) {
      kLog.fine("waiting for zelvat to be accessible (" + formatElapsed(elapsed) + ")");
      lastNotice = elapsed;
    }
    co_await rt::delay(kPollInterval);
  }
}

rt::Task<rt::SendPort> findOrStartStorageWorker(rt::Duration waitLimit) {
  for (;;) {
    if (auto port = rt::lookupPortByName(kStorageWorkerName)) co_return *port;
    // Lives in the coroutine frame, so ownership lasts across the co_await of the start, while the
    // mutex is held only for the short block below.
    StartingFlag flag;
    {
      auto& s = startState();
      std::lock_guard lock(s.mutex);
      if (!s.starting) s.starting = flag.owned = true;
    }
    if (flag.owned) {
      // Another worker may have registered it between the lookup and the flag.
      if (auto port = rt::lookupPortByName(kStorageWorkerName)) co_return *port;
      co_return co_await startStorageWorker();
    }
    co_await waitForStorageWorker(waitLimit);
  }
}

}  // namespace zelvat
