/*
 * Encodes, checks and decodes the JSON messages that pass between call control and the SIP worker.
 * Tables of fields drive it: the direction and kind of a message, and for a callOp its operation,
 * select one constant Schema, which encoding and decoding both walk with the same check. Encoding
 * builds a new object from that table, while decoding only checks and hands back a copy of the map
 * it got. MessageIntake stands in front of decoding: it parses text, logs and drops input that is
 * no map or has no text "what", and calls its handler with the rest. A change to a table affects
 * both ends of the port.
 */
#include "pj/messages/port_message.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "config/call_data.h"
#include "config/identity.h"
#include "helper/app_state.h"
#include "pj/sip_enums.h"

namespace pj {
namespace {

// The JSON shape that matches() tests for a field. A new value needs its own case there: without
// one it reaches the final false, and each non-null field of that kind is rejected.
enum class Kind {
  boolean,
  integer,
  text,
  map,
  list,
  any,
  uri,            // {"uriString": text}: SipUri and NamedUri
  sipStatus,      // {"code": integer or null, "text": text or null}
  sipMessage,     // {"code", "reason", "method", "headers", "body"}
  uriOrInteger,   // a transfer target: a name-addr, or the other call's id
  lifecycleName,  // an application lifecycle state by name
  modeName,       // a Mode name; an unknown one reads as none, so any text
  whatName,       // "acked"
  callOpName,
  invStateName,
  directionName,
  callActionName,
  conferenceOpName,
  transferMethodName,
  ipChangeModeName,
  dtmfMethodName,
};

// What check() does with a null value; a missing key counts as null. Whatever the presence, a
// value that is not null must still match its Kind.
enum class Presence {
  required,  // written non-null; the reader needs it
  present,   // written non-null; the reader copes without it
  nullable,  // always written, may be null
  optional,  // left out when null
};

// The key is not owned. The tables below fill it with string literals, which live as long as the
// program.
struct Field {
  const char* key;
  Kind kind;
  Presence presence;
};

// One message layout. With both members at their defaults no field gets through, and encoding
// yields an object with "what" alone.
struct Schema {
  std::vector<Field> fields;
  bool keepsOtherKeys = false;  // carries the engine's event fields through
};

using F = std::vector<Field>;
constexpr auto kReq = Presence::required;
constexpr auto kPresent = Presence::present;
constexpr auto kNullable = Presence::nullable;
constexpr auto kOpt = Presence::optional;

// The string test has to come first, because get_ref throws when the JSON value is of another
// type. The same holds for isLifecycleName.
template <NamedEnum E>
bool isName(const Json& value) {
  return value.is_string() && enumByName<E>(value.get_ref<const std::string&>()).has_value();
}

bool isLifecycleName(const Json& value) {
  return value.is_string() && appLifecycleStateFromName(value.get_ref<const std::string&>()).has_value();
}

// The key is tested before the lookup because operator[] on a const object must not be given a
// missing key. Keys other than "uriString" are ignored.
bool isUri(const Json& value) {
  return value.is_object() && value.contains("uriString") && value["uriString"].is_string();
}

// Runs the test only on a value that is there and not null. As a sipStatus, {} and {"code": null}
// therefore pass and {"code": "200"} fails. The test is a plain function pointer, so a lambda
// given here cannot capture anything.
bool isNullableOf(const Json& map, const char* key, bool (*test)(const Json&)) {
  auto it = map.find(key);
  return it == map.end() || it->is_null() || test(*it);
}

// Null is settled by check() before this is called, so no case has to allow for it.
bool matches(Kind kind, const Json& v) {
  switch (kind) {
    case Kind::boolean: return v.is_boolean();
    // A floating-point number fails even when it is whole: 200 passes, 200.0 does not.
    case Kind::integer: return v.is_number_integer();
    case Kind::text: return v.is_string();
    case Kind::map: return v.is_object();
    case Kind::list: return v.is_array();
    case Kind::any: return true;
    case Kind::uri: return isUri(v);
    case Kind::sipStatus:
      return v.is_object() && isNullableOf(v, "code", [](const Json& c) { return c.is_number_integer(); }) &&
             isNullableOf(v, "text", [](const Json& t) { return t.is_string(); });
    // Only "method" is tested. The code, reason, headers and body may be missing or of another
    // type and still pass, so a reader cannot rely on them.
    case Kind::sipMessage: return v.is_object() && v.contains("method") && v["method"].is_string();
    case Kind::uriOrInteger: return isUri(v) || v.is_number_integer();
    case Kind::lifecycleName: return isLifecycleName(v);
    case Kind::modeName: return v.is_string();
    case Kind::whatName: return isName<What>(v);
    case Kind::callOpName: return isName<CallOp>(v);
    case Kind::invStateName: return isName<PjInvState>(v);
    case Kind::directionName: return isName<Direction>(v);
    case Kind::callActionName: return isName<CallAction>(v);
    case Kind::conferenceOpName: return isName<ConferenceOp>(v);
    case Kind::transferMethodName: return isName<TransferMethod>(v);
    case Kind::ipChangeModeName: return isName<IpChangeMode>(v);
    case Kind::dtmfMethodName: return isName<DtmfMethod>(v);
  }
  return false;
}

// Looks at the direction first, since one kind can carry different fields each way: exitRequested
// takes two booleans to the SIP worker, but a status text and an optional account id to call
// control. The tables are local statics, built once when control first reaches them, even with
// several threads calling, and the returned reference stays valid while the program runs.
const Schema& schemaOf(MessageFlow flow, What what) {
  static const Schema kNone{};
  // Lists no field, so nothing is checked and encoding copies the caller's keys as they are.
  static const Schema kPassThrough{{}, true};
  if (flow == MessageFlow::toSipWorker) {
    // This "enabled" and the next differ on reading: a provisoningDone without it still decodes,
    // while an enabledChanged without it is rejected. A writer must supply it in both.
    static const Schema provisoningDone{F{{"enabled", Kind::boolean, kPresent}}};
    static const Schema enabledChanged{F{{"enabled", Kind::boolean, kReq}}};
    static const Schema newCall{F{{"target", Kind::uri, kReq},
                                  {"hidden", Kind::boolean, kReq},
                                  {"headers", Kind::map, kNullable}}};
    static const Schema ack{F{{"acked", Kind::whatName, kNullable},
                              {"callId", Kind::integer, kPresent},
                              {"accId", Kind::integer, kPresent}}};
    static const Schema subscription{F{{"subscription", Kind::map, kReq}}};
    static const Schema resubscribe{F{{"identifier", Kind::text, kReq}, {"subscriptionBody", Kind::any, kNullable}}};
    // Five of the six keys are nullable, so a caller that sets only "enabled" still produces all
    // six, the others as null.
    static const Schema wakeupNotify{F{{"callerId", Kind::text, kNullable},
                                      {"uuid", Kind::text, kNullable},
                                      {"resumeCode", Kind::text, kNullable},
                                      {"token", Kind::map, kNullable},
                                      {"identity", Kind::map, kNullable},
                                      {"enabled", Kind::boolean, kPresent}}};
    static const Schema conference{F{{"op", Kind::conferenceOpName, kReq},
                                     {"firstCall", Kind::integer, kReq},
                                     {"secondCall", Kind::integer, kReq}}};
    static const Schema setSound{F{{"capture", Kind::integer, kReq}, {"playback", Kind::integer, kReq}}};
    static const Schema messageTyping{F{{"uri", Kind::uri, kReq}, {"typing", Kind::boolean, kPresent}}};
    static const Schema sendMessage{F{{"data", Kind::map, kNullable}}};
    static const Schema exitRequested{F{{"destroyEndpoint", Kind::boolean, kPresent},
                                        {"closeSoundDevice", Kind::boolean, kPresent}}};
    static const Schema appState{F{{"state", Kind::lifecycleName, kReq},
                                   {"forceIosBehavior", Kind::boolean, kOpt}}};
    static const Schema networkChanged{F{{"noticed", Kind::boolean, kNullable},
                                         {"disconnected", Kind::boolean, kReq}}};
    static const Schema playTone{F{{"tone", Kind::text, kReq}, {"country", Kind::text, kOpt}}};
    static const Schema stopTone{F{{"tone", Kind::text, kReq}}};
    static const Schema logPjToFile{F{{"on", Kind::boolean, kPresent}}};
    static const Schema activateSpeaker{F{{"uuid", Kind::text, kNullable}, {"active", Kind::boolean, kReq}}};
    switch (what) {
      case What::provisoningDone: return provisoningDone;
      case What::enabledChanged: return enabledChanged;
      case What::newCall: return newCall;
      case What::ack: return ack;
      case What::subscribe:
      case What::unsubscribe: return subscription;
      case What::resubscribe: return resubscribe;
      case What::wakeupNotify: return wakeupNotify;
      case What::conference: return conference;
      case What::setSound: return setSound;
      case What::messageTyping: return messageTyping;
      case What::sendMessage: return sendMessage;
      case What::exitRequested: return exitRequested;
      case What::appState: return appState;
      case What::networkChanged: return networkChanged;
      case What::playTone: return playTone;
      case What::stopTone: return stopTone;
      case What::logPjToFile: return logPjToFile;
      case What::activateSpeaker: return activateSpeaker;
      case What::log: return kPassThrough;
      // Reached only when schemaFor finds no text under "op".
      case What::callOp: return kPassThrough;  // by operation, below
      // Covers kinds that list no data in this direction, such as fetch, and kinds listed only for
      // the other one. Encoding drops whatever fields it was given, and decoding checks nothing
      // beyond the name.
      default: return kNone;
    }
  }
  static const Schema registrationChanged{F{{"status", Kind::sipStatus, kPresent},
                                            {"mode", Kind::modeName, kPresent},
                                            {"isAtBastrion", Kind::boolean, kPresent},
                                            {"pbxVersion", Kind::map, kNullable}}};
  static const Schema accountCreated{F{{"accId", Kind::integer, kOpt}}};
  // Unlike the request of the same name, this describes an existing call by its ids, state and
  // direction. "uuid" must be written, yet a message without it still decodes, so the reader has
  // to handle its absence.
  static const Schema newCall{F{{"callId", Kind::integer, kReq},
                                {"accId", Kind::integer, kReq},
                                {"uri", Kind::uri, kReq},
                                {"state", Kind::invStateName, kReq},
                                {"direction", Kind::directionName, kReq},
                                {"user", Kind::uri, kReq},
                                {"hidden", Kind::boolean, kOpt},
                                {"replaces", Kind::boolean, kOpt},
                                {"contact", Kind::text, kOpt},
                                {"stateText", Kind::text, kOpt},
                                {"uuid", Kind::text, kPresent},
                                {"message", Kind::sipMessage, kOpt},
                                {"action", Kind::callActionName, kNullable}}};
  // Here "message" is tested as a plain map, so unlike the one in newCall it passes without a
  // "method".
  static const Schema callFailed{F{{"uri", Kind::uri, kReq},
                                   {"hidden", Kind::boolean, kNullable},
                                   {"status", Kind::integer, kPresent},
                                   {"stateText", Kind::text, kOpt},
                                   {"message", Kind::map, kOpt}}};
  static const Schema ringingNotification{F{{"delegated", Kind::boolean, kPresent},
                                            {"show", Kind::boolean, kPresent},
                                            {"callId", Kind::integer, kPresent},
                                            {"uuid", Kind::text, kOpt},
                                            {"name", Kind::text, kOpt},
                                            {"subtitle", Kind::text, kOpt},
                                            {"group", Kind::text, kOpt},
                                            {"exchange", Kind::text, kOpt},
                                            {"action", Kind::callActionName, kOpt}}};
  static const Schema missedCall{F{{"callerName", Kind::text, kNullable}, {"count", Kind::integer, kNullable}}};
  static const Schema notify{F{{"identifier", Kind::text, kReq},
                               {"lastVersion", Kind::integer, kReq},
                               {"version", Kind::integer, kReq},
                               {"originalBody", Kind::text, kReq},
                               {"headers", Kind::map, kReq},
                               {"body", Kind::map, kReq}}};
  static const Schema subscriptionState{F{{"identifier", Kind::text, kReq},
                                          {"cause", Kind::text, kNullable},
                                          {"state", Kind::any, kNullable},
                                          {"stateName", Kind::text, kPresent},
                                          {"message", Kind::sipMessage, kOpt}}};
  // The trailing true lets further keys travel next to the checked ones. Those extra keys get no
  // type check on either side.
  static const Schema sendMessage{F{{"to", Kind::text, kReq},
                                    {"status", Kind::integer, kReq},
                                    {"reason", Kind::text, kReq},
                                    {"pendingMessage", Kind::map, kNullable}},
                                  true};
  static const Schema message{F{{"msg", Kind::sipMessage, kNullable},
                                {"from", Kind::text, kOpt},
                                {"body", Kind::text, kOpt}},
                              true};
  static const Schema messageTyping{F{{"from", Kind::text, kOpt}, {"isTyping", Kind::boolean, kOpt}}, true};
  static const Schema checkSync{F{{"body", Kind::text, kReq}}};
  static const Schema listAudioDevices{F{{"devices", Kind::list, kPresent}}, true};
  static const Schema exitRequested{F{{"status", Kind::text, kReq}, {"accId", Kind::integer, kOpt}}};
  static const Schema networkChanged{F{{"mode", Kind::ipChangeModeName, kReq},
                                       {"disconnected", Kind::boolean, kReq}}};
  switch (what) {
    case What::registrationChanged: return registrationChanged;
    case What::accountCreated: return accountCreated;
    case What::newCall: return newCall;
    case What::callFailed: return callFailed;
    case What::ringingNotification: return ringingNotification;
    case What::missedCall: return missedCall;
    case What::notify: return notify;
    case What::subscriptionState: return subscriptionState;
    case What::sendMessage: return sendMessage;
    case What::message: return message;
    case What::messageTyping: return messageTyping;
    case What::checkSync: return checkSync;
    case What::listAudioDevices: return listAudioDevices;
    case What::exitRequested: return exitRequested;
    case What::networkChanged: return networkChanged;
    case What::log: return kPassThrough;
    case What::callOp: return kPassThrough;  // by operation, below
    default: return kNone;
  }
}

// The fields of a "callOp" for one operation, "op" and "callId" included.
const Schema& callOpSchema(MessageFlow flow, CallOp op) {
  // Both fields are shared by the tables below. "op" is already known to be a valid name when one
  // of them is chosen. A writer must give "callId", but a reader may find it missing.
  static const Field opField{"op", Kind::callOpName, kPresent};
  static const Field callId{"callId", Kind::integer, kPresent};
  static const Schema bare{F{opField, callId}};
  static const Schema bareWithEngineFields{F{opField, callId}, true};
  if (flow == MessageFlow::toSipWorker) {
    static const Schema mute{F{opField, callId, {"muted", Kind::boolean, kPresent}}};
    static const Schema dtmf{F{opField, callId, {"digits", Kind::text, kReq}, {"configured", Kind::dtmfMethodName, kReq}}};
    static const Schema hangup{F{opField, callId, {"code", Kind::integer, kPresent}, {"reason", Kind::text, kNullable}}};
    // "target" is either an object with "uriString" or an integer. The table does not tie the form
    // to "method", so the receiver has to look at the type itself.
    static const Schema transfer{F{opField, callId,
                                   {"method", Kind::transferMethodName, kReq},
                                   {"target", Kind::uriOrInteger, kReq}}};
    static const Schema connectSound{F{opField, callId,
                                       {"port", Kind::integer, kReq},
                                       {"muted", Kind::boolean, kPresent},
                                       {"loopback", Kind::boolean, kPresent}}};
    static const Schema answer{F{opField, callId, {"uuid", Kind::text, kReq}}};
    switch (op) {
      case CallOp::hold:
      case CallOp::resume:
      case CallOp::checkAudio: return bare;
      case CallOp::mute: return mute;
      case CallOp::dtmf: return dtmf;
      case CallOp::hangup: return hangup;
      case CallOp::transfer: return transfer;
      case CallOp::connectSound: return connectSound;
      case CallOp::answer: return answer;
      // A callState sent in this direction, for example, passes with its other keys unchecked.
      default: return bareWithEngineFields;  // events arriving as requests do nothing
    }
  }
  static const Schema callState{F{opField, callId,
                                  {"lastStatus", Kind::sipStatus, kReq},
                                  {"state", Kind::invStateName, kReq},
                                  {"stateText", Kind::text, kNullable},
                                  {"message", Kind::sipMessage, kNullable}}};
  static const Schema callTsxState{F{opField, callId,
                                     {"type", Kind::integer, kReq},
                                     {"message", Kind::sipMessage, kNullable}}};
  static const Schema mediaState{F{opField, callId, {"mediaList", Kind::list, kReq}}};
  static const Schema rxReinvite{F{opField, callId, {"message", Kind::sipMessage, kNullable}}};
  // "final" may have any type but must not be null when written.
  static const Schema transfer{F{opField, callId,
                                 {"statusCode", Kind::integer, kPresent},
                                 {"statusText", Kind::text, kPresent},
                                 {"final", Kind::any, kPresent}},
                               true};
  static const Schema replaced{F{opField, callId,
                                 {"newId", Kind::integer, kNullable},
                                 {"state", Kind::invStateName, kPresent},
                                 {"stateText", Kind::text, kNullable}},
                               true};
  static const Schema hold{F{opField, callId, {"isHeld", Kind::boolean, kReq}}};
  static const Schema mute{F{opField, callId, {"isMuted", Kind::boolean, kReq}}};
  // The one operation table without "callId": an id given by the caller is dropped, and "uuid" is
  // required instead.
  static const Schema hangup{F{opField, {"code", Kind::integer, kReq}, {"uuid", Kind::text, kReq}}};
  switch (op) {
    case CallOp::callState: return callState;
    case CallOp::callTsxState: return callTsxState;
    case CallOp::mediaState: return mediaState;
    case CallOp::rxReinvite: return rxReinvite;
    case CallOp::transfer: return transfer;
    case CallOp::replaced: return replaced;
    case CallOp::hold: return hold;
    case CallOp::mute: return mute;
    case CallOp::hangup: return hangup;
    default: return bareWithEngineFields;  // requests arriving as events do nothing
  }
}

const char* flowName(MessageFlow flow) {
  return flow == MessageFlow::toSipWorker ? "to the SIP worker" : "to call control";
}

// Puts the kind in front, as in "callOp: missing digits". Being noreturn, it lets schemaFor use
// its optional right after the call without another branch.
[[noreturn]] void fail(What what, const std::string& text) {
  throw MessageFormatError(enumName(what) + ": " + text);
}

// Only a callOp has its fields looked at. {"op": "dtmf"} leads to callOpSchema, an "op" that is
// missing or no text falls back to the pass-through table, and a text that names no CallOp throws.
// Encoding and decoding both come through here, so the rule is the same for each.
const Schema& schemaFor(MessageFlow flow, What what, const Json& fields) {
  if (what != What::callOp) return schemaOf(flow, what);
  auto op = fields.find("op");
  if (op == fields.end() || !op->is_string()) return schemaOf(flow, what);
  auto value = enumByName<CallOp>(op->get_ref<const std::string&>());
  if (!value) fail(what, "no CallOp named " + op->dump());
  return callOpSchema(flow, *value);
}

void check(What what, const Field& field, const Json* value, bool writing) {
  if (!value || value->is_null()) {
    // For example, a null "enabled" in provisoningDone is "present", so it throws when writing and
    // passes when reading. A null "tone" in playTone is "required" and throws both times.
    bool needed = field.presence == Presence::required || (writing && field.presence == Presence::present);
    if (needed) fail(what, std::string("missing ") + field.key);
    return;
  }
  // Being optional does not excuse a wrong type: a numeric "uuid" in a ringingNotification is
  // rejected on reading as well as on writing.
  if (!matches(field.kind, *value)) fail(what, std::string("wrong type of ") + field.key + ": " + value->dump());
}

// The pointer leads into the map and holds only while that map lives unchanged. A missing key
// gives nullptr, a null value gives a pointer to it.
const Json* find(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

}  // namespace

// Example: newCall to the SIP worker with a valid "target", "hidden" false and an unlisted "x"
// becomes "what", "target", "hidden" and "headers" as null; "x" is dropped.
Json encodeMessage(MessageFlow flow, What what, const Json& fields) {
  if (!fields.is_object()) fail(what, std::string("fields are no map ") + flowName(flow));
  // The table is chosen from the fields themselves, so a callOp must already hold its operation
  // under "op".
  const Schema& schema = schemaFor(flow, what, fields);
  Json out = Json::object();
  out["what"] = enumName(what);
  for (const Field& field : schema.fields) {
    const Json* value = find(fields, field.key);
    // A failed check throws out of the function, so the caller never receives a half-built
    // message.
    check(what, field, value, true);
    bool isNull = !value || value->is_null();
    if (isNull && field.presence == Presence::optional) continue;
    // Only a nullable field can be null here, since check() has thrown for required and present
    // ones. A key the caller left out thus becomes an explicit null.
    out[field.key] = isNull ? Json() : *value;
  }
  if (schema.keepsOtherKeys) {
    for (const auto& [key, value] : fields.items()) {
      // What was written above wins: listed values are not overwritten, and a "what" among the
      // fields cannot replace the kind passed as argument.
      if (key != "what" && !out.contains(key)) out[key] = value;
    }
  }
  return out;
}

std::string encodeMessageText(MessageFlow flow, What what, const Json& fields) {
  // Compact output with non-ASCII characters left as UTF-8. The replace handler turns invalid
  // UTF-8 bytes into the replacement character; the default handler would throw.
  return encodeMessage(flow, what, fields).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The kind must be settled first because it selects the table. The fields are then checked in
// table order, so the exception names the first one that fails.
PortMessage decodeMessage(MessageFlow flow, const Json& map) {
  if (!map.is_object()) throw MessageFormatError("message is no map: " + map.dump());
  const Json* whatValue = find(map, "what");
  if (!whatValue || !whatValue->is_string()) throw MessageFormatError("message without what: " + map.dump());
  auto what = enumByName<What>(whatValue->get_ref<const std::string&>());
  if (!what) throw MessageFormatError("no What named " + whatValue->dump());
  const Schema& schema = schemaFor(flow, *what, map);
  for (const Field& field : schema.fields) check(*what, field, find(map, field.key), false);
  // The map is returned whole: unlisted keys stay, and missing fields are not filled in. A handler
  // must therefore expect a non-required key to be absent, not just null.
  return PortMessage{*what, map};
}

// An empty handler is not noticed here; it would throw std::bad_function_call when the first
// message is delivered.
MessageIntake::MessageIntake(MessageFlow flow, std::string loggerName, Handler handler)
    : flow_(flow), log_(std::move(loggerName)), handler_(std::move(handler)) {}

std::string messageForLog(const Json& message) {
  if (!message.is_object()) return message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Masking works on a copy, so the message that goes on to the handler keeps its real values.
  // Keys that are not there are not added.
  Json shown = message;
  for (const char* secret : {"password", "identity", "token", "firebaseToken", "pushkitToken"}) {
    if (shown.contains(secret)) shown[secret] = "***";
  }
  return shown.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// No table is consulted, so even a kind with required fields arrives without a map. The handler
// must test the optional before using it.
void MessageIntake::receive(What what) { handler_(what, std::nullopt); }

// Bad input ends in one of two ways: it is logged and dropped, or a MessageFormatError goes to the
// caller. The handler runs before this returns, and its own exceptions pass through too.
void MessageIntake::receive(const Json& raw) {
  Json map;
  // The first character alone decides. A text with a space before the brace is not parsed, remains
  // a string and is dropped below as not handled.
  if (raw.is_string() && !raw.get_ref<const std::string&>().empty() && raw.get_ref<const std::string&>()[0] == '{') {
    try {
      map = Json::parse(raw.get_ref<const std::string&>());
    } catch (const Json::parse_error& e) {
      throw MessageFormatError(std::string("message is no JSON: ") + e.what());
    }
  } else {
    map = raw;
  }
  if (!map.is_object()) {
    log_.fine("message not handled " + raw.dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  auto what = map.find("what");
  // Tested before decodeMessage, which would throw for the same input. A missing, null or non-text
  // kind is only logged here, whereas a text that names no What still throws.
  if (what == map.end() || what->is_null()) {
    log_.fine("what is null " + messageForLog(map));
    return;
  }
  if (!what->is_string()) {
    log_.fine("no what found " + messageForLog(map));
    return;
  }
  PortMessage message = decodeMessage(flow_, map);
  handler_(message.what, message);
}

}  // namespace pj
