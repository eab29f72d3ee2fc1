// Calls: "newCall", "answer", "hangupCall", "holdCall", "resumeCall",
// "muteCall", "callOutbandDtmf" and the call events.
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "accepted_invites.h"
#include "call_dialogs.h"
#include "engine.h"
#include "linphone_text.h"
#include "provisional_answers.h"
#include "sip_message.h"

// belle-sip exports it without a declaration in its headers.
extern "C" const char* belle_sip_get_well_known_reason_phrase(int status_code);

namespace pjw {
namespace {

constexpr int kInvalidArgument = 70004;
// Calls at once (ringing, set up or held); a further "newCall" is refused.
constexpr int kMaxCalls = 32;
constexpr int kInvalidUri = 171039;
constexpr int kDefaultDtmfMs = 160;
// Pause between two digits so the far end sees them apart.
constexpr int kDtmfGapMs = 100;

// Invite states by index, as the worker reads them.
enum InvState { kNull = 0, kCalling, kIncoming, kEarly, kConnecting, kConfirmed, kDisconnected };
const char* const kInvStateText[] = {"NULL",       "CALLING",   "INCOMING",  "EARLY",
                                     "CONNECTING", "CONFIRMED", "DISCONNCTD"};
// Media status numbers of the "mediaList" entries; type 1 is audio.
enum MediaStatus { kMediaNone = 0, kMediaActive, kMediaLocalHold, kMediaRemoteHold };
constexpr int kMediaTypeAudio = 1;
// Transaction event caused by a received message.
constexpr int kTsxRxMessage = 3;
// An outgoing INVITE that got no answer beyond 100 Trying in this time has
// failed: the INVITE transaction's own limit (64 times T1, Timer B). The
// stack itself waits for ever once a 100 came.
constexpr auto kInviteTimeout = std::chrono::seconds(32);
// How long, and for how many calls, a BYE's failure is still told once
// liblinphone released its call (the BYE's transaction time, 64 * T1).
constexpr auto kByeTransactionTime = std::chrono::seconds(32);
constexpr std::size_t kHungUpCallsKept = 64;
constexpr int kRequestTimeout = 408;
// Calls still running when the engine is destroyed.
constexpr int kShutDownCode = 503;
constexpr const char* kShutDownReason = "SIP engine shut down";

// The reason phrase RFC 3261 gives a code (belle-sip's own table writes
// them in lower case), for answers the engine sends or stands in for.
std::string wellKnownPhrase(int code) {
  static const std::map<int, const char*> kPhrases = {
      {200, "OK"}, {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"},
      {480, "Temporarily Unavailable"}, {486, "Busy Here"}, {487, "Request Terminated"},
      {488, "Not Acceptable Here"}, {500, "Server Internal Error"}, {503, "Service Unavailable"},
      {600, "Busy Everywhere"}, {603, "Decline"}};
  if (auto it = kPhrases.find(code); it != kPhrases.end()) return it->second;
  const char* phrase = belle_sip_get_well_known_reason_phrase(code);
  return phrase && std::strcmp(phrase, "Unknown reason") != 0 ? phrase : "";
}

// `incoming`: the call was received. An outgoing call is confirmed once the
// 200 has come and the ACK is sent (liblinphone's Connected), as in SIP; the
// media that starts after it is reported by "onCallMediaState".
int invStateOf(LinphoneCallState state, bool incoming) {
  switch (state) {
    case LinphoneCallStateIdle:
    case LinphoneCallStateOutgoingInit:
    case LinphoneCallStateOutgoingProgress: return kCalling;
    case LinphoneCallStateIncomingReceived:
    case LinphoneCallStatePushIncomingReceived: return kIncoming;
    case LinphoneCallStateOutgoingRinging:
    case LinphoneCallStateOutgoingEarlyMedia:
    case LinphoneCallStateIncomingEarlyMedia:
    case LinphoneCallStateEarlyUpdating:
    case LinphoneCallStateEarlyUpdatedByRemote: return kEarly;
    case LinphoneCallStateConnected: return incoming ? kConnecting : kConfirmed;
    case LinphoneCallStateEnd:
    case LinphoneCallStateError:
    case LinphoneCallStateReleased: return kDisconnected;
    default: return kConfirmed;  // streams running, pausing, updating, ...
  }
}


std::string callIdOf(LinphoneCall* call) {
  const LinphoneCallLog* log = linphone_call_get_call_log(call);
  const char* id = log ? linphone_call_log_get_call_id(log) : nullptr;
  return id ? id : "";
}

bool validDtmf(char digit) {
  return (digit >= '0' && digit <= '9') || digit == '*' || digit == '#' ||
         (digit >= 'A' && digit <= 'D') || (digit >= 'a' && digit <= 'd');
}

}  // namespace

int Engine::callIdIn(const Json& r, const char* key) {
  return r.contains(key) && r[key].is_number_integer() ? r[key].get<int>() : -1;
}

Engine::Call* Engine::findCall(const Json& r) {
  auto it = calls_.find(callIdIn(r, "callId"));
  return it == calls_.end() ? nullptr : &it->second;
}

bool Engine::ending(const Call& c) {
  const LinphoneCallState state = linphone_call_get_state(c.call);
  return state == LinphoneCallStateEnd || state == LinphoneCallStateError || state == LinphoneCallStateReleased;
}

Engine::Call* Engine::findLiveCall(int id, const char* what) {
  auto it = calls_.find(id);
  if (it == calls_.end()) {
    log(2, std::string(what) + ": unknown call");
    return nullptr;
  }
  if (ending(it->second)) {
    log(3, std::string(what) + ": call " + std::to_string(id) + " is ending");
    return nullptr;
  }
  return &it->second;
}

Engine::Call* Engine::findLiveCall(const Json& r, const char* what) { return findLiveCall(callIdIn(r, "callId"), what); }

Engine::Call* Engine::findCall(LinphoneCall* call) {
  for (auto& [id, c] : calls_) {
    if (c.call == call) return &c;
  }
  return nullptr;
}

Json Engine::callMessage(LinphoneCall* call, const std::string& method, std::optional<int> code,
                         const std::optional<std::string>& reason) {
  // liblinphone keeps the headers of the far end's last message as the
  // remote parameters.
  const LinphoneCallParams* remote = linphone_call_get_remote_params(call);
  if (remote == nullptr && !code) return nullptr;
  HeaderLookup lookup;
  if (remote != nullptr) {
    lookup = [remote](const char* name) { return linphone_call_params_get_custom_header(remote, name); };
  }
  return buildSipMessage(method, code, reason, lookup, "");
}

Json Engine::stateMessage(const Call& c, int inv, int code, const std::string& reason) {
  const std::optional<std::string> phrase = reason.empty() ? std::nullopt : std::optional(reason);
  if (inv == kDisconnected) {
    if (c.endedLocally) return nullptr;  // our own request; its answer is not kept by the stack
    if (c.everConnected) return callMessage(c.call, "BYE");
    if (c.incoming) return callMessage(c.call, "CANCEL");
    return callMessage(c.call, "INVITE", code, phrase);  // the final answer that refused the call
  }
  if (!c.incoming && (inv == kEarly || inv == kConnecting)) return callMessage(c.call, "INVITE", code, phrase);
  if (c.incoming && inv == kConfirmed) return callMessage(c.call, "ACK");
  return nullptr;
}

Json Engine::sentInvite(LinphoneCall* call, const Json& extraHeaders) {
  const LinphoneCallParams* params = linphone_call_get_params(call);
  const LinphoneCallLog* log = linphone_call_get_call_log(call);
  const std::string from = addressText(log ? linphone_call_log_get_from_address(log) : nullptr);
  const std::string to = addressText(linphone_call_get_remote_address(call));
  const char* callId = log ? linphone_call_log_get_call_id(log) : nullptr;
  HeaderLookup lookup = [&](const char* name) -> const char* {
    if (strcasecmp(name, "From") == 0) return from.empty() ? nullptr : from.c_str();
    if (strcasecmp(name, "To") == 0) return to.empty() ? nullptr : to.c_str();
    if (strcasecmp(name, "Call-ID") == 0) return callId;
    return params ? linphone_call_params_get_custom_header(params, name) : nullptr;
  };
  Json message = buildSipMessage("INVITE", std::nullopt, std::nullopt, lookup, "");
  // Headers of the request that are not among the well-known names.
  if (extraHeaders.is_object()) {
    for (const auto& [name, values] : extraHeaders.items()) {
      bool known = false;
      for (const Json& h : message["headers"]) known = known || strcasecmp(h["name"].get<std::string>().c_str(), name.c_str()) == 0;
      if (!known) message["headers"].push_back({{"name", name}, {"printed", name + ": " + joinedHeaderValue(values)}});
    }
  }
  return message;
}

void Engine::doNewCall(const Json& r) {
  const std::string target = r.value("target", std::string());
  const bool hidden = r.value("hidden", false);
  const bool replaces = r.value("replaces", false);
  Account* account = findAccount(r);
  auto fail = [&](int status, const std::string& text) {
    emit({{"what", "callAdded"}, {"callId", -1}, {"accId", r.value("accId", -1)},
          {"target", target}, {"hidden", hidden}, {"status", status}, {"replaces", replaces},
          {"state", kDisconnected}, {"state_text", text}, {"message", nullptr}});
  };
  if (account == nullptr) {
    fail(kInvalidArgument, "no such account");
    return;
  }
  LinphoneAddress* to = parsedAddress(target);
  if (to == nullptr) {
    fail(kInvalidUri, "invalid target");
    return;
  }
  LinphoneCallParams* params = linphone_core_create_call_params(core_, nullptr);
  if (LinphoneProxyConfig* proxy = proxyOf(core_, account->account)) {
    linphone_call_params_set_proxy_config(params, proxy);
  }
  linphone_call_params_enable_video(params, FALSE);
  if (r.contains("headers") && r["headers"].is_object()) {
    for (const auto& [name, values] : r["headers"].items()) {
      const std::string joined = joinedHeaderValue(values);
      linphone_call_params_add_custom_header(params, name.c_str(), joined.c_str());
    }
  }
  // An anonymous local URI: liblinphone has no free From header, so the
  // call goes out with the user and identity privacy of RFC 3323.
  if (!r.value("localUri", std::string()).empty()) {
    linphone_call_params_set_privacy(params, LinphonePrivacyUser | LinphonePrivacyId);
  }

  const auto running = std::count_if(calls_.begin(), calls_.end(),
                                     [](const auto& entry) { return entry.second.invState != kDisconnected; });
  if (running >= kMaxCalls) {
    linphone_call_params_unref(params);
    linphone_address_unref(to);
    fail(kInvalidArgument, "too many calls: at most " + std::to_string(kMaxCalls) + " at once");
    return;
  }
  followDefaultDevices();
  // liblinphone pauses the call that holds the sound before it dials and
  // refuses to dial when that call cannot be paused: one still ringing,
  // incoming or outgoing ("sound are locked by another call"). The worker
  // holds its active calls itself before it dials; a call not yet set up
  // has no sound to give up.
  const bool ringing = std::any_of(calls_.begin(), calls_.end(), [](const auto& entry) {
    const Call& c = entry.second;
    return c.invState != kDisconnected && !c.everConnected;
  });
  const LinphoneMediaResourceMode mode = linphone_core_get_media_resource_mode(core_);
  if (ringing) linphone_core_set_media_resource_mode(core_, LinphoneSharedMediaResources);
  LinphoneCall* call = linphone_core_invite_address_with_params(core_, to, params);
  linphone_core_set_media_resource_mode(core_, mode);
  linphone_call_params_unref(params);
  linphone_address_unref(to);
  if (call == nullptr) {
    fail(kInvalidArgument, "call not created");
    return;
  }
  Call entry;
  entry.id = nextCallId_++;
  entry.accId = account->id;
  entry.call = linphone_call_ref(call);
  entry.invState = invStateOf(linphone_call_get_state(call), false);
  entry.invitedAt = std::chrono::steady_clock::now();
  Call& c = calls_.emplace(entry.id, entry).first->second;
  emit({{"what", "callAdded"}, {"callId", c.id}, {"accId", c.accId}, {"target", target},
        {"hidden", hidden}, {"status", 0}, {"replaces", replaces},
        {"remoteInfo", addressText(linphone_call_get_remote_address(call))},
        {"state", c.invState}, {"state_text", kInvStateText[c.invState]}, {"message", sentInvite(call, r.value("headers", Json::object()))}});
}

void Engine::doAnswer(const Json& r) {
  Call* c = findLiveCall(r, "answer");
  if (c == nullptr) return;
  const int code = r.value("code", 200);
  if (code == 180) {
    linphone_call_notify_ringing(c->call);
    // liblinphone keeps the call "incoming" after a 180; the dialog is early.
    if (c->invState == kIncoming) {
      c->invState = kEarly;
      emit({{"what", "onCallState"}, {"callId", c->id},
            {"lastStatus", {{"code", 180}, {"reason", "Ringing"}}}, {"state", kEarly},
            {"stateText", kInvStateText[kEarly]}, {"message", nullptr}});
    }
  } else if (code >= 200 && code < 300) {
    followDefaultDevices();
    LinphoneCallParams* params = linphone_core_create_call_params(core_, c->call);
    linphone_call_params_enable_video(params, FALSE);
    linphone_call_accept_with_params(c->call, params);
    linphone_call_params_unref(params);
  } else if (code >= 300) {
    LinphoneErrorInfo* info = linphone_error_info_new();
    linphone_error_info_set(info, "SIP", linphone_error_code_to_reason(code), code, nullptr, nullptr);
    c->endedLocally = true;
    c->endStatus = std::pair(code, wellKnownPhrase(code));
    linphone_call_decline_with_error_info(c->call, info);
    linphone_error_info_unref(info);
  }
}

void Engine::terminateCall(Call& c) {
  c.endedLocally = true;
  if (!ending(c)) linphone_call_terminate(c.call);
}

void Engine::endCall(Call& c, int code, const std::string& reason) {
  if (!c.endStatus || !c.endedLocally) c.endStatus = std::pair(code, reason);
  terminateCall(c);
}

void Engine::shutDownCalls() {
  for (auto& [id, c] : calls_) endCall(c, kShutDownCode, kShutDownReason);
}

void Engine::reportCallsLeft() {
  for (auto& [id, c] : calls_) {
    if (c.invState == kDisconnected) continue;
    c.invState = kDisconnected;
    emit({{"what", "onCallState"}, {"callId", id},
          {"lastStatus", {{"code", kShutDownCode}, {"reason", kShutDownReason}}},
          {"state", kDisconnected}, {"stateText", kInvStateText[kDisconnected]}, {"message", nullptr}});
  }
}

void Engine::expireUnansweredInvites() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, c] : calls_) {
    if (c.incoming || c.invState != kCalling || c.endStatus || now - c.invitedAt < kInviteTimeout) continue;
    log(2, "call " + std::to_string(id) + ": no answer to the INVITE beyond 100 Trying; the call fails");
    endCall(c, kRequestTimeout, wellKnownPhrase(kRequestTimeout));
  }
}

