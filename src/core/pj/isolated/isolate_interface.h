#pragma once
// What the SIP worker's account reads from and asks of its owner, the SIP
// worker's front: the application's state as call control reported it, the
// current configuration, the worker-side calls, and the ways to reach call
// control. The front implements it; tests use a front of their own.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "call/call_repository.h"
#include "callkeep/tokens.h"
#include "config/identity.h"
#include "config/telephony.h"
#include "helper/app_state.h"
#include "helper/json.h"
#include "pj/isolated/pj_call.h"
#include "pj/sip_enums.h"
#include "pj/types/named_uri.h"
#include "pj/types/sip_message.h"
#include "runtime/task.h"

namespace pj {

// A call the account announces: the front records the worker-side call and
// sends "newCall" to call control.
struct NewCall {
  std::int64_t accId = -1;
  std::int64_t callId = -1;
  Direction direction = Direction::incoming;
  std::optional<SipMessage> message;
  PjInvState state = PjInvState::nullState;
  std::optional<std::string> stateText;
  NamedUri uri;
  NamedUri user;
  std::optional<std::string> contact;
  std::optional<bool> hidden;
  std::optional<bool> replaces;
  std::optional<std::string> uuid;
};

class IsolateInterface {
 public:
  virtual ~IsolateInterface() = default;

  // Call control's last "appState"; inactive until the first.
  AppLifecycleState lastAppState = AppLifecycleState::inactive;
  // The identity's enabled state as call control last announced it.
  bool enabled = false;
  // Set once booting has completed in the main worker.
  bool alive = false;
  bool forceIosBehavior = false;
  std::optional<Tokens> tokens;

  // `enabled` while alive, false before.
  bool enableState() const { return alive && enabled; }

  virtual std::set<std::int64_t> knownCalls() const = 0;
  virtual CallRepository<PjCall>& calls() = 0;
  // The cached configuration sections (defaults when none is cached).
  virtual Identity currentIdentity() const = 0;
  virtual Telephony currentTelephony() const = 0;

  // One message to "callControlPort"; dropped when the port is missing.
  virtual void sendToCC(const Json& message) = 0;
  virtual bool canSendToCallControl() const = 0;
  virtual void sendNewCall(const NewCall& call) = 0;
  // Applies a check-sync notice itself when call control cannot be reached.
  virtual rt::Task<void> handleCheckSync(SipMessage message) = 0;
  // A resume NOTIFY was refused: call control hangs up the call of `uuid`.
  virtual void wakeupFailed(std::int64_t code, const std::string& resumeCode, const std::optional<std::string>& uuid) = 0;
  // The engine's "onCallState": the front updates its call and tells call control.
  virtual void sendCallState(const Json&) {}
};

}  // namespace pj
