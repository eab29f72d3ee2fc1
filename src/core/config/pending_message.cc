#include "config/pending_message.h"

const FieldTable<PendingMessage>& PendingMessage::fields() {
  static const FieldTable<PendingMessage> table{
      field("uuid", &PendingMessage::uuid),
      field("type", &PendingMessage::type),
      field("callerId", &PendingMessage::callerId),
      field("callerName", &PendingMessage::callerName),
      field("uri", &PendingMessage::uri),
      field("resumeCode", &PendingMessage::resumeCode),
      field("incoming", &PendingMessage::incoming).defaultWhenAbsent(),
      field("action", &PendingMessage::action),
      field("state", &PendingMessage::state),
      field("muted", &PendingMessage::muted),
  };
  return table;
}

Json PendingMessage::toJson() const { return recordToJson(fields(), *this); }

std::optional<PendingMessage> PendingMessage::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  PendingMessage message;
  recordFromJson(fields(), message, map);
  return message;
}
