#pragma once
// The base of a telephone call in both workers (the main worker's call and
// the SIP worker's call derive from it): ids, the invite state, hold and
// mute, the call-log record, the remote and redirecting parties read from
// SIP messages. Every change is announced as a CallEvent; listeners filter
// by the position of its CallChange, so that order is fixed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/call_data.h"
#include "config/identity.h"
#include "helper/observe.h"
#include "pj/sip_enums.h"
#include "pj/types/named_uri.h"
#include "pj/types/sip_message.h"

enum class CallChange { state, dlgState, transferStatus, idChanged, mute, hold, remote, photo, media };

template <>
struct EnumInfo<CallChange> {
  static constexpr std::string_view typeName = "CallChange";
  static constexpr std::array<std::string_view, 9> names{"state", "dlgState", "transferStatus", "idChanged", "mute",
                                                         "hold",  "remote",   "photo",          "media"};
};

// The payload of every transferStatus event.
struct CallEvtTransferStatus {
  bool operator==(const CallEvtTransferStatus&) const = default;
};

// state: the state before; idChanged: the old id; mute, hold: the new flag;
// media: the audio port; transferStatus: the marker; others: none.
using CallEventValue = std::variant<std::monostate, bool, std::int64_t, pj::CallState, CallEvtTransferStatus>;

class Call;

struct CallEvent : ChangeEvent<CallChange, CallEventValue> {
  Call* call = nullptr;
};

class Call : public Notifier<CallEvent> {
 public:
  // `message` (the INVITE, or the response that made the call) is read by
  // readInitialMessage(), which makeCall runs once the subclass exists, so
  // that the subclass's updatePartnerInfo is the one that runs.
  Call(std::int64_t callId, CallData callData, Identity identity, pj::PjInvState invState, bool hidden,
       std::optional<pj::SipMessage> message, std::string stateText, std::string uuid);
  ~Call() override = default;

  // Nine groups, [0] to [8]: one per change kind.
  static Groups equivalentEvents();

  std::int64_t callId;
  std::string uuid;
  CallData callData;
  Identity identity;
  pj::PjInvState invState;
  std::string stateText;
  bool hidden;
  std::optional<pj::NamedUri> group;     // from History-Info, or the group used for dialling
  std::optional<pj::NamedUri> exchange;  // the line the call came through
  bool isHeld = false;
  bool isMuted = false;

  // Derived from the invite state, the direction and the hold flag.
  pj::CallState state() const;

  // Nothing when unchanged or when sendHold refuses; otherwise sets the
  // flag and announces hold.
  void hold(bool held);
  void toggleHold() { hold(!isHeld); }
  // Nothing when unchanged; otherwise sends, sets and announces mute
  // whatever the send did.
  void mute(bool muted);
  void toggleMicMute() { mute(!isMuted); }

  // The remote party (P-Asserted-Identity, trusted; else From for a request,
  // To for a response) and the redirecting party (Referred-By). A BYE
  // changes nothing. Subclasses extend it; call the base.
  virtual void updatePartnerInfo(const pj::SipMessage& message, bool remoteIsSender);
  // group and exchange from the message's History-Info.
  void getHistory(const pj::SipMessage& message);
  // (group entries, line entries), each last entry in header order first.
  static std::pair<std::vector<pj::NamedUri>, std::vector<pj::NamedUri>> analyzeHistInfo(
      const std::vector<std::string>* values);
  // The first Call-Info value "<http...>...purpose=icon": the URI between
  // the brackets; none without one (or without ">").
  static std::optional<std::string> checkForImageUri(const pj::SipMessage& message);

  // Reads the message given at construction (once).
  void readInitialMessage();

  // Answers the call (the shared answer logic uses it).
  virtual void accept() = 0;

 protected:
  // Sends the hold request; false when it could not go out.
  virtual bool sendHold(bool held) = 0;
  virtual void sendMute(bool muted) = 0;
  // The remote party taken from a message; the SIP worker's call keeps none.
  virtual void setRemoteParty(const pj::NamedUri& party, bool trusted);

  void announce(CallChange change, CallEventValue value = {});

 private:
  std::optional<pj::SipMessage> initialMessage_;
};

// Makes a call of kind T and reads its initial message.
template <typename T, typename... Args>
std::shared_ptr<T> makeCall(Args&&... args) {
  auto call = std::make_shared<T>(std::forward<Args>(args)...);
  call->readInitialMessage();
  return call;
}
