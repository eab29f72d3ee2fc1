// Every kind of message between the workers through the one codec, and the
// intake that both receivers run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "pj/messages/port_message.h"
#include "worker_test_util.h"

using pj::MessageFlow;
using pj::What;

namespace {

const Json kUri = {{"uriString", "sip:bob@pbx"}};
const Json kStatus = {{"code", 200}, {"text", "OK"}};
const Json kSipMessage = {{"code", -1}, {"reason", ""}, {"method", "INVITE"}, {"headers", Json::object()}, {"body", ""}};

// One message as a sender would give it, with the exact keys that must come out. The flow belongs
// to the row because the same kind can have different fields in each direction.
struct Case {
  const char* name;
  MessageFlow flow;
  What what;
  Json fields;                    // given to the encoder
  // Nulls are not treated alike, so the list spells out what remains. The newCall announcement
  // drops a null "hidden" but writes a null "action", while callFailed does write a null "hidden".
  std::vector<std::string> keys;  // the keys written, in order
};

// Returns the keys in the order the object holds them. The comparisons need a Json that keeps
// insertion order: sorted keys would not put "what" before "mode".
std::vector<std::string> keysOf(const Json& map) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : map.items()) keys.push_back(key);
  return keys;
}

// The direction decides which field set applies: newCall to the SIP worker carries a target,
// newCall to call control carries callId, state and direction.
const MessageFlow toSip = MessageFlow::toSipWorker;
const MessageFlow toCc = MessageFlow::toCallControl;