void Engine::tellHangUpNotConfirmed(int id, const std::pair<int, std::string>& failure) {
  log(2, "call " + std::to_string(id) + ": the hang-up was answered " + std::to_string(failure.first) +
             ": the far end may not have ended the call");
  emit({{"what", "onCallState"}, {"callId", id},
        {"lastStatus", {{"code", failure.first}, {"reason", failure.second.empty() ? Json(nullptr) : Json(failure.second)}}},
        {"state", kDisconnected}, {"stateText", kInvStateText[kDisconnected]}, {"message", nullptr}});
}

void Engine::tellLateByeFailures() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(hungUpCalls_, [this, now](const HungUpCall& hungUp) {
    if (const auto failure = takeByeFailure(hungUp.callId)) {
      tellHangUpNotConfirmed(hungUp.id, *failure);
      return true;
    }
    if (now - hungUp.releasedAt < kByeTransactionTime) return false;
    forgetCallDialogs(hungUp.callId);
    return true;
  });
}

void Engine::endCallsWithoutDialog() {
  for (const std::string& callId : takeCallsWithKeptDialogEnded()) {
    for (auto& [id, c] : calls_) {
      if (c.incoming || c.endedLocally || ending(c) || callIdOf(c.call) != callId) continue;
      // The far end had the BYE: no one is left on the call.
      log(2, "call " + std::to_string(id) + ": the phone sent a BYE on the call's dialog; the call ends");
      endCall(c, 200, wellKnownPhrase(200));
    }
  }
}

