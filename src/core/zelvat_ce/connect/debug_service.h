#pragma once
// The developer inspection service of one worker: named service extensions
// that a local tool calls, and events posted to the connected tools.
//
// It exists only when the developer switch is on (environment variable
// SOFTPHONE_DEV_INSPECTION=1; off by default), because it shows every stored
// value, secrets included. It then listens on a Unix socket
// $XDG_RUNTIME_DIR/softphone-inspect-<pid>-<worker>.sock with mode 0600 and
// serves only peers of the same user id (SO_PEERCRED). Without
// XDG_RUNTIME_DIR it does not start.
//
// Wire form, one Json text per line:
//   request  {"id": n, "method": "ext.zelvat_ce.listBoxes", "params": {"args": "<json text>"}}
//   answer   {"id": n, "result": "<json text of {\"result\": ...}>"} or {"id": n, "error": {"message": text}}
//   event    {"event": name, "data": {...}}
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/json.h"
#include "runtime/task.h"

namespace zelvat {

class DebugService {
 public:
  // Gets the request's "args" text (absent when not given); answers a text or throws.
  using Extension = std::function<rt::Task<std::string>(std::optional<std::string> args)>;

  // The calling worker's service, started on first use; null when the
  // switch is off or the socket could not be made safely.
  static DebugService* current();
  static bool switchedOn();

  ~DebugService();
  DebugService(const DebugService&) = delete;
  DebugService& operator=(const DebugService&) = delete;

  void registerExtension(const std::string& name, Extension extension);
  void postEvent(const std::string& name, const Json& data);
  const std::string& socketPath() const { return path_; }

 private:
  struct Client;
  DebugService() = default;
  bool start();
  void accept();
  void onReadable(Client& client);
  void onLine(Client& client, const std::string& line);
  void sendTo(Client& client, const Json& message);
  bool flush(Client& client);
  void drop(int fd);

  std::string path_;
  int listenFd_ = -1;
  void* listenSource_ = nullptr;
  std::map<std::string, Extension> extensions_;
  std::map<int, std::shared_ptr<Client>> clients_;
};

}  // namespace zelvat