// One row for each form of a message, so a kind with several forms has several rows, such as
// newCall with three. Fields are sometimes given in another order than the expected keys: the
// "message" row gives from, body, msg and expects msg, from, body. That shows that the codec sets
// the order, not the caller.
std::vector<Case> cases() {
  return {
      {"registrationChanged", toCc, What::registrationChanged,
       {{"status", kStatus}, {"mode", "registered"}, {"isAtBastrion", true}, {"pbxVersion", nullptr}},
       {"what", "status", "mode", "isAtBastrion", "pbxVersion"}},
      {"accountCreated", toCc, What::accountCreated, Json::object(), {"what"}},
      {"provisoningDone", toSip, What::provisoningDone, {{"enabled", true}}, {"what", "enabled"}},
      {"deregister", toSip, What::deregister, Json::object(), {"what"}},
      {"reregister", toSip, What::reregister, Json::object(), {"what"}},
      {"newCall request", toSip, What::newCall, {{"target", kUri}, {"hidden", false}, {"headers", nullptr}},
       {"what", "target", "hidden", "headers"}},
      {"newCall announcement, optional fields null", toCc, What::newCall,
       {{"callId", 3}, {"accId", 0}, {"uri", kUri}, {"state", "incoming"}, {"direction", "incoming"}, {"user", kUri},
        {"hidden", nullptr}, {"replaces", nullptr}, {"contact", nullptr}, {"stateText", nullptr}, {"uuid", "u-1"},
        {"message", nullptr}, {"action", nullptr}},
       {"what", "callId", "accId", "uri", "state", "direction", "user", "uuid", "action"}},
      {"newCall announcement, all fields", toCc, What::newCall,
       {{"callId", 3}, {"accId", 0}, {"uri", kUri}, {"state", "early"}, {"direction", "outgoing"}, {"user", kUri},
        {"hidden", true}, {"replaces", false}, {"contact", "sip:x@y"}, {"stateText", "EARLY"}, {"uuid", "u-1"},
        {"message", kSipMessage}, {"action", nullptr}},
       {"what", "callId", "accId", "uri", "state", "direction", "user", "hidden", "replaces", "contact", "stateText",
        "uuid", "message", "action"}},
      {"callOp hangup request", toSip, What::callOp, {{"op", "hangup"}, {"callId", 3}, {"code", 0}, {"reason", nullptr}},
       {"what", "op", "callId", "code", "reason"}},
      {"callOp transfer replaces", toSip, What::callOp,
       {{"op", "transfer"}, {"callId", 3}, {"method", "transferReplaces"}, {"target", 7}},
       {"what", "op", "callId", "method", "target"}},
      {"callOp dtmf", toSip, What::callOp,
       {{"op", "dtmf"}, {"callId", 3}, {"digits", "12#"}, {"configured", "inband"}},
       {"what", "op", "callId", "digits", "configured"}},
      {"callOp connectSound", toSip, What::callOp,
       {{"op", "connectSound"}, {"callId", 3}, {"port", 2}, {"muted", false}, {"loopback", false}},
       {"what", "op", "callId", "port", "muted", "loopback"}},
      {"callOp callState event", toCc, What::callOp,
       {{"op", "callState"}, {"callId", 3}, {"lastStatus", kStatus}, {"state", "confirmed"}, {"stateText", nullptr},
        {"message", nullptr}},
       {"what", "op", "callId", "lastStatus", "state", "stateText", "message"}},
      {"callOp replaced keeps the engine's fields", toCc, What::callOp,
       {{"op", "replaced"}, {"callId", 3}, {"newId", 7}, {"state", "confirmed"}, {"stateText", nullptr}, {"x", 1}},
       {"what", "op", "callId", "newId", "state", "stateText", "x"}},
      {"callOp hangup event has no callId", toCc, What::callOp, {{"op", "hangup"}, {"code", 487}, {"uuid", "u"}},
       {"what", "op", "code", "uuid"}},
      {"fetch", toSip, What::fetch, Json::object(), {"what"}},
      {"message", toCc, What::message, {{"from", "<sip:a@b>"}, {"body", "hi"}, {"msg", kSipMessage}},
       {"what", "msg", "from", "body"}},
      {"subscribe", toSip, What::subscribe, {{"subscription", {{"uri", kUri}}}}, {"what", "subscription"}},
      {"unsubscribe", toSip, What::unsubscribe, {{"subscription", {{"uri", kUri}}}}, {"what", "subscription"}},
      {"resubscribe", toSip, What::resubscribe, {{"identifier", "bob@pbx#dialog"}, {"subscriptionBody", nullptr}},
       {"what", "identifier", "subscriptionBody"}},
      {"wakeupNotify", toSip, What::wakeupNotify,
       {{"callerId", nullptr}, {"uuid", nullptr}, {"resumeCode", "r"}, {"token", nullptr}, {"identity", nullptr},
        {"enabled", true}},
       {"what", "callerId", "uuid", "resumeCode", "token", "identity", "enabled"}},
      {"notify", toCc, What::notify,
       {{"identifier", "bob@pbx#dialog"}, {"lastVersion", 2}, {"version", 2}, {"originalBody", ""},
        {"headers", Json::object()}, {"body", {{"content", ""}}}},
       {"what", "identifier", "lastVersion", "version", "originalBody", "headers", "body"}},
      {"subscriptionState", toCc, What::subscriptionState,
       {{"identifier", "bob@pbx#dialog"}, {"cause", nullptr}, {"state", 3}, {"stateName", "TERMINATED"}},
       {"what", "identifier", "cause", "state", "stateName"}},
      {"conference", toSip, What::conference, {{"op", "connect"}, {"firstCall", 1}, {"secondCall", 2}},
       {"what", "op", "firstCall", "secondCall"}},
      {"queryAudioDevices", toSip, What::queryAudioDevices, Json::object(), {"what"}},
      {"setSound", toSip, What::setSound, {{"capture", 1}, {"playback", 2}}, {"what", "capture", "playback"}},
      {"disableSound", toSip, What::disableSound, Json::object(), {"what"}},
      {"listAudioDevices", toCc, What::listAudioDevices, {{"devices", Json::array()}}, {"what", "devices"}},
      {"enabledChanged", toSip, What::enabledChanged, {{"enabled", false}}, {"what", "enabled"}},
      {"checkSync", toCc, What::checkSync, {{"body", "x"}}, {"what", "body"}},
      {"messageTyping request", toSip, What::messageTyping, {{"uri", kUri}, {"typing", true}},
       {"what", "uri", "typing"}},
      {"messageTyping event", toCc, What::messageTyping, {{"from", "<sip:a@b>"}, {"isTyping", true}},
       {"what", "from", "isTyping"}},
      {"sendMessage request", toSip, What::sendMessage, {{"data", nullptr}}, {"what", "data"}},
      {"sendMessage result", toCc, What::sendMessage,
       {{"to", "sip:a@b"}, {"status", 503}, {"reason", "no account"}, {"pendingMessage", nullptr}},
       {"what", "to", "status", "reason", "pendingMessage"}},
      {"exitRequested request", toSip, What::exitRequested, {{"destroyEndpoint", true}, {"closeSoundDevice", false}},
       {"what", "destroyEndpoint", "closeSoundDevice"}},
      {"exitRequested answer", toCc, What::exitRequested, {{"status", "completed"}}, {"what", "status"}},
      {"appState", toSip, What::appState, {{"state", "resumed"}}, {"what", "state"}},
      {"networkChanged request", toSip, What::networkChanged, {{"noticed", nullptr}, {"disconnected", true}},
       {"what", "noticed", "disconnected"}},
      {"networkChanged report", toCc, What::networkChanged, {{"mode", "noticed"}, {"disconnected", true}},
       {"what", "mode", "disconnected"}},
      {"playTone knock without country", toSip, What::playTone, {{"tone", "knock"}, {"country", nullptr}},
       {"what", "tone"}},
      {"stopTone", toSip, What::stopTone, {{"tone", "busy"}}, {"what", "tone"}},
      {"ringingNotification drop", toCc, What::ringingNotification,
       {{"delegated", true}, {"show", false}, {"callId", 3}}, {"what", "delegated", "show", "callId"}},
      {"log", toSip, What::log, {{"command", "read"}, {"isolate", "main"}}, {"what", "command", "isolate"}},
      {"callFailed without engine status", toCc, What::callFailed, {{"uri", kUri}, {"hidden", nullptr}, {"status", 70004}},
       {"what", "uri", "hidden", "status"}},
      {"logPjToFile", toSip, What::logPjToFile, {{"on", true}}, {"what", "on"}},
      {"ack", toSip, What::ack, {{"acked", "newCall"}, {"callId", 3}, {"accId", 0}}, {"what", "acked", "callId", "accId"}},
      {"activateSpeaker", toSip, What::activateSpeaker, {{"uuid", nullptr}, {"active", true}},
       {"what", "uuid", "active"}},
      {"missedCall", toCc, What::missedCall, {{"callerName", nullptr}, {"count", 2}}, {"what", "callerName", "count"}},
  };
}

}  // namespace

