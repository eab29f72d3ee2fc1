// Transfers: "transferCall" (blind REFER, or REFER with Replaces to another
// call), the "onTransferStatus" progress and "replacedCall" when an incoming
// INVITE with Replaces takes a call over.
#include "engine.h"
#include "linphone_text.h"
#include "refer_progress.h"
#include "sent_refers.h"

namespace pjw {
namespace {

// liblinphone reads the sipfrag of each NOTIFY into the state of the call at
// the transfer target; these are the status lines that state stands for.
struct Progress {
  int code;
  std::string text;
  bool final;
};

std::optional<Progress> progressOf(LinphoneCallState state) {
  switch (state) {
    case LinphoneCallStateOutgoingInit:
    case LinphoneCallStateOutgoingProgress: return Progress{100, "Trying", false};
    case LinphoneCallStateOutgoingRinging: return Progress{180, "Ringing", false};
    case LinphoneCallStateOutgoingEarlyMedia: return Progress{183, "Session Progress", false};
    case LinphoneCallStateConnected:
    case LinphoneCallStateStreamsRunning: return Progress{200, "OK", true};
    case LinphoneCallStateError: return Progress{500, "Transfer failed", true};
    default: return std::nullopt;
  }
}

std::string dialogIdOf(LinphoneCall* call) {
  LinphoneCallLog* callLog = linphone_call_get_call_log(call);
  const char* id = callLog ? linphone_call_log_get_call_id(callLog) : nullptr;
  return id ? id : "";
}

}  // namespace

void Engine::doTransfer(const Json& r) {
  Call* c = findLiveCall(r, "transferCall");
  if (c == nullptr) return;
  // The NOTIFYs of this REFER may end the call (sent_refers.h).
  noteReferSent(dialogIdOf(c->call));
  int result = -1;
  if (r.value("replaces", false)) {
    // The call to replace is read for its dialog: one that is ending is
    // refused like the call transferred.
    if (Call* other = findLiveCall(callIdIn(r, "target"), "transferCall (the call to replace)")) {
      // REFER whose Refer-To names the other dialog with Replaces and both tags.
      result = linphone_call_transfer_to_another(c->call, other->call);
    }
  } else {
    const std::string target = r.value("target", std::string());
    LinphoneAddress* to = parsedAddress(target);
    if (to == nullptr) {
      log(2, "transferCall: target does not parse");
    } else {
      result = linphone_call_transfer_to(c->call, to);
    }
    if (to) linphone_address_unref(to);
  }
  if (result != 0) {
    emit({{"what", "onTransferStatus"}, {"callId", c->id}, {"statusCode", 500},
          {"statusText", "Transfer not started"}, {"final", true}});
  }
}

void Engine::onTransferState(LinphoneCore*, LinphoneCall* call, LinphoneCallState state) {
  Engine& self = instance();
  Call* c = self.findCall(call);
  auto progress = progressOf(state);
  if (c == nullptr || !progress) return;
  // Reported on a refer NOTIFY: its sipfrag's own code and reason.
  if (const auto& sipfrag = referProgressUnderWay()) {
    progress = Progress{sipfrag->first, sipfrag->second, sipfrag->first >= 200};
  }
  self.emit({{"what", "onTransferStatus"}, {"callId", c->id}, {"statusCode", progress->code},
             {"statusText", progress->text}, {"final", progress->final}});
}

void Engine::checkReplaced(Call& c) {
  const std::string dialog = dialogIdOf(c.call);
  if (dialog.empty()) return;
  if (c.dialogId.empty() || c.dialogId == dialog) {
    c.dialogId = dialog;
    return;
  }
  // liblinphone moved the call onto the dialog of an INVITE with Replaces:
  // to the worker that is a new call id taking the old one's place.
  const int oldId = c.id;
  Call moved = c;
  moved.id = nextCallId_++;
  moved.dialogId = dialog;
  calls_.erase(oldId);
  Call& now = calls_.emplace(moved.id, moved).first->second;
  static const char* const kText[] = {"NULL",       "CALLING",   "INCOMING",  "EARLY",
                                      "CONNECTING", "CONFIRMED", "DISCONNCTD"};
  const int inv = now.invState >= 0 && now.invState <= 6 ? now.invState : 5;
  emit({{"what", "replacedCall"}, {"callId", oldId}, {"newId", now.id}, {"state", inv},
        {"stateText", kText[inv]},
        {"remoteInfo", addressText(linphone_call_get_remote_address(now.call))}});
}

bool Engine::takeOverReplacedCall(Call& incoming) {
  // liblinphone 5.1 offers an INVITE with Replaces as a new incoming call
  // that names the call it replaces; it neither answers it nor ends the old
  // one. The worker knows only the old call, so the new one is answered here
  // and takes the old one's place under a new id.
  LinphoneCall* replaced = linphone_call_get_replaced_call(incoming.call);
  Call* old = replaced ? findCall(replaced) : nullptr;
  if (old == nullptr) return false;
  const int oldId = old->id;
  incoming.accId = old->accId;
  incoming.everConnected = true;
  LinphoneCallParams* params = linphone_core_create_call_params(core_, incoming.call);
  linphone_call_params_enable_video(params, FALSE);
  linphone_call_accept_with_params(incoming.call, params);
  linphone_call_params_unref(params);
  // The old dialog ends without events: to the worker it lives on as newId.
  LinphoneCall* oldCall = old->call;
  calls_.erase(oldId);
  linphone_call_terminate(oldCall);
  linphone_call_unref(oldCall);
  static const char* const kConfirmed = "CONFIRMED";
  incoming.invState = 5;
  emit({{"what", "replacedCall"}, {"callId", oldId}, {"newId", incoming.id}, {"state", 5},
        {"stateText", kConfirmed}, {"remoteInfo", addressText(linphone_call_get_remote_address(incoming.call))}});
  return true;
}

}  // namespace pjw
