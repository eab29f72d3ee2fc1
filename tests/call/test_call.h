#pragma once
// A call of the tests: records what it sends and may refuse to hold.
#include <string>
#include <vector>

#include "call/call.h"
#include "pj/types/sip_message.h"

class TestCall : public Call {
 public:
  TestCall(std::int64_t id, Direction direction, pj::PjInvState inv, bool hidden = false,
           std::optional<pj::SipMessage> message = std::nullopt, std::string uuid = "")
      : Call(id, CallData("sip:peer@pbx", direction), Identity(), inv, hidden, std::move(message), "",
             uuid.empty() ? "uuid-" + std::to_string(id) : uuid) {}

  bool holdRefused = false;
  std::vector<std::string> sent;
  std::optional<pj::NamedUri> remoteParty;
  bool remoteTrusted = false;
  int accepted = 0;

  void accept() override { ++accepted; }
  // Announces a change as the subclasses of the workers do.
  void report(CallChange change, CallEventValue value = {}) { announce(change, std::move(value)); }

 protected:
  bool sendHold(bool held) override {
    if (holdRefused) return false;
    sent.push_back(held ? "hold" : "resume");
    return true;
  }
  void sendMute(bool muted) override { sent.push_back(muted ? "mute" : "unmute"); }
  void setRemoteParty(const pj::NamedUri& party, bool trusted) override {
    remoteParty = party;
    remoteTrusted = trusted;
  }
};

// A SIP message from header lines, in the engine's form; a status code of 0
// makes a request.
inline Json sipMessageMap(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string method = "INVITE") {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"printed", name + ": " + value}});
  return {{"method", method}, {"headers", list}, {"code", code == 0 ? -1 : code}, {"reason", ""}};
}

inline pj::SipMessage sipMessage(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string method = "INVITE") {
  return *pj::SipMessage::from(sipMessageMap(code, headers, std::move(method)));
}