// Pins the positions as well as the number of kinds. A kind inserted before checkSync moves it
// away from 21, and one added at the end changes the count, so either change has to be made here
// too.
TEST(PortMessage, WhatHas36KindsInTheirOrder) {
  EXPECT_EQ(enumCount<What>(), 36u);
  // The round trip below shows that this name is the text written under "what", so spelling it
  // differently changes the messages themselves.
  EXPECT_EQ(enumName(What::provisoningDone), "provisoningDone");
  EXPECT_EQ(enumIndex(What::checkSync), 21u);
  EXPECT_EQ(enumIndex(What::missedCall), 35u);
}

TEST(PortMessage, EveryKindRoundTripsWithExactlyItsFields) {
  // One flag per kind, set at the end of its row and checked after the loop. Several rows may set
  // the same flag.
  std::vector<bool> seen(enumCount<What>(), false);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string text = pj::encodeMessageText(c.flow, c.what, c.fields);
    // The intake takes a text for a message only when it starts with a brace; other texts are
    // logged as not handled, as the MessageIntake rows show.
    ASSERT_EQ(text.front(), '{');
    Json sent = Json::parse(text);
    // Compares the whole list, so a missing key, an extra key and a wrong order all fail.
    EXPECT_EQ(keysOf(sent), c.keys);
    EXPECT_EQ(sent["what"], enumName(c.what));
    for (const auto& key : c.keys) {
      if (key != "what") {
        // c.fields is const here, and reading a key that a const object lacks is undefined in the
        // JSON library. Every expected key except "what" must therefore be among the row's fields.
        EXPECT_EQ(sent[key], c.fields[key]) << key;
      }
    }
    // Decoding must hand the map on unchanged, with its nulls, and not fill in or drop fields.
    auto decoded = pj::decodeMessage(c.flow, sent);
    EXPECT_EQ(decoded.what, c.what);
    EXPECT_EQ(decoded.map, sent);
    seen[enumIndex(c.what)] = true;
  }
  // A kind added to What without a row in cases() fails here, and the message names it.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no case for " << EnumInfo<What>::names[i];
}

TEST(PortMessage, UnknownKeysAreNotWrittenUnlessTheKindCarriesEngineFields) {
  // For a kind with a fixed field set, the encoder leaves out a key it does not know and does not
  // raise.
  Json sent = pj::encodeMessage(toSip, What::enabledChanged, {{"enabled", true}, {"extra", 1}});
  EXPECT_FALSE(sent.contains("extra"));
  // The sendMessage result is one of the forms that let further keys through, so messageId arrives
  // although it is not one of the fixed fields. The "replaced" row above does the same with "x",
  // which comes after the fixed keys.
  Json passed = pj::encodeMessage(toCc, What::sendMessage,
                                  {{"to", "sip:a@b"}, {"status", 200}, {"reason", "OK"}, {"pendingMessage", nullptr},
                                   {"messageId", "m1"}});
  EXPECT_EQ(passed["messageId"], "m1");
}

