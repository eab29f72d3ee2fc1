/*
 * Delivers JSON messages between workers through one process-wide table under a single mutex.
 * Sending finds the port's entry by id, then posts the message to the owning worker, where the
 * handler runs. Names map to ids independently of the ports themselves: closing a port leaves its
 * name taken until the mapping is removed.
 */
#include "runtime/ports.h"

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "runtime/worker.h"

namespace rt {
namespace {

struct PortEntry {
  std::weak_ptr<Worker> worker;
  // Shared with queued deliveries so that a close stops them as well.
  std::shared_ptr<MessageHandler> handler;
};

struct PortTable {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, PortEntry> ports;
  std::map<std::string, SendPort> names;
  // Starts at 1 because id 0 marks an invalid SendPort.
  std::atomic<std::uint64_t> nextId{1};
};

PortTable& table() {
  // Leaked on purpose: workers may still send while static objects are torn down.
  static auto* instance = new PortTable();
  return *instance;
}
}  // namespace

bool SendPort::send(Json message) const {
  std::shared_ptr<Worker> worker;
  std::shared_ptr<MessageHandler> handler;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.ports.find(id_);
    if (it == t.ports.end()) return false;
    worker = it->second.worker.lock();
    handler = it->second.handler;
  }
  if (!worker) return false;
  std::weak_ptr<MessageHandler> weakHandler = handler;
  // The post happens after the table lock is released; true means the message was queued, not that
  // it was handled.
  return worker->post([weakHandler, message = std::move(message)]() mutable {
    // A handler whose port was closed after the send drops the message.
    if (auto h = weakHandler.lock()) (*h)(std::move(message));
  });
}

ReceivePort::ReceivePort(MessageHandler handler) {
  auto worker = Worker::currentShared();
  if (!worker) throw std::logic_error("ReceivePort made outside a worker");
  auto& t = table();
  id_ = t.nextId++;
  std::lock_guard lock(t.mutex);
  t.ports[id_] = PortEntry{worker, std::make_shared<MessageHandler>(std::move(handler))};
}

ReceivePort::~ReceivePort() { close(); }

void ReceivePort::close() {
  // Declared before the lock so that it is destroyed after the unlock: freeing what the handler
  // captured may close another port, which locks the same table.
  std::shared_ptr<MessageHandler> handler;
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.ports.find(id_);
  if (it == t.ports.end()) return;
  handler = std::move(it->second.handler);
  t.ports.erase(it);
}

bool registerPortWithName(const SendPort& port, const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // emplace keeps an existing mapping, so a taken name still leads to its old port.
  return t.names.emplace(name, port).second;
}

std::optional<SendPort> lookupPortByName(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.names.find(name);
  if (it == t.names.end()) return std::nullopt;
  return it->second;
}

bool removePortNameMapping(const std::string& name) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  return t.names.erase(name) > 0;
}

bool sendToPortName(const std::string& name, Json message) {
  // Lookup and send lock the table separately; a port closed in between makes send return false.
  auto port = lookupPortByName(name);
  return port && port->send(std::move(message));
}

}  // namespace rt
