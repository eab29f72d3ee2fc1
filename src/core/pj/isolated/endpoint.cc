/*
 * Bridges the SIP engine's C-style queue and the worker's C++ handlers. The engine's callback only
 * posts a notice to the worker's port; fetchMessages then pulls the queued JSON texts one by one
 * and onMessage picks a handler by the "what" field. Account, registration, message and
 * subscription events go to the EndpointEvents object, while media, re-INVITE, transfer, tone and
 * device matters are reshaped here and handed to the call control sender. Requests travel the
 * other way as JSON maps with a "what" name, passed to send. Handlers run inside the drain loop,
 * so a slow one delays the events queued behind it.
 */
#include "pj/isolated/endpoint.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "helper/string_utils.h"
#include "logging/logger.h"
#include "net/user_agent.h"
#include "pj/isolated/pjsua_helper.h"
#include "pj/isolated/pjw.h"
#include "pj/media_info.h"
#include "pj/messages/json_fields.h"
#include "pj/messages/port_message.h"
#include "pj/types/sip_message.h"
#include "runtime/ports.h"
#include "runtime/worker.h"

namespace pj {
namespace {
const logging::Logger kLog("pj");

// The buffers come from calloc, so they must go back through free; unique_ptr's default delete
// would be undefined behaviour.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CBuffer = std::unique_ptr<char, FreeDeleter>;

// Returns zeroed memory and turns a failed allocation into bad_alloc, so callers never see a null
// buffer.
CBuffer allocateBuffer(std::size_t size) {
  CBuffer buffer(static_cast<char*>(std::calloc(size, 1)));
  if (!buffer) throw std::bad_alloc();
  return buffer;
}

// Compact JSON text. Invalid UTF-8 is replaced instead of throwing, since engine events can carry
// bytes taken from the network.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The event's "message" in the form between the workers, or null.
Json messageOf(const Json& event) {
  // A missing field and a message that SipMessage cannot read both end as null, so the receiver
  // can't tell them apart.
  const Json* message = fieldOf(event, "message");
  if (!message) return Json();
  auto parsed = SipMessage::from(*message);
  return parsed ? parsed->toJson() : Json();
}

// Engine levels 1 to 5 map from SEVERE down to FINER; anything else, including the 0 that onLog
// uses for a missing level, becomes FINEST.
logging::Level levelOf(std::int64_t engineLevel) {
  switch (engineLevel) {
    case 1: return logging::Level::SEVERE;
    case 2: return logging::Level::WARNING;
    case 3: return logging::Level::INFO;
    case 4: return logging::Level::FINE;
    case 5: return logging::Level::FINER;
    default: return logging::Level::FINEST;
  }
}

int discardIndex(JitterBufferDiscardAlgorithm discard) {
  switch (discard) {
    case JitterBufferDiscardAlgorithm::none: return 0;
    case JitterBufferDiscardAlgorithm::static_: return 1;
    case JitterBufferDiscardAlgorithm::progressive: return 2;
  }
  // Reached only by a value outside the enumerators; it falls back to the static algorithm.
  return 1;
}

}  // namespace

void sendToCallControl(const Json& message) {
  // The map is dumped first and wrapped as one JSON string, so the port receives text and not an
  // object.
  if (!rt::sendToPortName("callControlPort", Json(dumped(message)))) {
    kLog.fine("no callControlPort, dropped " + (message.contains("what") ? dumped(message["what"]) : "a message"));
  }
}

Endpoint::Endpoint(EndpointEvents& events, Sender toCallControl)
    : events_(events), toCallControl_(std::move(toCallControl)) {}

rt::Task<void> Endpoint::init(int jitterBufferInit, JitterBufferDiscardAlgorithm discard) {
  const int started = pjsuaWrapper().init(&Endpoint::onFetchMessages, stringToPj(net::kUserAgent), stringToPj(""),
                                          jitterBufferInit, discardIndex(discard));
  if (started != 0) {
    // No fetch reaches the worker before its port is named: the reason
    // (which calls of its gate are missing, say) is read here.
    fetchMessages();
    throw WrapperLoadError("the SIP engine could not start (" + std::to_string(started) + ")");
  }
  co_return;
}

void Endpoint::onFetchMessages() {
  // Any thread: only a notice to the worker's own port.
  rt::sendToPortName("pjsipPort", Json{{"what", "fetch"}});
}

void Endpoint::fetchMessages() {
  Pjw& wrapper = pjsuaWrapper();
  CBuffer buffer = allocateBuffer(kBufferSize);
  // Asked again before each read, so events that arrive while a handler runs are drained in the
  // same pass.
  while (wrapper.hasMoreMessages()) {
    int n = wrapper.getMessage(buffer.get(), kBufferSize);
    std::string_view text;
    CBuffer large;
    if (n < 0) {
      // The engine keeps an event that does not fit and names the size it needs.
      std::size_t size = static_cast<std::size_t>(-static_cast<long long>(n));
      // A negative result is the needed size: -10000 allocates 10000 bytes and reads the same
      // event again. Widening to long long before negating avoids overflow for the smallest int.
      large = allocateBuffer(size);
      n = wrapper.getMessage(large.get(), static_cast<int>(size));
      if (n > 0) text = std::string_view(large.get(), static_cast<std::size_t>(n));
    } else if (n > 0) {
      text = std::string_view(buffer.get(), static_cast<std::size_t>(n));
    }
    // Without this break the loop could spin forever, as hasMoreMessages may still answer true.
    if (n <= 0) break;  // nothing came although events were announced
    try {
      // The text is a view into a buffer that the next pass overwrites or frees, so nothing may
      // keep it beyond this call.
      onMessage(text);
    } catch (...) {
      // One bad event must not hold back the ones queued behind it.
      if (auto* worker = rt::Worker::current()) {
        worker->reportUncaught(std::current_exception());
      } else {
        // With no current worker there is nobody to report to; the exception leaves the drain and
        // the remaining events stay queued.
        throw;
      }
    }
  }
}

void Endpoint::toCallControl(const Json& message) { toCallControl_(message); }

void Endpoint::onMessage(std::string_view text) {
  // With exceptions off, a parse error yields a discarded value, which is_object rejects together
  // with valid JSON that is not a map.
  Json event = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object()) {
    kLog.warning("pjsua got message that could not be parsed " + std::string(text));
    return;
  }
  // A missing or non-text "what" gives an empty name, which matches no branch and ends in the
  // warning at the bottom.
  std::string name = event.contains("what") && event["what"].is_string() ? event["what"].get<std::string>() : "";
  // Engine log lines are left out, otherwise each would add a second line to the log.
  if (name != "onLog") kLog.fine("onMessage " + name);
  if (name == "accountAdded") return events_.onAccountAdded(event);
  if (name == "onRegStarted") return events_.onRegStarted(event);
  if (name == "onRegState") return events_.onRegState(event);
  if (name == "onAccountDisconnected") return events_.onDisconnected(event);
  if (name == "callAdded") return events_.onCallAdded(event);
  if (name == "replacedCall") return onReplacedCall(std::move(event));
  if (name == "onMessageStatus") return events_.onMessageStatus(event);
  if (name == "onIncomingCall") return events_.onIncomingCall(event);
  if (name == "onMessage") return events_.onMessage(event);
  if (name == "onUnsolicitedNotify") return events_.onUnsolicitedNotify(event);
  if (name == "onCallRxReinvite") return onCallRxReinvite(event);
  if (name == "onCallTsxState") return onCallTsxState(event);
  if (name == "onCallState") return events_.onCallState(event);
  if (name == "onCallMediaState") return onCallMediaState(event);
  if (name == "onTransferStatus") return onTransferStatus(event);
  if (name == "onNotify") return events_.onNotify(event);
  if (name == "onStateChanged") return events_.onSubscriptionStateChanged(event);
  if (name == "onRefreshNeeded") return events_.onSubscriptionRefreshNeeded(event);
  if (name == "onListAudioDevices") {
    Json message = encodeMessage(MessageFlow::toCallControl, What::listAudioDevices, event);
    kLog.info("onListAudioDevices: sendToCC map=" + dumped(message));
    return toCallControl(message);
  }
  if (name == "onTypingIndication") {
    return toCallControl(encodeMessage(MessageFlow::toCallControl, What::messageTyping, event));
  }
  if (name == "subscribe" || name == "resubscribe" || name == "unsubscribe") {
    (void)events_.handleSubscriptionResult(name, requireText(event, "identifier"), requireInt(event, "status"));
    return;
  }
  if (name == "onOptionsResponse") return events_.onOptionsResponse(event);
  if (name == "onUnsolicitedNotifyResponse") return events_.onUnsolicitedNotifyResponse(event);
  if (name == "onLog") return onLog(event);
  if (name == "accountDeleted") return events_.accountDeleted(event);
  if (name == "onIpChangeProgress") return events_.onIpChangeProgress(event);
  kLog.warning("pjsua got message that had an unhandled CommonTags.what.name: " + name + " -> " + std::string(text));
}

