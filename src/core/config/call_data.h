#pragma once
// One entry of the call log: a call the user made or received, kept in the
// "call_log" box under the integer key that the box's add handed out. The
// same record travels with every call object as its bookkeeping.
#include "config/stored_type.h"
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "config/field_table.h"
#include "config/sip_status.h"
#include "pj/types/named_uri.h"

// pickup: an outgoing call that takes over a dialog ringing elsewhere.
enum class Direction { incoming, outgoing, pickup };

template <>
struct EnumInfo<Direction> {
  static constexpr std::string_view typeName = "Direction";
  static constexpr std::array<std::string_view, 3> names{"incoming", "outgoing", "pickup"};
};

enum class CallRecordState {
  unknown,            // not connected (yet)
  established,        // reached the connected state
  missed,             // ended while ringing or calling
  answeredElsewhere,  // another device answered
  notUsedYet,         // shown like unknown
};

template <>
struct EnumInfo<CallRecordState> {
  static constexpr std::string_view typeName = "CallRecordState";
  static constexpr std::array<std::string_view, 5> names{"unknown", "established", "missed", "answeredElsewhere",
                                                         "notUsedYet"};
};

class CallData {
 public:
  static const FieldTable<CallData>& fields();

  // state unknown, start now, duration 0, not hidden, new.
  CallData(std::string uri, Direction direction);

  std::string uri;  // NamedUri text of the remote party
  Direction direction;
  CallRecordState state = CallRecordState::unknown;
  std::int64_t start;         // ms since the epoch; the connection time once connected
  std::int64_t duration = 0;  // ms
  std::optional<bool> hidden = false;
  std::optional<std::string> group;    // NamedUri text of the group the call ran through
  std::optional<std::string> viaText;  // NamedUri text of the party the call came through
  std::optional<SipStatus> lastStatus;
  std::optional<bool> terminatedLocally;
  std::optional<bool> isNew = true;  // not yet seen in the call log

  // The user hung up the connected call and the hang-up failed (the SIP
  // engine reports the failed BYE's answer as the last status): the other
  // side may still be in the call.
  bool hangUpNotConfirmed() const {
    return terminatedLocally == true && state == CallRecordState::established && lastStatus && lastStatus->code &&
           *lastStatus->code >= 300 && *lastStatus->code != 487;
  }

  // The party the call came through; none for an absent or empty text.
  std::optional<pj::NamedUri> via() const;
  void setVia(const std::optional<pj::NamedUri>& party);

  // Every field under its name ("via" for the party it came through), enums
  // by name. fromJson gives none for null and needs "uri" and "direction".
  Json toJson() const;
  static std::optional<CallData> fromJson(const Json& map);

  // The same call: direction, start and uri.
  friend bool operator==(const CallData& a, const CallData& b) {
    return &a == &b || (a.direction == b.direction && a.start == b.start && a.uri == b.uri);
  }
  std::size_t hashCode() const;
};

template <>
struct std::hash<CallData> {
  std::size_t operator()(const CallData& record) const { return record.hashCode(); }
};

// Stored type ids (fixed forever).
STORED_TYPE(Direction, 5)
STORED_TYPE(CallRecordState, 6)
STORED_TYPE(CallData, 4)