std::pair<int, std::string> Engine::endStatusOf(const Call& c) const {
  if (c.endStatus) return *c.endStatus;
  const LinphoneErrorInfo* info = linphone_call_get_error_info(c.call);
  const int code = info ? linphone_error_info_get_protocol_code(info) : 0;
  if (code > 0) {
    const char* phrase = linphone_error_info_get_phrase(info);
    return {code, phrase && *phrase ? phrase : wellKnownPhrase(code)};
  }
  // A call never answered that we cancelled, or whose caller cancelled: the
  // INVITE was answered 487.
  if (!c.everConnected && (c.endedLocally || c.incoming)) return {487, wellKnownPhrase(487)};
  // The stack ended it for a reason of its own (no network, no answer at all).
  const LinphoneReason reason = info ? linphone_error_info_get_reason(info) : LinphoneReasonNone;
  if (!c.endedLocally && reason != LinphoneReasonNone) {
    const int mapped = linphone_reason_to_error_code(reason);
    const std::string phrase = wellKnownPhrase(mapped);
    return {mapped, phrase.empty() ? linphone_reason_to_string(reason) : phrase};
  }
  return {200, "OK"};  // the BYE of either side
}

void Engine::doHangup(const Json& r) {
  Call* c = findCall(r);
  if (c == nullptr) {
    log(2, "hangupCall: unknown call");
    return;
  }
  const int code = r.value("code", 0);
  const std::string reason = r.value("reason", std::string());
  std::string contact;
  if (r.contains("headers") && r["headers"].is_object()) {
    for (const auto& [name, value] : r["headers"].items()) {
      if (strcasecmp(name.c_str(), "Contact") == 0 && value.is_string()) contact = value.get<std::string>();
    }
  }
  c->endedLocally = true;
  const bool unanswered = c->incoming && !c->everConnected;
  if (unanswered && code >= 300 && code < 400 && !contact.empty()) {
    LinphoneAddress* to = linphone_factory_create_address(linphone_factory_get(), contact.c_str());
    if (to != nullptr) {
      linphone_call_redirect_to(c->call, to);
      linphone_address_unref(to);
      return;
    }
  }
  if (code == 0 && reason.empty()) {
    // An unanswered call is declined (603).
    if (unanswered) c->endStatus = std::pair(603, wellKnownPhrase(603));
    terminateCall(*c);
    return;
  }
  LinphoneErrorInfo* info = linphone_error_info_new();
  const int sent = code == 0 ? (unanswered ? 603 : 200) : code;
  if (unanswered) c->endStatus = std::pair(sent, reason.empty() ? wellKnownPhrase(sent) : reason);
  linphone_error_info_set(info, "SIP", linphone_error_code_to_reason(sent), sent,
                          reason.empty() ? nullptr : reason.c_str(), nullptr);
  if (unanswered) {
    linphone_call_decline_with_error_info(c->call, info);
  } else {
    linphone_call_terminate_with_error_info(c->call, info);
  }
  linphone_error_info_unref(info);
}