TEST(PortMessage, MalformedFieldsRaise) {
  // These maps are written by hand and go straight to the decoder, because the encoder checks
  // fields itself and would refuse to build them.
  struct Bad {
    const char* name;
    MessageFlow flow;
    Json map;
  } bad[] = {
      {"what outside What", toSip, {{"what", "teleport"}}},
      {"newCall target not an object", toSip, {{"what", "newCall"}, {"target", "sip:bob@pbx"}, {"hidden", false}}},
      {"announcement without integer callId", toCc,
       {{"what", "newCall"}, {"callId", "3"}, {"accId", 0}, {"uri", kUri}, {"state", "incoming"},
        {"direction", "incoming"}, {"user", kUri}}},
      {"invite state by index between workers", toCc,
       {{"what", "newCall"}, {"callId", 3}, {"accId", 0}, {"uri", kUri}, {"state", 2}, {"direction", "incoming"},
        {"user", kUri}}},
      {"enabledChanged without boolean", toSip, {{"what", "enabledChanged"}, {"enabled", "yes"}}},
      {"conference without secondCall", toSip, {{"what", "conference"}, {"op", "connect"}, {"firstCall", 1}}},
      {"callOp with an unknown op", toSip, {{"what", "callOp"}, {"op", "explode"}, {"callId", 1}}},
      {"dtmf without digits", toSip, {{"what", "callOp"}, {"op", "dtmf"}, {"callId", 1}, {"configured", "inband"}}},
      {"playTone country not a text", toSip, {{"what", "playTone"}, {"tone", "busy"}, {"country", 49}}},
      {"sendMessage result without status", toCc, {{"what", "sendMessage"}, {"to", "a"}, {"reason", "x"}}},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    // The type matters: a wrong field has to surface as MessageFormatError, not as an exception of
    // the JSON library.
    EXPECT_THROW(pj::decodeMessage(b.flow, b.map), pj::MessageFormatError);
  }
  // The sending side checks too. A null does not pass for a required boolean, so the error appears
  // where the message is built and not only at the receiver.
  EXPECT_THROW(pj::encodeMessage(toSip, What::enabledChanged, {{"enabled", nullptr}}), pj::MessageFormatError);
}

TEST(PortMessage, LenientReadsAreLeftToTheReceiver) {
  // A callOp without a text op goes to its handler, which warns.
  EXPECT_NO_THROW(pj::decodeMessage(toCc, {{"what", "callOp"}, {"callId", 1}}));
  // An op that is not a text passes, whereas the text "explode" in the table above raises: only a
  // text is checked against the known ops.
  EXPECT_NO_THROW(pj::decodeMessage(toCc, {{"what", "callOp"}, {"op", 3}}));
  // An unknown mode reads as none on the call-control side.
  EXPECT_NO_THROW(pj::decodeMessage(toCc, {{"what", "registrationChanged"}, {"mode", "dancing"}}));
  // provisoningDone without "enabled" counts as false there.
  EXPECT_NO_THROW(pj::decodeMessage(toSip, {{"what", "provisoningDone"}}));
}

namespace {

// A receiver on its own worker: the intake in the port handler, every
// record of the worker and every error that reaches its boundary.
struct Receiver {
  // Declared first and so destroyed last, after the lists below. The destructor body therefore
  // takes down the port, the intake and the sink while the lists they write to still exist.
  ScopedWorker worker{"receiver"};
  // Guards served, records and errors, which the worker fills while the test's thread reads them.
  std::mutex mutex;
  std::vector<std::string> served;  // "what" names, "bare:" for bare kinds
  std::vector<logging::LogRecord> records;
  std::vector<std::string> errors;
  std::unique_ptr<rt::ReceivePort> port;
  std::unique_ptr<pj::MessageIntake> intake;

