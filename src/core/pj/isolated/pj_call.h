#pragma once
// The SIP worker's record of a call, and the handling of call control's
// "callOp" requests. Every operation turns into one SIP engine request.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "call/call.h"
#include "call/call_repository.h"
#include "config/identity.h"
#include "helper/json.h"

namespace pj {

class PjCall : public Call {
 public:
  using Call::Call;

  // The remote party's picture URI, taken once from a SIP message.
  std::optional<std::string> image;

  // "hangupCall"; code 0 leaves the answer to the engine. `headers` maps a
  // header name to its value.
  bool hangUp(std::int64_t code = 0, const std::optional<std::string>& reason = std::nullopt,
              const std::optional<Json>& headers = std::nullopt);
  void accept() override;
  // "callOutbandDtmf": the requested method first, then the others in
  // declared order; inband is skipped, so it goes out as RTP payload.
  void sendDtmf(const std::string& digits, DtmfMethod method);
  // The base's update, then the picture URI when none is known yet.
  void updatePartnerInfo(const SipMessage& message, bool remoteIsSender) override;
  // The engine's invite state of the call, announced as dlgState.
  void setDlgState(PjInvState state);

 protected:
  bool sendHold(bool held) override;
  void sendMute(bool muted) override;
};

// Carries out one "callOp" request: (the operation or none, handled). A
// message without "callId" or "op", with an "op" that is no text, or for a
// call the repository does not know is not handled and sends nothing. An
// unknown name, a "hangup" without an integer "code" or a transfer target
// of the wrong kind throws (ConfigFormatError / std::invalid_argument).
std::pair<std::optional<CallOp>, bool> handleCallOp(CallRepository<PjCall>& repository, const Json& message);

}  // namespace pj