void Engine::doHold(const Json& r, bool hold) {
  Call* c = findLiveCall(r, "hold/resume");
  if (c == nullptr) return;
  c->holdWanted = hold;
  if (hold && linphone_call_get_conference(c->call) != nullptr) {
    // liblinphone 5.1 refuses to pause a call in a conference (it stayed in
    // the mix, the user's microphone with it); it holds one only by taking
    // it out. "connectConference" joins it again once resumed.
    c->leavingConference = Call::Leaving::no;
    if (linphone_core_remove_from_conference(core_, c->call) != 0) {
      log(2, "holdCall: call " + std::to_string(c->id) + " could not leave the conference");
    }
    return;
  }
  if (hold) linphone_call_pause(c->call);
  else linphone_call_resume(c->call);
}

void Engine::doMute(const Json& r) {
  Call* c = findLiveCall(r, "muteCall");
  if (c == nullptr) return;
  linphone_call_set_microphone_muted(c->call, r.value("muted", false));
}

void Engine::doDtmf(const Json& r) {
  Call* c = findLiveCall(r, "callOutbandDtmf");
  if (c == nullptr) return;
  const bool sipInfo = r.value("useSipInfo", false);
  const int duration = std::clamp(r.value("duration", kDefaultDtmfMs), 40, 5000);
  for (char digit : r.value("digits", std::string())) {
    if (validDtmf(digit)) c->dtmf.push_back({digit, sipInfo, duration});
    else log(2, "callOutbandDtmf: skipped a character that is no DTMF digit");
  }
}

