/*
 * Describes the record in one table that toJson() and fromJson() share, so a row added there
 * counts in both directions.
 */
#include "config/pending_message.h"

const FieldTable<PendingMessage>& PendingMessage::fields() {
  // Numbers 0 to 9 are taken and must stay with their fields, or stored entries would be read into
  // the wrong ones.
  static const FieldTable<PendingMessage> table{
      field("uuid", &PendingMessage::uuid).storedAs(0),
      field("type", &PendingMessage::type).storedAs(1),
      field("callerId", &PendingMessage::callerId).storedAs(2),
      field("callerName", &PendingMessage::callerName).storedAs(3),
      field("uri", &PendingMessage::uri).storedAs(4),
      field("resumeCode", &PendingMessage::resumeCode).storedAs(5),
      field("incoming", &PendingMessage::incoming).defaultWhenAbsent().storedAs(6).missingKeepsNew(),
      field("action", &PendingMessage::action).storedAs(7),
      field("state", &PendingMessage::state).storedAs(8),
      field("muted", &PendingMessage::muted).storedAs(9),
  };
  return table;
}

Json PendingMessage::toJson() const { return recordToJson(fields(), *this); }

std::optional<PendingMessage> PendingMessage::fromJson(const Json& map) {
  // Only null gives no message; an empty map still gives one.
  if (map.is_null()) return std::nullopt;
  PendingMessage message;
  recordFromJson(fields(), message, map);
  return message;
}