// Takes its own copy because it edits the event: "what" is removed, and the numeric state is
// replaced by its enum name.
void Endpoint::onReplacedCall(Json event) {
  event.erase("what");
  event["op"] = "replaced";
  event["state"] = enumName(invStateFromIndex(requireInt(event, "state")));
  toCallControl(encodeMessage(MessageFlow::toCallControl, What::callOp, event));
}

// Without a mediaList the message still goes out, with an empty list. A mediaList of another type
// throws, and fetchMessages confines that to this one event.
void Endpoint::onCallMediaState(const Json& event) {
  Json list = Json::array();
  if (const Json* media = fieldOf(event, "mediaList")) {
    if (!media->is_array()) throw ConfigFormatError("mediaList is no list");
    for (const Json& entry : *media) list.push_back(MediaInfo::fromJson(entry).toJson());
  }
  toCallControl(encodeMessage(MessageFlow::toCallControl, What::callOp,
                              {{"op", "mediaState"}, {"callId", requireInt(event, "callId")}, {"mediaList", list}}));
}

void Endpoint::onCallTsxState(const Json& event) {
  toCallControl(encodeMessage(MessageFlow::toCallControl, What::callOp,
                              {{"op", "callTsxState"},
                               {"callId", requireInt(event, "callId")},
                               {"type", event.contains("type") ? event["type"] : Json()},
                               {"message", messageOf(event)}}));
}

