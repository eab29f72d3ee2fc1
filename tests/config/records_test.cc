// The stored records: JSON round trips, equality, the joined message text.
#include <gtest/gtest.h>

#include <unordered_set>

#include "config/call_data.h"
#include "config/local_contact.h"
#include "config/message_data.h"
#include "config/pending_message.h"
#include "config/sip_status.h"
#include "morvane/xml2map.h"

namespace {

// Checks that calls, SIP statuses, messages and contacts survive a round trip through JSON text,
// and what their equality, defaults and joined texts give. The round trips write with toJson(),
// parse the dumped text and compare by field or by JSON, because a record's own == may look at
// fewer fields. Null input gives no record and malformed input throws ConfigFormatError.
// fullCall() supplies a call whose values mostly differ from the defaults, and gives an equal one
// each time.
CallData fullCall() {
  CallData call("\"Bob\" <sip:200@pbx.example>", Direction::incoming);
  call.state = CallRecordState::answeredElsewhere;
  // Fixed, since start counts in the equality of calls and two calls built one after the other
  // could otherwise differ.
  call.start = 1'700'000'000'123;
  call.duration = 4500;
  call.hidden = true;
  call.group = "<sip:600@pbx.example>";
  call.setVia(pj::NamedUri::parse1("\"Alice\" <sip:100@pbx.example>"));
  call.lastStatus = SipStatus(487, "Request Terminated");
  call.terminatedLocally = false;
  call.isNew = false;
  return call;
}

TEST(CallDataRecord, JsonRoundTrip) {
  const CallData calls[] = {fullCall(), CallData("<sip:300@pbx.example>", Direction::pickup)};
  for (const auto& call : calls) {
    const Json json = call.toJson();
    auto back = CallData::fromJson(Json::parse(json.dump()));
    ASSERT_TRUE(back);
    // This compares every field listed in fields(). A plain == would not notice a lost state, as
    // the equality test below shows.
    EXPECT_TRUE(recordFieldsEqual(CallData::fields(), call, *back)) << json.dump();
    EXPECT_EQ(back->toJson(), json);
  }
  const Json json = fullCall().toJson();
  EXPECT_EQ(json["direction"], "incoming");
  EXPECT_EQ(json["state"], "answeredElsewhere");
  EXPECT_EQ(json["lastStatus"], (Json{{"code", 487}, {"text", "Request Terminated"}}));
  EXPECT_EQ(CallData::fromJson(nullptr), std::nullopt);
  // A missing direction, an unknown one and a start that is no number each throw, unlike
  // unreadable scalars in fillFromMap(), which fall back to a default.
  EXPECT_THROW(CallData::fromJson(Json{{"uri", "x"}}), ConfigFormatError);
  EXPECT_THROW(CallData::fromJson(Json{{"uri", "x"}, {"direction", "sideways"}}), ConfigFormatError);
  EXPECT_THROW(CallData::fromJson(Json{{"uri", "x"}, {"direction", "incoming"}, {"start", "now"}}), ConfigFormatError);
}

TEST(CallDataRecord, DefaultsViaAndEquality) {
  CallData call("<sip:1@h>", Direction::outgoing);
  EXPECT_EQ(call.state, CallRecordState::unknown);
  EXPECT_EQ(call.duration, 0);
  EXPECT_EQ(call.hidden, false);
  EXPECT_EQ(call.isNew, true);
  EXPECT_FALSE(call.terminatedLocally);
  // The bound lies in September 2020 when read as milliseconds since 1970; a start in seconds
  // would be far below it.
  EXPECT_GT(call.start, 1'600'000'000'000);
  EXPECT_FALSE(call.via());
  // An empty text counts as no via, the same as an absent one.
  call.viaText = "";
  EXPECT_FALSE(call.via());
  auto full = fullCall();
  ASSERT_TRUE(full.via());
  EXPECT_EQ(full.via()->displayName, "Alice");
  full.setVia(std::nullopt);
  EXPECT_FALSE(full.viaText);

  CallData a = fullCall();
  CallData b = fullCall();
  // State takes no part in equality or hash, so a call whose state changes stays the same call in
  // a set. The start does count: one millisecond more makes it another call.
  b.state = CallRecordState::missed;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hashCode(), b.hashCode());
  b.start += 1;
  EXPECT_NE(a, b);
  std::unordered_set<CallData> set{a, fullCall()};
  EXPECT_EQ(set.size(), 1u);
}

