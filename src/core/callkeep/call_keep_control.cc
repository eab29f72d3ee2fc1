/*
 * Turns SIP end codes into call kit reasons and passes push messages to another worker by port
 * name. A push goes out with a method and the name of a temporary reply port, then the coroutine
 * waits for the first answer or the timeout. Without a target port or a known request it returns
 * before any reply port exists.
 */
#include "callkeep/call_keep_control.h"

#include <chrono>

#include "config/uuid_gen.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/ports.h"

namespace {
const logging::Logger kLog("call_keep_control");
}  // namespace

std::string disconnectCauseText(DisconnectCause cause) {
  switch (cause) {
    case DisconnectCause::error: return "DisconnectCause.error";
    case DisconnectCause::remote: return "DisconnectCause.remote";
    case DisconnectCause::rejected: return "DisconnectCause.rejected";
    case DisconnectCause::busy: return "DisconnectCause.busy";
    case DisconnectCause::answeredElsewhere: return "DisconnectCause.answeredElsewhere";
  }
  return "DisconnectCause.error";
}

DisconnectCause disconnectCauseFromCallStatus(const SipStatus& status) {
  if (!status.code) return DisconnectCause::error;
  switch (*status.code) {
    case 486:
    case 600: return DisconnectCause::busy;
    case 200:
      // The search is case-sensitive: 200 with "Call completed elsewhere" gives answeredElsewhere,
      // while 200 with "OK" or no text gives error.
      return status.text.value_or("").find("elsewhere") != std::string::npos ? DisconnectCause::answeredElsewhere
                                                                              : DisconnectCause::error;
    case 603:
    case 607: return DisconnectCause::rejected;
    case 487:
    case 6: return DisconnectCause::remote;
    default: return DisconnectCause::error;
  }
}

rt::Task<void> firebaseMessagingBackgroundHandler(Json data) {
  auto port = rt::lookupPortByName("firebasePort");
  if (!port) {
    kLog.warning("firebaseMessagingBackgroundHandler: no firebasePort registered, message lost");
    co_return;
  }
  // Lower-casing lets "NOTIFY" match below. A value that is no text is dumped just for the
  // warning: 5 becomes "5", a missing key "null".
  std::string request = data.is_object() && data.contains("request") && data["request"].is_string()
                            ? helper::StringUtils::toLower(data["request"].get<std::string>())
                            : (data.is_object() && data.contains("request") ? data["request"].dump() : "null");
  std::string method;
  if (request == "notify") {
    method = "checkSync";
  } else if (request == "message") {
    method = "storeSipMessage";
  } else {
    kLog.warning("firebaseMessagingBackgroundHandler: unhandled request '" + request + "'");
    co_return;
  }
  rt::Completer<Json> answered;
  rt::ReceivePort replyPort([answered](Json answer) {
    // Only the first answer counts; later ones are dropped.
    if (!answered.isCompleted()) answered.complete(std::move(answer));
  });
  // A fresh name for each push keeps the answers of two waiting pushes apart.
  std::string name = newRandomUuid();
  // Registered before the send, or a quick answer would find no port under this name.
  rt::registerPortWithName(replyPort.sendPort(), name);
  data["method"] = method;
  data["informOnPort"] = name;
  port->send(std::move(data));
  auto wait = rt::withTimeout(answered.task(), std::chrono::seconds(25));
  try {
    (void)co_await wait;
  } catch (const rt::TimeoutError&) {
    kLog.warning("firebaseMessagingBackgroundHandler: timed out waiting for ack from pj isolate");
  }
  // Reached after an answer and after a timeout alike; otherwise each push would leave its name
  // registered.
  rt::removePortNameMapping(name);
}
