#pragma once
// The enumerations shared by the SIP worker and call control. Between the
// workers every value travels by its name (enum_names.h); only the SIP
// engine library sends invite states and IP-change steps as integers, and
// the functions here turn those integers into values.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/call_data.h"
#include "config/enum_names.h"
#include "helper/json.h"

class S;

namespace pj {

// The registration state of the account.
enum class Mode { idle, registering, registered, unregistering, failure, destroying, destroyed, noNetwork };

// Registering, unregistering or destroying: an answer is awaited.
bool isPending(Mode mode);
// None for null and for a name outside Mode (never throws).
std::optional<Mode> modeFromJson(const Json& json);
// "Inactive", "Registered" or "Registering" in the worker's language.
std::string toLocalizedString(Mode mode, const S& texts);

// The state of a call's INVITE dialog. The engine sends the position.
enum class PjInvState { nullState, calling, incoming, early, connecting, confirmed, disconnected };
// The value at the engine's integer position; throws ConfigFormatError
// outside 0..6.
PjInvState invStateFromIndex(long long index);

// The state of a call as shown; derived, never sent.
enum class CallState { calling, incoming, connected, held, disconnected };
CallState callStateFromParts(PjInvState invState, Direction direction, bool isHeld);
// "Calling", "Ringing", "Connected", "Held", "Disconnected" in the worker's language.
std::string callStateText(CallState state, const S& texts);

// Key "op" of a "callOp" message.
enum class CallOp {
  hold,
  resume,
  mute,
  dtmf,
  hangup,
  transfer,
  callState,
  callTsxState,
  mediaState,
  rxReinvite,
  connectSound,
  replaced,
  answer,
  checkAudio,
};

// What the user chose in a call notification.
enum class CallAction { decline, answer };

// The steps of an IP address change: noticed and triggered are ours, the
// rest the engine's progress steps.
enum class IpChangeMode {
  noticed,
  triggered,
  none,
  shutdownTransport,
  restartListeners,
  accShutdownTransport,
  accUpdateContact,
  accHangupCalls,
  accReinviteCalls,
  completed,
};
// The engine's progress "op" k is the step at position k + 2; throws
// ConfigFormatError for an op outside 0..7.
IpChangeMode ipChangeModeFromWrapperOp(long long op);
// None for null; throws ConfigFormatError for an unknown name.
std::optional<IpChangeMode> ipChangeModeFromJson(const Json& json);

enum class ConferenceOp { connect, destroy };

// movedTemporarily: an unanswered call is redirected; transfer: blind;
// transferReplaces: attended, replacing the other call.
enum class TransferMethod { movedTemporarily, transfer, transferReplaces };

}  // namespace pj

template <>
struct EnumInfo<pj::Mode> {
  static constexpr std::string_view typeName = "Mode";
  static constexpr std::array<std::string_view, 8> names{"idle",       "registering", "registered", "unregistering",
                                                         "failure",    "destroying",  "destroyed",  "noNetwork"};
};

template <>
struct EnumInfo<pj::PjInvState> {
  static constexpr std::string_view typeName = "PjInvState";
  static constexpr std::array<std::string_view, 7> names{"nullState",  "calling",   "incoming",    "early",
                                                         "connecting", "confirmed", "disconnected"};
};

template <>
struct EnumInfo<pj::CallState> {
  static constexpr std::string_view typeName = "CallState";
  static constexpr std::array<std::string_view, 5> names{"calling", "incoming", "connected", "held", "disconnected"};
};

template <>
struct EnumInfo<pj::CallOp> {
  static constexpr std::string_view typeName = "CallOp";
  static constexpr std::array<std::string_view, 14> names{
      "hold",       "resume",     "mute",         "dtmf",     "hangup", "transfer", "callState",
      "callTsxState", "mediaState", "rxReinvite", "connectSound", "replaced", "answer", "checkAudio"};
};

template <>
struct EnumInfo<pj::CallAction> {
  static constexpr std::string_view typeName = "CallAction";
  static constexpr std::array<std::string_view, 2> names{"decline", "answer"};
};

template <>
struct EnumInfo<pj::IpChangeMode> {
  static constexpr std::string_view typeName = "IpChangeMode";
  static constexpr std::array<std::string_view, 10> names{
      "noticed",        "triggered",        "none",          "shutdownTransport", "restartListeners",
      "accShutdownTransport", "accUpdateContact", "accHangupCalls", "accReinviteCalls", "completed"};
};

template <>
struct EnumInfo<pj::ConferenceOp> {
  static constexpr std::string_view typeName = "ConferenceOp";
  static constexpr std::array<std::string_view, 2> names{"connect", "destroy"};
};

template <>
struct EnumInfo<pj::TransferMethod> {
  static constexpr std::string_view typeName = "TransferMethod";
  static constexpr std::array<std::string_view, 3> names{"movedTemporarily", "transfer", "transferReplaces"};
};
