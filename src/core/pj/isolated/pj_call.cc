/*
 * Turns operations on a call into JSON requests for the SIP engine, and call control's "callOp"
 * messages into those operations. handleCallOp looks the call up in the repository, then either
 * calls a method on it or, for transfers, sound connection and audio checks, sends the request
 * itself. Hold and mute enter through hold() and mute(), while sendHold and sendMute are the
 * overrides that build the requests. No function here waits for the engine's answer, so a result
 * of true means "sent", not "done".
 */
#include "pj/isolated/pj_call.h"

#include <array>

#include "logging/logger.h"
#include "pj/isolated/pjsua_helper.h"
#include "pj/messages/json_fields.h"

namespace pj {
namespace {
const logging::Logger kLog("pj_call");

void sendHoldRequest(std::int64_t callId) { send(Json{{"what", "holdCall"}, {"callId", callId}}); }
void sendResumeRequest(std::int64_t callId) { send(Json{{"what", "resumeCall"}, {"callId", callId}}); }
void sendMuteRequest(std::int64_t callId, bool muted) {
  send(Json{{"what", "muteCall"}, {"muted", muted}, {"callId", callId}});
}
void sendAnswerRequest(std::int64_t callId) { send(Json{{"what", "answer"}, {"callId", callId}, {"code", 200}}); }

// An absent or empty reason and absent headers are left out of the request rather than sent as
// null. The code goes out unchanged, 0 included.
void sendHangupRequest(std::int64_t callId, std::int64_t code, const std::optional<std::string>& reason,
                       const std::optional<Json>& headers) {
  kLog.fine("hangup callId=" + std::to_string(callId) + " code=" + std::to_string(code) +
            " reason=" + reason.value_or("null"));
  Json request = {{"what", "hangupCall"}, {"callId", callId}, {"code", code}};
  if (reason && !reason->empty()) request["reason"] = *reason;
  if (headers) request["headers"] = *headers;
  send(request);
}

void sendTransfer(std::int64_t callId, const NamedUri& target) {
  send(Json{{"what", "transferCall"}, {"callId", callId}, {"target", target.toString()}});
}

// Here "target" is the other call's number, not a URI text as in sendTransfer; "replaces" tells
// the two forms apart.
void sendTransferReplaces(std::int64_t callId, std::int64_t otherCallId) {
  send(Json{{"what", "transferCall"}, {"replaces", true}, {"callId", callId}, {"target", otherCallId}});
}

void sendMovedTemporarily(std::int64_t callId, const NamedUri& target) {
  kLog.info("moved temporarily to " + target.toString());
  // The redirect is a hangup: a 302 whose Contact header names the new target, so no
  // "transferCall" is sent.
  sendHangupRequest(callId, 302, "Moved Temporarily", Json{{"Contact", target.toString()}});
}

}  // namespace

bool PjCall::hangUp(std::int64_t code, const std::optional<std::string>& reason, const std::optional<Json>& headers) {
  sendHangupRequest(callId, code, reason, headers);
  return true;
}

bool PjCall::sendHold(bool held) {
  if (held) {
    sendHoldRequest(callId);
  } else {
    sendResumeRequest(callId);
  }
  return true;
}

void PjCall::sendMute(bool muted) { sendMuteRequest(callId, muted); }

void PjCall::setDlgState(PjInvState state) {
  // Stored before the announcement, so that a listener reading invState sees the new value.
  invState = state;
  announce(CallChange::dlgState);
}

void PjCall::accept() { sendAnswerRequest(callId); }

void PjCall::sendDtmf(const std::string& digits, DtmfMethod method) {
  std::array<DtmfMethod, 4> candidates{method, DtmfMethod::rtpPayload, DtmfMethod::inband, DtmfMethod::sipInfo};
  for (DtmfMethod candidate : candidates) {
    // With inband requested, the next candidate is rtpPayload and useSipInfo is false; with
    // sipInfo requested, the first candidate is taken and useSipInfo is true.
    if (candidate == DtmfMethod::inband) continue;
    bool useSipInfo = candidate == DtmfMethod::sipInfo;
    send(Json{{"what", "callOutbandDtmf"},
              {"callId", callId},
              {"useSipInfo", useSipInfo},
              {"digits", digits},
              {"duration", 160}});
    // Leaves after one request; going on would send the same digits again by another method.
    return;
  }
}

void PjCall::updatePartnerInfo(const SipMessage& message, bool remoteIsSender) {
  Call::updatePartnerInfo(message, remoteIsSender);
  // The first picture found stays: later messages neither replace it nor announce a photo again.
  if (image) return;
  image = checkForImageUri(message);
  if (image) announce(CallChange::photo);
}

std::pair<std::optional<CallOp>, bool> handleCallOp(CallRepository<PjCall>& repository, const Json& message) {
  const Json* callIdField = fieldOf(message, "callId");
  if (!callIdField) return {std::nullopt, false};
  auto opField = message.find("op");
  if (opField == message.end() || opField->is_null()) {
    kLog.warning("handleCallOp: callOp is null");
    return {std::nullopt, false};
  }
  if (!opField->is_string()) {
    kLog.warning("handleCallOp: callOp has wrong type");
    return {std::nullopt, false};
  }
  // Read before the call is looked up, so an unknown name throws even when the call is unknown
  // too.
  CallOp op = enumFromJson<CallOp>(*opField);
  std::int64_t callId = requireInt(message, "callId");
  auto call = repository.getCall(callId);
  if (!call) {
    kLog.warning("call not found " + std::to_string(callId));
    // The operation is returned although nothing was done, so the caller can tell which request
    // missed its call.
    return {op, false};
  }
  switch (op) {
    case CallOp::hold: call->hold(true); break;
    case CallOp::resume: call->hold(false); break;
    // A message without "muted" unmutes.
    case CallOp::mute: call->mute(optionalBool(message, "muted").value_or(false)); break;
    case CallOp::dtmf:
      call->sendDtmf(requireText(message, "digits"), requireEnum<DtmfMethod>(message, "configured"));
      break;
    case CallOp::transfer: {
      auto method = requireEnum<TransferMethod>(message, "method");
      // The method decides the kind of "target": an integer call id for transferReplaces, an
      // object holding a named URI for the others.
      if (method == TransferMethod::transferReplaces) {
        sendTransferReplaces(call->callId, requireInt(message, "target"));
      } else {
        NamedUri target = NamedUri::fromJson(requireObject(message, "target"));
        if (method == TransferMethod::transfer) {
          sendTransfer(call->callId, target);
        } else {
          sendMovedTemporarily(call->callId, target);
        }
      }
      break;
    }
    case CallOp::hangup: call->hangUp(requireInt(message, "code"), optionalText(message, "reason")); break;
    case CallOp::connectSound:
      // The request carries no call id; the call only had to exist. A missing "port" goes out as
      // null, and loopback is on unless the message turns it off.
      send(Json{{"what", "connectSound"},
                {"audioPort", message.contains("port") ? message["port"] : Json()},
                {"muted", optionalBool(message, "muted").value_or(false)},
                {"loopback", optionalBool(message, "loopback").value_or(true)}});
      break;
    case CallOp::answer: call->accept(); break;
    case CallOp::checkAudio: send(Json{{"what", "checkCallAudio"}, {"callId", *callIdField}}); break;
    case CallOp::callState:
    case CallOp::callTsxState:
    case CallOp::mediaState:
    case CallOp::rxReinvite:
    case CallOp::replaced: break;  // these travel the other way
  }
  // Also reached by the operations that travel the other way: they count as handled though nothing
  // was sent.
  return {op, true};
}

}  // namespace pj