void Endpoint::onCallRxReinvite(const Json& event) {
  toCallControl(encodeMessage(MessageFlow::toCallControl, What::callOp,
                              {{"op", "rxReinvite"}, {"callId", requireInt(event, "callId")}, {"message", messageOf(event)}}));
}

// Apart from "what" and "op", the engine's fields are passed on unchanged.
void Endpoint::onTransferStatus(const Json& event) {
  Json message = event;
  message.erase("what");
  message["op"] = "transfer";
  toCallControl(encodeMessage(MessageFlow::toCallControl, What::callOp, message));
}

void Endpoint::onLog(const Json& event) {
  auto level = optionalInt(event, "level").value_or(0);
  std::string data = optionalText(event, "data").value_or("");
  kLog.log(levelOf(level), helper::StringUtils::trim(data));
}

// Copies call control's map and overwrites its "what" with the engine's request name. The country
// is lower-cased, so "DE" becomes "de", and "en" stands in when none is given.
void Endpoint::playTone(const Json& message) {
  if (!message.is_object()) return;
  Json request = message;
  request["what"] = "playTone";
  auto country = optionalText(message, "country");
  request["country"] = country ? helper::StringUtils::toLower(*country) : std::string("en");
  send(request);
}

void Endpoint::stopTone(const Json& message) {
  if (!message.is_object()) return;
  Json request = message;
  request["what"] = "stopTone";
  send(request);
}

void Endpoint::queryAudioDevices() { send(Json{{"what", "queryAudioDevices"}}); }

void Endpoint::setSoundDevice(const Json& message) {
  if (!message.is_object()) return;
  // Built afresh, so only capture and playback are taken over from the message; a missing one is
  // sent as null.
  Json request = {{"what", "setSoundDevice"},
                  {"capture", message.contains("capture") ? message["capture"] : Json()},
                  {"playback", message.contains("playback") ? message["playback"] : Json()},
                  {"noImmediateOpen", false}};
  kLog.fine("setSoundDevice: data=" + dumped(request));
  send(request);
}

void Endpoint::disableSoundDevice() {
  kLog.fine("disableSoundDevice");
  send(Json{{"what", "disableSoundDevice"}});
}

void Endpoint::handleConference(ConferenceOp op, std::int64_t firstCall, std::int64_t secondCall) {
  // Any operation other than connect is sent as destroyConference, so a new ConferenceOp value
  // needs its own case here.
  send(Json{{"what", op == ConferenceOp::connect ? "connectConference" : "destroyConference"},
            {"firstCall", firstCall},
            {"secondCall", secondCall}});
}

void Endpoint::logPjToFile(const std::string& path) {
  kLog.finer("logPjToFile: to=" + path);
  send(Json{{"what", "logToFile"}, {"filePath", path}});
}

void Endpoint::destroy() {
  kLog.warning("destroying pjsua");
  send(Json{{"what", "destroy"}});
}

}  // namespace pj