TEST(SipStatusValue, JsonTextAndEquality) {
  EXPECT_EQ(SipStatus(486, "Busy Here").toString(), "486/Busy Here");
  EXPECT_EQ(SipStatus(std::nullopt, "Busy").toString(), "null/Busy");
  // Only the code decides. The hash below therefore must not depend on the text either, as equal
  // statuses need equal hashes.
  EXPECT_EQ(SipStatus(486, "Busy Here"), SipStatus(486, "other text"));
  EXPECT_NE(SipStatus(486, "x"), SipStatus(480, "x"));
  EXPECT_EQ(std::hash<SipStatus>()(SipStatus(std::nullopt, "a")), std::hash<SipStatus>()(SipStatus(std::nullopt, "b")));

  const SipStatus statuses[] = {SipStatus(200, "OK"), SipStatus(std::nullopt, std::nullopt), SipStatus(503, std::nullopt)};
  for (const auto& status : statuses) {
    auto back = SipStatus::fromJson(Json::parse(status.toJson().dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->code, status.code);
    EXPECT_EQ(back->text, status.text);
  }
  EXPECT_EQ(SipStatus::fromJson(nullptr), std::nullopt);
  // An empty map is a status without a code, whereas null is no status at all.
  auto partial = SipStatus::fromJson(Json::object());
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->code);
  EXPECT_THROW(SipStatus::fromJson(Json{{"code", "486"}}), ConfigFormatError);
  EXPECT_THROW(SipStatus::fromJson(Json{{"text", 5}}), ConfigFormatError);
  // The number is 2^32 + 490. Cut to 32 bits it would pass as the code 490, so the range has to be
  // checked before it is narrowed.
  EXPECT_THROW(SipStatus::fromJson(Json{{"code", 4294967786LL}}), ConfigFormatError);
}

struct PartsCase {
  // Keyed by the part's number, counted from 0; a missing number means a part that is not there.
  std::map<std::int64_t, std::string> parts;
  std::string expected;
};

TEST(MessageDataRecord, JoinedText) {
  // A missing part leaves an ellipsis: 0 and 2 join as a, ellipsis, c, and a message that starts
  // with part 1 has it in front. An empty part is present and leaves no mark, so an empty 0 and b
  // give just b. In the last case part 1 is empty and only the missing 2 shows. With no parts at
  // all the plain text is used.
  const PartsCase cases[] = {
      {{}, "plain"},
      {{{0, "Hel"}, {1, "lo"}}, "Hello"},
      {{{0, "a"}, {2, "c"}}, "a\u2026c"},
      {{{1, "b"}}, "\u2026b"},
      {{{0, ""}, {1, "b"}}, "b"},
      {{{0, "a"}, {1, ""}, {3, "d"}}, "a\u2026d"},
  };
  for (const auto& c : cases) {
    MessageData message;
    message.text = "plain";
    message.parts = c.parts;
    EXPECT_EQ(message.getText(), c.expected);
  }
  MessageData none;
  none.text = "t";
  // Absent parts are treated like an empty map, so getText() falls back to text.
  none.parts.reset();
  EXPECT_EQ(none.getText(), "t");
}

TEST(MessageDataRecord, JsonForms) {
  MessageData fresh;
  const Json json = fresh.toJson();
  EXPECT_EQ(json["direction"], "outgoing");
  EXPECT_EQ(json["pending"], false);
  EXPECT_EQ(json["id"], nullptr);
  EXPECT_EQ(json["parts"], Json::object());
  EXPECT_FALSE(json.contains("isNewToUser"));
  // An absent id is written as null and not left out, so it is among the seven keys.
  EXPECT_EQ(json.size(), 7u);

  // direction is the one key that must be there. The others take defaults, and the time stamp is a
  // present-day one in milliseconds.
  auto minimal = MessageData::fromJson(Json{{"direction", "incoming"}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->direction, Direction::incoming);
  EXPECT_EQ(minimal->uriText, "");
  EXPECT_EQ(minimal->text, "");
  EXPECT_FALSE(minimal->pending);
  EXPECT_FALSE(minimal->id);
  EXPECT_TRUE(minimal->parts && minimal->parts->empty());
  EXPECT_GT(minimal->timeStamp, 1'600'000'000'000);

  MessageData full(pj::SipUri("sip:200@pbx.example"), Direction::incoming);
  // The text and the parts below differ, so the joined result after the round trip shows that the
  // parts go before the text.
  full.text = "hi";
  full.timeStamp = 42;
  full.pending = true;
  full.id = "m-1";
  full.parts = std::map<std::int64_t, std::string>{{0, "h"}, {2, "i"}};
  full.isNewToUser = true;
  auto back = MessageData::fromJson(Json::parse(full.toJson().dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->toJson(), full.toJson());
  EXPECT_EQ(back->uri().userAtHost(), "200@pbx.example");
  EXPECT_EQ(back->getText(), "h\u2026i");
  EXPECT_FALSE(back->isNewToUser);  // not part of the JSON form

  EXPECT_EQ(MessageData::fromJson(nullptr), std::nullopt);
  // Each entry breaks one rule: direction missing or unknown, a value of the wrong type, parts as
  // a list, or a part key that is no number. The text false is refused for pending as well,
  // although fillFromMap() reads such texts as bools.
  const Json bad[] = {
      Json::object(),
      Json{{"direction", "north"}},
      Json{{"direction", "incoming"}, {"text", 5}},
      Json{{"direction", "incoming"}, {"timeStamp", "now"}},
      Json{{"direction", "incoming"}, {"pending", "false"}},
      Json{{"direction", "incoming"}, {"parts", Json::array()}},
      Json{{"direction", "incoming"}, {"parts", {{"x", "a"}}}},
  };
  for (const auto& map : bad) EXPECT_THROW(MessageData::fromJson(map), ConfigFormatError) << map.dump();
}

TEST(PendingMessageRecord, JsonAndName) {
  PendingMessage message;
  EXPECT_EQ(message.state, PendingMessageState::pushed);
  EXPECT_EQ(message.incoming, true);
  EXPECT_EQ(message.name(), "");
  // name() prefers callerName, then callerId, and is empty if neither is set.
  message.callerId = "100";
  EXPECT_EQ(message.name(), "100");
  message.callerName = "Bob";
  EXPECT_EQ(message.name(), "Bob");

  const Json json = message.toJson();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // Comparing vectors also pins the order of the keys, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "type", "callerId", "callerName", "uri", "resumeCode", "incoming",
                                            "action", "state", "muted"}));
  EXPECT_EQ(json["type"], nullptr);
  EXPECT_EQ(json["state"], "pushed");

  message.type = PendingMessageType::invite;
  message.action = PendingMessageAction::decline;
  message.state = PendingMessageState::wakedUp;
  message.muted = true;
  auto back = PendingMessage::fromJson(Json::parse(message.toJson().dump()));
  ASSERT_TRUE(back);
  EXPECT_TRUE(recordFieldsEqual(PendingMessage::fields(), message, *back));

  // A record stored without "incoming" reads as incoming.
  PendingMessage stored;
  stored.incoming.reset();
  // The missing value comes from the last argument, a new message, whose incoming is true.
  completeAbsentFields(PendingMessage::fields(), stored, PendingMessage());
  EXPECT_EQ(stored.incoming, true);
}