void Engine::resumeCallsOutOfConference() {
  for (auto& [id, c] : calls_) {
    if (c.leavingConference != Call::Leaving::pausing || linphone_call_get_state(c.call) != LinphoneCallStatePaused) {
      continue;
    }
    // Once: a resume the far end refuses leaves the call held, and reported so.
    c.leavingConference = Call::Leaving::resuming;
    if (linphone_call_resume(c.call) != 0) {
      c.leavingConference = Call::Leaving::no;
      log(2, "destroyConference: call " + std::to_string(id) + " could not be resumed");
      c.mediaStatus = kMediaLocalHold;
      emit({{"what", "onCallMediaState"}, {"callId", id}, {"mediaList", mediaList(c)}});
    }
  }
}

Json Engine::mediaList(const Call& c, bool silent) const {
  const int status = c.mediaStatus < 0 || (silent && c.mediaStatus == kMediaActive) ? kMediaNone : c.mediaStatus;
  Json entry = {{"type", kMediaTypeAudio}, {"status", status}};
  // Each call's audio has its own slot; slot 0 is the sound device.
  if (status == kMediaActive) entry["audioPort"] = c.id + 1;
  return Json::array({entry});
}

void Engine::pumpDtmf() {
  std::vector<int> ids;
  for (const auto& [id, c] : calls_) ids.push_back(id);
  for (int id : ids) {
    auto it = calls_.find(id);
    if (it != calls_.end()) checkReplaced(it->second);
  }
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, c] : calls_) {
    if (c.dtmf.empty() || now < c.nextDtmf) continue;
    if (linphone_call_get_state(c.call) != LinphoneCallStateStreamsRunning) {
      if (invStateOf(linphone_call_get_state(c.call), c.incoming) == kDisconnected) c.dtmf.clear();
      continue;
    }
    const Dtmf d = c.dtmf.front();
    c.dtmf.pop_front();
    // The method is a core setting; the engine thread sets it per digit.
    linphone_core_set_use_info_for_dtmf(core_, d.sipInfo);
    linphone_core_set_use_rfc2833_for_dtmf(core_, !d.sipInfo);
    linphone_call_send_dtmf(c.call, d.digit);
    c.nextDtmf = now + std::chrono::milliseconds(d.durationMs + kDtmfGapMs);
  }
}

