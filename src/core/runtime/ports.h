#pragma once
// Ports carry copied messages between workers. A ReceivePort belongs to the
// worker that made it and calls its handler there, one message per turn; a
// SendPort is a plain id that any worker may hold and send to. Names are
// registered process-wide (like a name server): senders look the receiving
// port up by name before every send.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/json.h"

namespace rt {

class Worker;

class SendPort {
 public:
  SendPort() = default;
  explicit SendPort(std::uint64_t id) : id_(id) {}

  std::uint64_t id() const { return id_; }
  bool isValid() const { return id_ != 0; }
  // Copies the message to the owning worker. False when the port is closed or
  // its worker has ended: the message is dropped.
  bool send(Json message) const;

  bool operator==(const SendPort&) const = default;

 private:
  std::uint64_t id_ = 0;
};

using MessageHandler = std::function<void(Json message)>;

class ReceivePort {
 public:
  // Must be made on a worker; the handler runs on that worker.
  explicit ReceivePort(MessageHandler handler);
  ~ReceivePort();
  ReceivePort(const ReceivePort&) = delete;
  ReceivePort& operator=(const ReceivePort&) = delete;

  SendPort sendPort() const { return SendPort(id_); }
  // Messages sent afterwards, or still queued, are dropped.
  void close();

 private:
  std::uint64_t id_;
};

// Process-wide port names.
bool registerPortWithName(const SendPort& port, const std::string& name);  // false when taken
std::optional<SendPort> lookupPortByName(const std::string& name);
bool removePortNameMapping(const std::string& name);  // false when there was none

// Sends to the port registered under `name`, looked up now. False when no
// port has that name or it is closed.
bool sendToPortName(const std::string& name, Json message);

}  // namespace rt
