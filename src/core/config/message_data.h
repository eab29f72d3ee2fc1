#pragma once
// One text message of a conversation. The "messages" box keeps, per peer
// (the peer's userAtHost), the list of the conversation's messages, oldest
// first. The JSON form is how a message travels between the main and the
// SIP worker.
#include "config/stored_type.h"
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config/call_data.h"
#include "config/field_table.h"
#include "pj/types/sip_uri.h"

class MessageData {
 public:
  static const FieldTable<MessageData>& fields();

  // uri: the peer (empty text without one); timeStamp now.
  explicit MessageData(const std::optional<pj::SipUri>& uri = std::nullopt, Direction direction = Direction::outgoing);

  std::string uriText;  // the field "uri": the peer's SIP URI as text
  Direction direction = Direction::outgoing;
  std::string text;
  std::int64_t timeStamp;  // ms since the epoch
  bool pending = false;
  std::optional<std::string> id;  // identifier within the conversation
  std::optional<std::map<std::int64_t, std::string>> parts = std::map<std::int64_t, std::string>();
  std::optional<bool> isNewToUser;  // not in the JSON form

  // The peer; throws pj::UriDecodeError for a malformed stored text.
  pj::SipUri uri() const { return pj::SipUri(uriText); }

  // The text, or, when the message came in numbered parts, the parts in
  // order with one "…" for every gap.
  std::string getText() const;

  // {"uri", "direction", "text", "timeStamp", "pending", "id", "parts"};
  // part numbers are written as decimal texts.
  Json toJson() const;
  // None for null; "direction" is required. Throws ConfigFormatError for a
  // missing direction or a present key of the wrong kind.
  static std::optional<MessageData> fromJson(const Json& map);
};

// Stored type ids (fixed forever).
STORED_TYPE(MessageData, 7)
