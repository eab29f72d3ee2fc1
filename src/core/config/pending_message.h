#pragma once
// An entry of the "pendingMessage" box. Nothing in this system writes one;
// the record stays so that stored entries keep their meaning.
#include "config/stored_type.h"
#include <optional>
#include <string>

#include "config/enum_names.h"
#include "config/field_table.h"

enum class PendingMessageState { pushed, wakedUp, arrived, done };
enum class PendingMessageType { invite, message };
enum class PendingMessageAction { answer, decline };

template <>
struct EnumInfo<PendingMessageState> {
  static constexpr std::string_view typeName = "PendingMessageState";
  static constexpr std::array<std::string_view, 4> names{"pushed", "wakedUp", "arrived", "done"};
};
template <>
struct EnumInfo<PendingMessageType> {
  static constexpr std::string_view typeName = "PendingMessageType";
  static constexpr std::array<std::string_view, 2> names{"invite", "message"};
};
template <>
struct EnumInfo<PendingMessageAction> {
  static constexpr std::string_view typeName = "PendingMessageAction";
  static constexpr std::array<std::string_view, 2> names{"answer", "decline"};
};

class PendingMessage {
 public:
  static const FieldTable<PendingMessage>& fields();

  std::optional<std::string> uuid;
  std::optional<PendingMessageType> type;
  std::optional<std::string> callerId;
  std::optional<std::string> callerName;
  std::optional<std::string> uri;
  std::optional<std::string> resumeCode;
  std::optional<bool> incoming = true;  // a record without it is incoming
  std::optional<PendingMessageAction> action;
  PendingMessageState state = PendingMessageState::pushed;
  std::optional<bool> muted;

  // callerName, else callerId, else the empty text.
  std::string name() const { return callerName ? *callerName : callerId ? *callerId : ""; }

  Json toJson() const;
  // None for null; absent keys keep the defaults above.
  static std::optional<PendingMessage> fromJson(const Json& map);
};

// Stored type ids (fixed forever).
STORED_TYPE(PendingMessageState, 25)
STORED_TYPE(PendingMessageAction, 26)
STORED_TYPE(PendingMessageType, 27)
STORED_TYPE(PendingMessage, 28)