void Engine::onCallState(LinphoneCore*, LinphoneCall* call, LinphoneCallState state, const char*) {
  instance().callStateChanged(call, state);
}

void Engine::callStateChanged(LinphoneCall* call, LinphoneCallState state) {
  Call* c = findCall(call);
  if (c == nullptr) {
    if (state != LinphoneCallStateIncomingReceived) return;  // outgoing: announced by newCall
    Call entry;
    entry.id = nextCallId_++;
    entry.call = linphone_call_ref(call);
    entry.incoming = true;
    entry.invState = kIncoming;
    LinphoneAccount* account = linphone_core_get_default_account(core_);
    Account* a = account ? findAccount(account) : nullptr;
    entry.accId = a ? a->id : -1;
    c = &calls_.emplace(entry.id, entry).first->second;
    if (takeOverReplacedCall(*c)) return;
    emit({{"what", "onIncomingCall"}, {"accId", c->accId}, {"callId", c->id},
          {"contact", addressText(linphone_call_get_remote_address(call))},
          {"message", callMessage(call, "INVITE")}, {"state", kIncoming},
          {"state_text", kInvStateText[kIncoming]}});
    return;
  }
  checkReplaced(*c);
  c = findCall(call);
  const int id = c->id;
  if (state == LinphoneCallStateConnected || state == LinphoneCallStateStreamsRunning) {
    c->everConnected = true;
  }
  if (state == LinphoneCallStateUpdatedByRemote || state == LinphoneCallStatePausedByRemote) {
    emit({{"what", "onCallRxReinvite"}, {"callId", id}, {"message", callMessage(call, "INVITE")}});
  }

  const int inv = invStateOf(state, c->incoming);
  if (inv == kDisconnected && c->incoming && !c->everConnected && !c->endedLocally &&
      c->invState != kDisconnected) {
    // The caller gave up (CANCEL); the Reason tells whether it was answered elsewhere.
    LinphoneCallLog* callLog = linphone_call_get_call_log(call);
    const LinphoneErrorInfo* info = linphone_call_get_error_info(call);
    std::string reasonHeader;
    if (callLog && linphone_call_log_get_status(callLog) == LinphoneCallAcceptedElsewhere) {
      reasonHeader = "SIP;cause=200;text=\"Call completed elsewhere\"";
    } else if (info && linphone_error_info_get_protocol_code(info) > 0) {
      const char* phrase = linphone_error_info_get_phrase(info);
      reasonHeader = "SIP;cause=" + std::to_string(linphone_error_info_get_protocol_code(info)) +
                     ";text=\"" + (phrase ? phrase : "") + "\"";
    }
    HeaderLookup lookup = [&reasonHeader](const char* name) -> const char* {
      return strcasecmp(name, "Reason") == 0 && !reasonHeader.empty() ? reasonHeader.c_str() : nullptr;
    };
    emit({{"what", "onCallTsxState"}, {"callId", id}, {"type", kTsxRxMessage},
          {"message", buildSipMessage("CANCEL", std::nullopt, std::nullopt, lookup, "")}});
  }
  if (inv != c->invState && state != LinphoneCallStateReleased) {
    c->invState = inv;
    int code = 0;
    std::string reason;
    const LinphoneErrorInfo* info = linphone_call_get_error_info(call);
    if (inv == kDisconnected) {
      std::tie(code, reason) = endStatusOf(*c);
    } else if (info && linphone_error_info_get_protocol_code(info) > 0) {
      code = linphone_error_info_get_protocol_code(info);
      const char* phrase = linphone_error_info_get_phrase(info);
      reason = phrase ? phrase : "";
    } else if (inv == kEarly) {
      // The provisional answer as it came (a 183 with early media is no 180).
      const auto sent = c->incoming ? std::nullopt : lastProvisionalAnswer(callIdOf(call));
      code = sent ? sent->first : 180;
      reason = sent ? sent->second : "Ringing";
    } else if (inv >= kConnecting) {
      code = 200;
      reason = "OK";
    }
    emit({{"what", "onCallState"}, {"callId", id},
          {"lastStatus", {{"code", code}, {"reason", reason.empty() ? Json(nullptr) : Json(reason)}}},
          {"state", inv}, {"stateText", kInvStateText[inv]}, {"message", stateMessage(*c, inv, code, reason)}});
  }

  // Out of the conference and paused: resumed after this turn (the ACK of
  // the pause goes out after this report), see resumeCallsOutOfConference;
  // paused again after that, or wanted on hold meanwhile, it is held.
  using Leaving = Call::Leaving;
  const bool stillLeaving =
      state == LinphoneCallStatePausing || state == LinphoneCallStateResuming ||
      (state == LinphoneCallStatePaused && !c->holdWanted && c->leavingConference == Leaving::pausing);
  if (!stillLeaving) c->leavingConference = Leaving::no;
  int media = -1;
  switch (state) {
    case LinphoneCallStateStreamsRunning: media = kMediaActive; break;
    case LinphoneCallStatePaused: media = kMediaLocalHold; break;
    case LinphoneCallStatePausedByRemote: media = kMediaRemoteHold; break;
    default: break;
  }
  if (media >= 0 && media != c->mediaStatus && c->leavingConference == Leaving::no) {
    c->mediaStatus = media;
    emit({{"what", "onCallMediaState"}, {"callId", id}, {"mediaList", mediaList(*c)}});
  }

  if (state == LinphoneCallStateReleased) {
    // The user's hang-up failed (its BYE's final answer was a failure): the
    // far end may still be in the call. Its end is told again, with that
    // failure; liblinphone reports the end as soon as the BYE leaves.
    if (c->endedLocally && c->everConnected) {
      if (const auto failure = takeByeFailure(callIdOf(call))) {
        tellHangUpNotConfirmed(id, *failure);
      } else {
        if (hungUpCalls_.size() == kHungUpCallsKept) hungUpCalls_.pop_front();
        hungUpCalls_.push_back({callIdOf(call), id, std::chrono::steady_clock::now()});
      }
    }
    // What the stack keeps of an ended call goes with it: its INVITE
    // transaction would wait 32 s (accepted_invites.h), and the call log,
    // which no one reads here, would stay in the history (and its store)
    // for as long as the core runs: with a store liblinphone does not trim
    // the history.
    endAcceptedInvites(callIdOf(call));
    forgetCallDialogs(callIdOf(call));
    if (LinphoneCallLog* record = linphone_call_get_call_log(call)) linphone_core_remove_call_log(core_, record);
    linphone_call_unref(c->call);
    calls_.erase(id);
  }
}

}  // namespace pjw
