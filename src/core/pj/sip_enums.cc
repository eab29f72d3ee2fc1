/*
 * Turns the integers and names of the SIP enumerations into values, and those values into the
 * states and texts shown to the user. Conversions from integers throw ConfigFormatError when out
 * of range, while the mappings to shown states and texts have an answer for every input.
 */
#include "pj/sip_enums.h"

#include "l10n/s.h"

namespace pj {

bool isPending(Mode mode) {
  return mode == Mode::registering || mode == Mode::unregistering || mode == Mode::destroying;
}

std::optional<Mode> modeFromJson(const Json& json) {
  if (!json.is_string()) return std::nullopt;
  return enumByName<Mode>(json.get_ref<const std::string&>());
}

std::string toLocalizedString(Mode mode, const S& texts) {
  switch (mode) {
    case Mode::idle:
    case Mode::destroyed: return texts.regStateDisabled();
    case Mode::registered: return texts.regStateRegistered();
    // Besides registering, this takes in unregistering, failure, destroying and noNetwork.
    default: return texts.regStateTrying();
  }
}

PjInvState invStateFromIndex(long long index) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned position.
  if (index < 0) throw ConfigFormatError("no PjInvState at " + std::to_string(index));
  auto state = enumByIndex<PjInvState>(static_cast<std::size_t>(index));
  if (!state) throw ConfigFormatError("no PjInvState at " + std::to_string(index));
  return *state;
}

CallState callStateFromParts(PjInvState invState, Direction direction, bool isHeld) {
  switch (invState) {
    case PjInvState::calling:
    case PjInvState::incoming:
    case PjInvState::early:
      // Until the call is being connected only the direction counts and isHeld is ignored: an
      // outgoing call in early is shown as calling.
      return direction == Direction::incoming ? CallState::incoming : CallState::calling;
    case PjInvState::connecting:
    case PjInvState::confirmed: return isHeld ? CallState::held : CallState::connected;
    case PjInvState::nullState:
    case PjInvState::disconnected: break;
  }
  return CallState::disconnected;
}

std::string callStateText(CallState state, const S& texts) {
  switch (state) {
    case CallState::calling: return texts.callStateCalling();
    case CallState::incoming: return texts.callStateIncoming();
    case CallState::connected: return texts.callStateConnected();
    case CallState::held: return texts.callStateHold();
    case CallState::disconnected: break;
  }
  return texts.callStateDisconnected();
}

IpChangeMode ipChangeModeFromWrapperOp(long long op) {
  if (op < 0 || op > 7) throw ConfigFormatError("no IP change step for op " + std::to_string(op));
  // Op 0 becomes none at position 2, op 7 completed at position 9, the last one.
  return static_cast<IpChangeMode>(op + 2);
}

std::optional<IpChangeMode> ipChangeModeFromJson(const Json& json) {
  if (json.is_null()) return std::nullopt;
  return enumFromJson<IpChangeMode>(json);
}

}  // namespace pj