  Receiver() {
    // The sink, the port and the intake are set up in a job on the worker, the same place where
    // the destructor removes them.
    runOn(*worker, [this] {
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
      });
      (*worker)->setUncaughtErrorHandler([this](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        errors.push_back(rt::describeError(e));
      });
      intake = std::make_unique<pj::MessageIntake>(
          MessageFlow::toSipWorker, "pj", [this](What what, const std::optional<pj::PortMessage>& message) {
            std::lock_guard lock(mutex);
            // An empty optional marks a bare kind, and the prefix keeps the two ways of arriving
            // apart: a fetch sent as a map is recorded as "fetch", one passed as What::fetch as
            // "bare:fetch".
            served.push_back((message ? "" : "bare:") + enumName(what));
          });
      // Nothing is caught here on purpose of the test: an exception from receive leaves the port
      // handler and reaches the worker's uncaught error handler, which adds it to errors.
      port = std::make_unique<rt::ReceivePort>([this](Json m) { intake->receive(m); });
    });
  }
  ~Receiver() {
    runOn(*worker, [this] {
      // The port goes before the intake because its handler calls the intake through the pointer
      // that the next line clears.
      port.reset();
      intake.reset();
      logging::setWorkerRecordSink({});
    });
  }
  // Looks for the exact text at level FINE, so a changed wording or another level counts as not
  // found. It takes the mutex itself and must not be called with the mutex held.
  bool hasFine(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& r : records) {
      if (r.level == logging::Level::FINE && r.message == text) return true;
    }
    return false;
  }
  // Made for polling: the lock is released after each call, so the worker can add entries between
  // two looks.
  std::size_t servedCount() {
    std::lock_guard lock(mutex);
    return served.size();
  }
};

}  // namespace

TEST(MessageIntake, MalformedFormsAreLoggedOrFailAndTheNextMessageIsServed) {
  // The expected log lines contain the raw value as compact JSON, which tells a list from a text
  // holding a list: [1,2] stands bare, while the text "[1]" appears in quotes.
  struct Row {
    const char* name;
    Json raw;
    const char* fineLine;  // nullptr: the error boundary gets it
  } rows[] = {
      {"text without brace", Json("hello"), "message not handled \"hello\""},
      {"a list", Json::array({1, 2}), "message not handled [1,2]"},
      {"a list in a text", Json("[1]"), "message not handled \"[1]\""},
      {"no what", Json::object({{"x", 1}}), "what is null {\"x\":1}"},
      {"null what", Json::parse(R"({"what":null})"), "what is null {\"what\":null}"},
      {"integer what", Json::object({{"what", 5}}), "no what found {\"what\":5}"},
      {"broken JSON", Json("{\"what\": "), nullptr},
      {"name outside What", Json("{\"what\":\"teleport\"}"), nullptr},
      {"required field of the wrong type", Json("{\"what\":\"enabledChanged\",\"enabled\":1}"), nullptr},
  };
  Receiver receiver;
  // The port itself is only touched in jobs on the worker; the test's thread works with the send
  // port it gets back from there.
  auto sender = runOn(*receiver.worker, [&] { return receiver.port->sendPort(); });
  // Running totals, since the receiver is shared by all rows. Each of the nine rows adds one
  // served message, and the three without a log line add one error each.
  std::size_t expectedErrors = 0;
  std::size_t expectedServed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sender.send(row.raw);
    // A good message follows each bad one. It shows that the receiver goes on working, and it
    // marks the point where the bad one is finished: messages are handled in order, so its record
    // or error is in place once this one is served.
    sender.send(Json(pj::encodeMessageText(toSip, What::reregister)));
    ++expectedServed;
    if (!row.fineLine) ++expectedErrors;
    // Waits for the exact total. If a malformed message were served too, the count would not fit
    // and a later check would fail.
    ASSERT_TRUE(waitUntil([&] { return receiver.servedCount() == expectedServed; }));
    if (row.fineLine) {
      EXPECT_TRUE(receiver.hasFine(row.fineLine));
    }
    // Locked only after hasFine has returned, because that method locks the same mutex and a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard lock(receiver.mutex);
    // Checked for the logged rows as well: there the number must not grow, so a form that is
    // logged does not also reach the error boundary.
    EXPECT_EQ(receiver.errors.size(), expectedErrors);
    EXPECT_EQ(receiver.served.back(), "reregister");
  }
}

TEST(MessageIntake, MapsAreTakenAsTheyAreAndBareKindsCarryNoData) {
  Receiver receiver;
  auto sender = runOn(*receiver.worker, [&] { return receiver.port->sendPort(); });
  // Sent as an object and not as encoded text, since the intake accepts both.
  sender.send(Json{{"what", "fetch"}});
  // Passing a What instead of a map is the bare path, where the callback gets no PortMessage. The
  // call is made on the worker, where the port's messages are handled too.
  runOn(*receiver.worker, [&] { receiver.intake->receive(What::fetch); });
  ASSERT_TRUE(waitUntil([&] { return receiver.servedCount() == 2; }));
  std::lock_guard lock(receiver.mutex);
  // Also checks the order: the map was sent before the direct call was queued, so it has to be
  // served first.
  EXPECT_EQ(receiver.served, (std::vector<std::string>{"fetch", "bare:fetch"}));
}
