/*
 * Creates messages, joins the parts of split ones and converts them to and from JSON through the
 * field table. On reading, peer and direction go through the constructor and the table fills in
 * the rest.
 */
#include "config/message_data.h"

#include "runtime/clock.h"

const FieldTable<MessageData>& MessageData::fields() {
  static const FieldTable<MessageData> table{
      field("uri", &MessageData::uriText).storedAs(0),
      field("direction", &MessageData::direction).storedAs(1).missingKeepsNew(),
      field("text", &MessageData::text).storedAs(2),
      field("timeStamp", &MessageData::timeStamp).storedAs(3),
      field("pending", &MessageData::pending).storedAs(4),
      field("id", &MessageData::id).storedAs(5),
      field("parts", &MessageData::parts).storedAs(6),
      field("isNewToUser", &MessageData::isNewToUser).notInJson().storedAs(7),
  };
  return table;
}

MessageData::MessageData(const std::optional<pj::SipUri>& peer, Direction d)
    : uriText(peer ? peer->toString() : ""), direction(d), timeStamp(rt::nowMillis()) {}

std::string MessageData::getText() const {
  // Once there is a part, the parts win and text is ignored.
  if (!parts || parts->empty()) return text;
  std::string joined;
  std::int64_t expected = 0;
  for (const auto& [number, piece] : *parts) {  // ascending numbers
    // Parts 0, 1 and 4 give one mark before part 4, where 2 was expected. A first part above 0
    // gets a mark too, but nothing shows that parts after the last one are absent.
    if (number > expected) joined += "\u2026";
    joined += piece;
    expected = number + 1;
  }
  return joined;
}

Json MessageData::toJson() const {
  Json map = recordToJson(fields(), *this);
  if (map["parts"].is_null()) map["parts"] = Json::object();
  return map;
}

std::optional<MessageData> MessageData::fromJson(const Json& map) {
  if (map.is_null()) return std::nullopt;
  if (!map.is_object()) throw ConfigFormatError("MessageData must be a map");
  auto direction = map.find("direction");
  if (direction == map.end()) throw ConfigFormatError("MessageData needs a direction");

  std::optional<pj::SipUri> peer;
  if (auto uri = map.find("uri"); uri != map.end()) {
    // Only an absent key means no peer; a uri that is null is refused like a number.
    if (!uri->is_string()) throw ConfigFormatError("MessageData uri must be a text");
    peer = pj::SipUri(uri->get_ref<const std::string&>());
  }
  MessageData message(peer, enumFromJson<Direction>(*direction));
  // The constructor has already set both. Left in, "uri" would replace the text from
  // SipUri::toString() with the raw one.
  Json rest = map;
  rest.erase("uri");
  rest.erase("direction");
  recordFromJson(fields(), message, rest);
  if (!message.parts) message.parts.emplace();
  return message;
}
