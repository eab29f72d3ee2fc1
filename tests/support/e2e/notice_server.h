#pragma once
// A notification server on the session bus that records every notice
// (python3-dbusmock's notification daemon, capabilities "actions body"), for
// tests of the whole application or the real program: start it before the
// program, read what it was asked to show, press a notice's action button as
// the user would.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sip_peers.h"

struct Notified {
  uint32_t serverId = 0;  // what the server answered
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // ids and labels in turn

  bool hasAction(const std::string& id) const;
};

class NoticeServer {
 public:
  // Started on the session bus of DBUS_SESSION_BUS_ADDRESS; its output in `log`.
  explicit NoticeServer(const std::filesystem::path& log);
  ~NoticeServer();

  // Whether it owns org.freedesktop.Notifications within `limit`.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Every Notify so far, in order. The daemon numbers notices that replace
  // none from 1 on and answers a replacing one with the id it replaces.
  std::vector<Notified> notifies() const;
  // The first Notify after the first `skip` that `wanted` accepts, once one
  // came within `limit`.
  std::optional<Notified> waitFor(std::size_t skip, const std::function<bool(const Notified&)>& wanted,
                                  std::chrono::milliseconds limit);
  // The server tells of a pressed action button, as the user's click would.
  bool invokeAction(uint32_t serverId, const std::string& action);

 private:
  std::unique_ptr<PeerProcess> process_;
};