TEST(LocalContactRecord, RoundTripsAndAvatar) {
  LocalContact contact("c-9");
  contact.name = "Door";
  contact.number = "100";
  contact.phoneNumberType = PhoneNumberType::door;
  contact.extensionOf = ContactType::ldap;
  contact.extensionOfId = "cn=door";
  LabeledPhoneNumber suffix;
  suffix.number = "5";
  suffix.type = PhoneNumberType::suffix;
  contact.additionalNumbers->push_back(suffix);

  LocalContact fromJson;
  // A new contact already has a uuid of its own, which the one in the JSON has to replace.
  fromJson.fillFromMap(Json::parse(contact.toJson().dump()));
  EXPECT_TRUE(fromJson == contact);
  EXPECT_EQ(fromJson.uuid, "c-9");

  // The XML form: uuid as attribute, numbers as labeledPhoneNumber items.
  auto xml = morvane::Xml2Map(
                 "<contact uuid=\"c-9\"><name>Door</name><number>100</number><extensionOf>ldap</extensionOf>"
                 "<extensionOfId>cn=door</extensionOfId><phoneNumberType>door</phoneNumberType>"
                 "<additionalNumbers><labeledPhoneNumber><number>5</number><type>suffix</type>"
                 "<label></label></labeledPhoneNumber></additionalNumbers></contact>")
                 .transform();
  ASSERT_TRUE(xml);
  LocalContact fromXml;
  // A single labeledPhoneNumber has to fill a list of one, and its empty label has to equal the
  // label that was not set in the original.
  fromXml.fillFromMap(*xml);
  EXPECT_TRUE(fromXml == contact) << fromXml.toMap().dump();

  LocalContact unknownType;
  // Unknown names do not throw here. phoneNumberType becomes other, while extensionOf, which may
  // be absent, ends up empty.
  unknownType.fillFromMap(Json{{"phoneNumberType", "pager"}, {"extensionOf", "pager"}});
  EXPECT_EQ(unknownType.phoneNumberType, PhoneNumberType::other);
  EXPECT_FALSE(unknownType.extensionOf);

  EXPECT_NE(LocalContact().uuid, LocalContact().uuid);
  // Index 14 holds the version digit in the text form of a UUID; 1 is the time-based version.
  EXPECT_EQ(LocalContact().uuid[14], '1');
  EXPECT_EQ(contact.toString(), "LocalContact: id: c-9, name: Door, number: 100");

  LocalContact avatar;
  EXPECT_FALSE(avatar.hasAvatar());
  // Blanks alone are enough for an avatar, so the uri is not trimmed before the check.
  avatar.uri = "   ";
  EXPECT_TRUE(avatar.hasAvatar());
  avatar.uri.reset();
  avatar.imagePath = "/tmp/x.png";
  EXPECT_TRUE(avatar.hasAvatar());

  EXPECT_TRUE(LocalContact::fields().find("extensionOf")->writesDefaultForNull());
  EXPECT_TRUE(LabeledPhoneNumber::fields().find("type")->writesDefaultForNull());
}

}  // namespace
