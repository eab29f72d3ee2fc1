/*
 * Holds the UI's picture of a call and links it to the SIP worker, the call log, contacts and
 * notifications. Worker events enter through handleCallOp, which changes the call and announces
 * the change to listeners; user actions go out through sendCallOp, and hold and mute take effect
 * in the fields when the worker reports back. Writes to the call log run in order through the
 * queue in log_: start queues the job that adds the record and sets its key, and later stores use
 * that key. Jobs, timers and listeners may outlive the call, so they hold copies, weak pointers or
 * the log state.
 */
#include "pj/ui_call.h"

#include "calllog/call_log_records.h"
#include "ui/call_log/call_log_view_state.h"
#include "calllog/calllog_monitor.h"
#include "config/stored_adapters.h"
#include "config/uuid_gen.h"
#include "helper/app_state.h"
#include "helper/string_utils.h"
#include "helper/zelvat_helper.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "pj/messages/json_fields.h"
#include "pj/messages/port_message.h"
#include "pj/sip_helper.h"
#include "pj/types/sip_target_bounds.h"

namespace pj {

namespace {
const logging::Logger kLog("Call");

bool callLogEnabled() { return CalllogMonitor::instance().enabled(); }

std::optional<SipMessage> messageOf(const Json& map) {
  const Json* message = fieldOf(map, "message");
  if (!message || !message->is_object()) return std::nullopt;
  return SipMessage::from(*message);
}

std::string flag(bool value) { return value ? "true" : "false"; }

// The store jobs take their inputs by value: they outlive the call.
rt::Task<void> addRecord(std::shared_ptr<std::int64_t> key, CallData record) {
  // The outcome is left in the key for the jobs queued behind this one: the record's key on
  // success, or -2 when the box is not there or an exception is thrown. A negative key makes
  // storeRecord write nothing.
  try {
    auto opening = ZelvatHelper::instance().callLog();
    auto box = co_await opening;
    if (!box) {
      *key = -2;
      co_return;
    }
    kLog.fine("call_log loaded, adding call");
    auto adding = box->add(toStoredValue(record));
    *key = co_await adding;
    if (*key == -1) kLog.warning("call couldn't be saved  in log");
  } catch (const std::exception& e) {
    *key = -2;
    kLog.severe("adding the call to the call log failed", e.what());
  }
}

rt::Task<void> storeRecord(std::shared_ptr<std::int64_t> key, CallData record) {
  // Read when the job runs, not when it is queued, so the key set by the add job ahead of it is
  // seen.
  if (*key < 0) co_return;
  try {
    auto opening = ZelvatHelper::instance().callLog();
    auto box = co_await opening;
    if (!box) co_return;
    auto storing = box->put(zelvat::Key(*key), toStoredValue(record));
    co_await storing;
  } catch (const std::exception& e) {
    kLog.severe("storing the call record failed", e.what());
  }
}
}  // namespace

// ---------------------------------------------------------------- RemoteInfo

void RemoteInfo::setUser(NamedUri party, UiCall& call, CallData& record, bool trusted) {
  // Parties are compared as printed text, so a message that repeats the known party causes no
  // contact search and no announcement.
  if (party.toString() == user.toString()) return;
  std::optional<std::string> currentHost = user.uri ? user.uri->host : std::nullopt;
  // The host known so far is kept even when the message names another one. Here party is a copy,
  // so the caller's value stays as it was.
  if (party.uri && party.uri->host != currentHost) {
    kLog.fine("setUser - adapt host");
    party.uri->host = currentHost;
  }
  auto identity = callControl_->getIdentity().params();
  std::optional<std::string> partyUser = party.uri ? party.uri->user : std::nullopt;
  std::optional<std::string> currentUser = user.uri ? user.uri->user : std::nullopt;
  // compareUsers gives back the user text to go on with and whether both mean the same number.
  auto [yielded, equal] = compareUsers(partyUser, currentUser, &identity, dialLikeInput, trusted);
  // The same user again is the same party, also where it compares as no
  // number (a name): a new party here would keep the caller as the one the
  // call came through, and the call would read as redirected by itself.
  if (!equal && partyUser && partyUser == currentUser) {
    yielded = partyUser;
    equal = true;
  }
  // The number first recorded is compared as well; further down it decides whether an outgoing
  // record may take the new URI.
  std::optional<std::string> dialled;
  if (auto first = NamedUri::parse1(record.uri, true)) dialled = first->simplePuiNr();
  bool equalToRecord = compareUsers(yielded, dialled, &identity, dialLikeInput).second;

  bool isNew = false;
  if (equal) {
    kLog.fine("setUser - number is equal");
    if (party.uri) party.uri->user = yielded;
  } else {
    kLog.fine("setUser - number is not equal -> new remote");
    // Contact and picture belong to the party being replaced. The old party must be saved as
    // viaText before user is overwritten below.
    contact.reset();
    imageUri.reset();
    if (record.direction != Direction::outgoing) record.viaText = user.toString();
    isNew = true;
  }
  bool emptyName = user.displayName && user.displayName->empty();
  // For an unchanged party, an untrusted message does not replace what is shown, unless just one
  // line is known so far or the display name is empty.
  if (trusted || user.puiNameAndNr().size() == 1 || emptyName || isNew) user = party;
  // An outgoing record keeps the dialled URI when the call ends up with somebody else; it is
  // updated only if the new party matches the dialled number.
  if (record.direction != Direction::outgoing || equalToRecord) record.uri = party.toString();
  // The search uses user after the assignment above. A contact already found for the same party is
  // kept.
  if (isNew || !contact) {
    if (auto found = CallServices::instance().contacts->findContactByUri(user)) setContact(found, call);
  }
  call.announce(CallChange::remote);
}

void RemoteInfo::setContact(CallContactPtr newContact, UiCall& call) {
  if (newContact == contact) return;
  // The name is taken before the contact changes, so listeners for the remote party hear of it
  // only when the visible name differs afterwards.
  std::string before = getPuiName();
  contact = std::move(newContact);
  call.announce(CallChange::photo);
  if (getPuiName() != before) call.announce(CallChange::remote);
}

void RemoteInfo::setImageUri(const std::string& uri, UiCall& call) {
  if (imageUri == uri) return;
  kLog.fine("got image uri: " + uri);
  imageUri = uri;
  call.announce(CallChange::photo);
}

std::string RemoteInfo::getPuiName() const {
  if (contact) {
    if (auto name = contact->getTheName()) return *name;
  }
  return user.puiName();
}

std::vector<std::string> RemoteInfo::getPuiNameAndNr() const {
  auto lines = user.puiNameAndNr();
  if (!contact) return lines;
  auto name = contact->getTheName();
  if (!name || name->empty()) return lines;
  // Two lines are name and number, so the contact's name replaces the first. A single line is kept
  // below the contact's name: {"123"} becomes {"Anna", "123"}.
  if (lines.size() == 2) {
    lines[0] = *name;
  } else {
    lines.insert(lines.begin(), *name);
  }
  return lines;
}

// -------------------------------------------------------------------- UiCall

UiCall::UiCall(std::shared_ptr<CallControlLink> callControl, std::int64_t callId, CallData record, NamedUri user,
               PjInvState invState, bool hidden, std::optional<SipMessage> message, std::string stateText,
               std::string uuid)
    : Call(callId, std::move(record), callControl->getIdentity(), invState, hidden, std::move(message),
           std::move(stateText), std::move(uuid)),
      remoteInfo(std::move(user), callControl.get(), callControl->getTelephony().dialWithoutCheck.value_or(false)),
      appWasActive(AppState::instance().inFront()),
      callControl_(std::move(callControl)),
      log_(std::make_shared<LogState>()) {}

UiCall::~UiCall() {
  if (mediaCheckTimer_) mediaCheckTimer_->cancel();
}

std::shared_ptr<UiCall> UiCall::create(std::shared_ptr<CallControlLink> callControl, std::int64_t callId,
                                       CallData record, NamedUri user, PjInvState invState, bool hidden,
                                       std::optional<SipMessage> message, std::string stateText, std::string uuid) {
  auto call = makeCall<UiCall>(std::move(callControl), callId, std::move(record), std::move(user), invState, hidden,
                               std::move(message), std::move(stateText), std::move(uuid));
  // Runs after construction because weak_from_this is still empty inside a constructor, and start
  // may already announce a contact.
  call->start();
  return call;
}

// The record starts with "uri" while the remote party shown comes from "user", so the two can
// differ from the beginning. A missing "hidden" counts as false, a missing "stateText" as empty,
// and a missing "uuid" gets a new random one.
std::shared_ptr<UiCall> UiCall::fromAnnouncement(std::shared_ptr<CallControlLink> callControl, const Json& map) {
  auto uri = NamedUri::fromJson(requireObject(map, "uri"));
  auto user = NamedUri::fromJson(requireObject(map, "user"));
  CallData record(uri.toString(), requireEnum<Direction>(map, "direction"));
  auto uuid = optionalText(map, "uuid");
  return create(std::move(callControl), requireInt(map, "callId"), std::move(record), std::move(user),
                requireEnum<PjInvState>(map, "state"), optionalBool(map, "hidden").value_or(false), messageOf(map),
                optionalText(map, "stateText").value_or(""), uuid ? *uuid : newRandomUuid());
}

void UiCall::start() {
  if (callLogEnabled()) {
    // This pointer refers to the key but shares ownership of the whole log state, so the key stays
    // valid for the job after the call is gone.
    auto key = std::shared_ptr<std::int64_t>(log_, &log_->key);
    // The job gets the record as it is now; later changes reach the log through queueStore.
    CallData record = callData;
    (void)log_->queue.add([key, record] { return addRecord(key, record); });
  } else {
    kLog.fine("call_log disabled, no record created");
  }
  searchContact();
  if (callData.direction == Direction::outgoing) {
    group = CallServices::instance().groups->getOutgoingUri();
    if (group) callData.group = group->toString();
  }
}

void UiCall::searchContact() {
  if (!remoteInfo.user.uri) return;
  auto& contacts = *CallServices::instance().contacts;
  std::string text = remoteInfo.user.uri->toString();
  auto international = contacts.analyzeNumber(text);
  kLog.info("searching contact for " + text + (international ? " aka " + *international : ""));
  std::string simple = remoteInfo.user.simplePuiNr();
  CallContactPtr found;
  // The international form is tried first, then the simple number, then the whole URI; the first
  // hit ends the search. Without an international form the simple number takes its place.
  for (const auto& number : {international.value_or(simple), simple, text}) {
    found = contacts.getContactByNumber(number);
    if (found) break;
  }
  // A hit by number is accepted only if the contact also has the analysed number for this URI.
  if (found && found->hasAnalyzedNumber(text)) {
    kLog.info("found " + found->sourceType() + " contact " + (found->hasPhoto() ? "with" : "without") + " avatar");
    remoteInfo.setContact(found, *this);
  } else {
    kLog.info("no contact found");
  }
}

std::int64_t UiCall::callLogKey() const { return log_->key; }

// Queues an empty job behind the stores queued so far, so the returned task is done once those
// have run.
rt::Task<void> UiCall::whenRecordStored() {
  // Every job keeps the chain alive: the call may go before its stores ran.
  return log_->queue.add([keep = log_] { return rt::Task<void>::done(); });
}

std::string UiCall::toString() const {
  return "Call@" + std::to_string(callId) + "(" + enumName(state()) + ") to " + remoteInfo.user.toString();
}

// Adds the operation and the call's id, so callers pass just the extra fields. The id is read at
// sending time, which makes messages after onCallReplaced carry the new one.
void UiCall::sendCallOp(CallOp op, Json fields) {
  fields["op"] = enumName(op);
  fields["callId"] = callId;
  callControl_->sendToPj(encodeMessage(MessageFlow::toSipWorker, What::callOp, fields));
}

void UiCall::queueStore() {
  auto key = std::shared_ptr<std::int64_t>(log_, &log_->key);
  // Each store carries the record as it was when queued, so a later change cannot slip into an
  // earlier write.
  CallData record = callData;
  (void)log_->queue.add([key, record] { return storeRecord(key, record); });
}

// ------------------------------------------------------------ call events

void UiCall::handleCallOp(Repository& repository, CallOp op, const Json& map) {
  std::int64_t id = optionalInt(map, "callId").value_or(-1);
  auto call = repository.getCall(id);
  if (!call) {
    kLog.warning("call not found on " + std::to_string(id));
    return;
  }
  switch (op) {
    case CallOp::hold:
      // isHeld and isMuted follow the worker's report, not the user's request: sendHold and
      // sendMute leave them alone. Listeners for hold therefore run after the worker has reported
      // the change.
      call->isHeld = requireBool(map, "isHeld");
      kLog.fine("UiCall setHeldState " + flag(call->isHeld));
      call->announce(CallChange::hold, call->isHeld);
      break;
    case CallOp::mute:
      call->isMuted = requireBool(map, "isMuted");
      call->announce(CallChange::mute, call->isMuted);
      break;
    case CallOp::transfer:
      call->onTransferStatus(optionalInt(map, "statusCode").value_or(0), optionalText(map, "statusText").value_or(""));
      break;
    case CallOp::callState: {
      std::optional<SipStatus> status;
      if (const Json* last = fieldOf(map, "lastStatus")) status = SipStatus::fromJson(*last);
      call->onCallState(requireEnum<PjInvState>(map, "state"), optionalText(map, "stateText"), status);
      break;
    }
    case CallOp::callTsxState:
      call->onCallTsxState(requireInt(map, "type"), messageOf(map));
      break;
    case CallOp::mediaState: {
      std::vector<MediaInfo> media;
      // A missing or malformed list counts as empty. onCallMediaState then connects nothing but
      // still restarts the audio check for a call that is not hidden.
      if (const Json* list = fieldOf(map, "mediaList"); list && list->is_array()) {
        for (const auto& entry : *list) media.push_back(MediaInfo::fromJson(entry));
      }
      call->onCallMediaState(media);
      break;
    }
    case CallOp::rxReinvite:
      call->onCallRxReinvite(messageOf(map));
      break;
    case CallOp::replaced:
      if (auto newId = optionalInt(map, "newId")) {
        call->onCallReplaced(*newId, requireEnum<PjInvState>(map, "state"), optionalText(map, "stateText"));
      }
      break;
    // These operations are sent from here to the worker, so there is nothing to do when one
    // arrives. Naming them instead of using a default lets a compiler warning point out a new
    // CallOp that is not handled.
    case CallOp::resume:
    case CallOp::dtmf:
    case CallOp::hangup:
    case CallOp::connectSound:
    case CallOp::answer:
    case CallOp::checkAudio:
      break;
  }
}

void UiCall::onCallState(PjInvState newState, std::optional<std::string> text, std::optional<SipStatus> lastStatus) {
  // Without a text the state is not applied, but the pending operation is cleared, so accept can
  // send an answer again.
  if (!text) {
    kLog.info("ignore onCallState " + enumName(newState) + " null");
    pendingOp.reset();
    return;
  }
  (void)changeState(newState, std::move(*text), std::move(lastStatus));
}

// Callers drop the returned task. The fields are therefore changed and the store is queued before
// the first wait, while the announcements come after it.
rt::Task<void> UiCall::changeState(PjInvState newState, std::string text, std::optional<SipStatus> lastStatus) {
  auto self = shared_from_this();  // the call stays while the box is awaited
  CallState before = state();
  if (invState == newState && stateText == text) {
    pendingOp.reset();
    // An ended call whose hang-up failed: the engine tells the end again
    // with the failure once the answer to its BYE came.
    if (newState == PjInvState::disconnected && lastStatus && !(lastStatus == callData.lastStatus)) {
      callData.lastStatus = std::move(lastStatus);
      if (callLogEnabled()) queueStore();
      announce(CallChange::dlgState);
    }
    co_return;
  }
  kLog.fine(shortId() + ": state changed to " + enumName(newState) + " (" + text + ")");
  // Kept because both the missed-call check and the final duration depend on the state before this
  // change.
  PjInvState previous = invState;
  invState = newState;
  stateText = text;
  pendingOp.reset();

  bool missed = false;
  if (newState == PjInvState::confirmed) {
    callData.state = CallRecordState::established;
    // Set at the answer, so timeUpdate measures talking time without the ringing.
    callData.start = rt::nowMillis();
  } else if (newState == PjInvState::disconnected) {
    bool unanswered =
        previous == PjInvState::incoming || previous == PjInvState::early || previous == PjInvState::calling;
    // A state set earlier is left alone: a call that onCallTsxState marked as answered elsewhere
    // does not become missed. An unanswered outgoing call also gets the record state missed, but
    // the flag for the notification is raised for incoming calls alone.
    if (unanswered && callData.state == CallRecordState::unknown) {
      callData.state = CallRecordState::missed;
      missed = callData.direction == Direction::incoming;
    }
  }
  if (newState == PjInvState::disconnected) {
    isHeld = false;
    // A true value set earlier by hangUp or transferToReplaces stays; otherwise the record says
    // that the end did not come from this side.
    if (!callData.terminatedLocally) callData.terminatedLocally = false;
    if (mediaCheckTimer_) mediaCheckTimer_->cancel();
    mediaCheckTimer_.reset();
    auto asking = PipHandler::isPipActive();
    asking.onDone([] { (void)PipHandler::closePip(); });
  }
  // Must come before queueStore, which copies the record, or the final duration would not be in
  // the log.
  if (previous == PjInvState::confirmed && newState == PjInvState::disconnected) timeUpdate();
  callData.lastStatus = std::move(lastStatus);
  callData.hidden = hidden;

  if (callLogEnabled()) {
    // Queued now, so the stores keep the order of the changes; the events
    // follow once the box is there.
    queueStore();
    if (missed) queueMissedCallNotification();  // counts this call too
    auto opening = ZelvatHelper::instance().callLog();
    // A box that fails to open is logged and no more, so listeners still learn of the state
    // change.
    try {
      (void)co_await opening;
    } catch (const std::exception& e) {
      kLog.severe("call log not available", e.what());
    }
  } else if (missed) {
    queueMissedCallNotification();
  }
  announce(CallChange::dlgState);
  // Several engine states can map to one CallState, so this second announcement is made only if
  // the CallState differs from the one at the start.
  if (state() != before) announce(CallChange::state, before);
}

void UiCall::onCallReplaced(std::int64_t newId, PjInvState newState, std::optional<std::string> text) {
  std::int64_t oldId = callId;
  // The id changes first, so listeners and messages sent from here on refer to the new call; the
  // announcement carries the old id. Unlike in onCallState, a missing text counts as empty and the
  // state is still applied.
  callId = newId;
  announce(CallChange::idChanged, oldId);
  (void)changeState(newState, text.value_or(""), std::nullopt);
}

void UiCall::onCallMediaState(const std::vector<MediaInfo>& media) {
  // A hidden call gets neither sound nor the periodic audio check.
  if (hidden) return;
  for (const auto& entry : media) {
    // The first entry with a positive port is connected and ends the loop. The current mute flag
    // goes along, so a call muted before stays muted on the new connection.
    if (entry.audioPort <= 0) continue;
    sendCallOp(CallOp::connectSound, {{"port", entry.audioPort}, {"muted", isMuted}, {"loopback", false}});
    kLog.finer("call media state " + std::to_string(callId) + " connected");
    announce(CallChange::media, entry.audioPort);
    kLog.finer("call media state " + std::to_string(callId) + " changed");
    break;
  }
  // Media can change several times in a call; the old timer is cancelled so that one check runs at
  // a time.
  if (mediaCheckTimer_) mediaCheckTimer_->cancel();
  // The call owns the timer, so a strong pointer in the callback would keep both alive.
  std::weak_ptr<UiCall> weak = weak_from_this();
  mediaCheckTimer_ = rt::startPeriodicTimer(kAudioCheckEvery, [weak] {
    auto call = weak.lock();
    if (!call) return;
    if (call->invState == PjInvState::disconnected) {
      if (call->mediaCheckTimer_) call->mediaCheckTimer_->cancel();
      return;
    }
    call->sendCallOp(CallOp::checkAudio);
  });
}

bool UiCall::isCompletedElsewhere(const std::vector<std::string>* reasons) {
  kLog.info("check call answered elsewhere");
  if (!reasons) return false;
  for (const auto& reason : *reasons) {
    // The characters of CS_WS are removed so that spacing does not matter: "SIP ;cause=200" and
    // "SIP; cause=200" both become "SIP;cause=200". The cause has to follow the protocol name
    // directly to match.
    std::string compact = reason;
    std::erase_if(compact, [](char c) { return helper::StringUtils::CS_WS.find(c) != std::string_view::npos; });
    if (compact.find("SIP;cause=200") != std::string::npos || compact.find("Q.850;cause=26") != std::string::npos) {
      return true;
    }
  }
  return false;
}

void UiCall::onCallTsxState(std::int64_t type, const std::optional<SipMessage>& message) {
  if (!message || type != 3) return;
  if (message->method == "CANCEL" && isCompletedElsewhere(message->headers.get(hdr::reason))) {
    kLog.info("call answered elsewhere");
    // Has to be set before the call is reported as disconnected: changeState marks a call as
    // missed only while its record state is still unknown.
    callData.state = CallRecordState::answeredElsewhere;
  }
  getHistory(*message);
  // A message without a status is a request, and its sender is taken to be the remote party.
  updatePartnerInfo(*message, !message->status.has_value());
}

void UiCall::onCallRxReinvite(const std::optional<SipMessage>& message) {
  if (message) updatePartnerInfo(*message, true);
}

bool UiCall::onTransferStatus(std::int64_t code, const std::string& text) {
  std::string party = remoteInfo.getPuiName();
  std::string target = transferTarget ? transferTarget->puiName() : "";
  const ViewContext* context = callControl_->viewContext();
  // Without a mounted view there is nowhere to show a toast, but the status is still logged and
  // announced.
  if (callControl_->isMounted() && context) {
    auto& toasts = *CallServices::instance().toasts;
    // The division picks the whole 200 range: 202 / 100 is 2. Codes from 300 to 399, provisional
    // ones such as 100, and the 0 used for a missing code show no toast.
    if (code / 100 == 2) {
      toasts.makeToast(context, S::current().transferAtoBworked(party, target));
    } else if (code >= 400) {
      toasts.makeToast(context, S::current().transferAtoBfailed(party, target));
    }
  }
  kLog.fine("transfer callback " + party + " \u2192 " + target + " : " + std::to_string(code) + "/" + text);
  announce(CallChange::transferStatus, CallEvtTransferStatus{});
  return true;
}

void UiCall::updatePartnerInfo(const SipMessage& message, bool remoteIsSender) {
  Call::updatePartnerInfo(message, remoteIsSender);
  if (auto uri = checkForImageUri(message)) remoteInfo.setImageUri(*uri, *this);
}

void UiCall::setRemoteParty(const NamedUri& party, bool trusted) {
  remoteInfo.setUser(party, *this, callData, trusted);
}

// ---------------------------------------------------------------- actions

void UiCall::accept() {
  // A second tap while the answer is under way sends nothing, because pendingOp stays set until
  // the next state report clears it.
  if (state() == CallState::incoming && !pendingOp) {
    pendingOp = CallOp::answer;
    kLog.fine("sending answer to pj for uuid: " + uuid);
    sendCallOp(CallOp::answer, {{"uuid", uuid}});
    return;
  }
  kLog.fine("did not accept call, state was " + enumName(state()) + ", op pending " +
            (pendingOp ? enumName(*pendingOp) : std::string("null")));
}

void UiCall::hangUp(std::optional<std::string> reason) {
  // Set before the request goes out, so the disconnected report that follows finds it and the
  // record shows a local end.
  callData.terminatedLocally = true;
  Json fields = {{"code", 0}};
  fields["reason"] = reason ? Json(*reason) : Json(nullptr);
  sendCallOp(CallOp::hangup, fields);
  // Stores a duration now, in case no further report arrives. When a confirmed call is reported as
  // ended, changeState calculates it again.
  timeUpdate();
  if (callLogEnabled()) queueStore();  // the store job waits for the box
}

// Returns whether a request was sent. Holding needs a connected call and resuming a held one;
// heldSince changes at once, ahead of the worker's report.
bool UiCall::sendHold(bool held) {
  if (held) {
    if (state() != CallState::connected) return false;
    heldSince = rt::nowMillis();
    sendCallOp(CallOp::hold);
  } else {
    if (state() != CallState::held) return false;
    heldSince = 0;
    sendCallOp(CallOp::resume);
  }
  return true;
}

void UiCall::sendMute(bool muted) { sendCallOp(CallOp::mute, {{"muted", muted}}); }

void UiCall::sendDtmf(const std::string& digits) {
  kLog.fine("sending Dtmf " + digits);
  sendCallOp(CallOp::dtmf,
             {{"digits", digits}, {"configured", enumName(identity.dtmfMethod.value_or(DtmfMethod::rtpPayload))}});
}

void UiCall::onceThen(UiCall& call, CallChange kind, std::function<void()> action) {
  // The growing tag makes each registration's key different, so two waits started by the same call
  // do not share one.
  CallbackKey key{this, ++onceTag_};
  std::weak_ptr<UiCall> watched = call.weak_from_this();
  call.registerFor(key,
                   [watched, key, action](const Events&) {
                     // The listener removes itself at the first event, so the action is started
                     // once. It holds the call weakly because the call itself stores the listener.
                     if (auto c = watched.lock()) c->deregister(key);
                     // The action runs later from a timer, not in the middle of the announcement.
                     rt::startTimer(kDeferredTransfer, action);
                   },
                   {static_cast<int>(kind)});
}

void UiCall::transferTo(const NamedUri& target) {
  if (state() == CallState::disconnected) {
    kLog.warning(toString() + ": aborting transfer to " + target.toString());
    return;
  }
  // As a dialled target: the engine would spend seconds parsing a longer one.
  if (auto why = sipTargetBeyondBounds(target)) {
    kLog.warning(toString() + ": not transferring, the target is too long: " + *why);
    CallServices::instance().toasts->makeToast(callControl_->viewContext(), S::current().numberTooLongToCall(), 10);
    return;
  }
  kLog.fine("transfer to " + target.toString() + ": " + enumName(invState));
  TransferMethod method = TransferMethod::transfer;
  // A call that is not yet answered is redirected as moved temporarily instead of being
  // transferred.
  if (invState == PjInvState::incoming || invState == PjInvState::calling) {
    method = TransferMethod::movedTemporarily;
  } else if (state() == CallState::held) {
    std::weak_ptr<UiCall> weak = weak_from_this();
    // A held call is resumed first. The listener is registered before hold(false) so that the
    // change cannot be missed, and transferTo then starts over with all its checks against the
    // state at that time.
    onceThen(*this, CallChange::hold, [weak, target] {
      if (auto call = weak.lock()) call->transferTo(target);
    });
    hold(false);
    return;
  }
  // Remembered for onTransferStatus, which names the target in its toast.
  transferTarget = target;
  sendCallOp(CallOp::transfer, {{"method", enumName(method)}, {"target", target.toJson()}});
}

void UiCall::transferToReplaces(const std::shared_ptr<UiCall>& other) {
  UiCall& a = *this;
  UiCall& b = *other;
  kLog.fine("transfer (replaces) to " + b.toString() + " .. " + enumName(a.state()) + " vs " + enumName(b.state()));
  // Both calls are meant to end through this action, so both records show a local end, whichever
  // call is hung up here.
  a.callData.terminatedLocally = true;
  b.callData.terminatedLocally = true;
  std::weak_ptr<UiCall> weakA = a.weak_from_this();
  std::weak_ptr<UiCall> weakB = other;
  // `redirected` takes the remote party of `ended` once `watched` changes;
  // `ended` is hung up now.
  auto redirectAfter = [this](UiCall& watched, const std::weak_ptr<UiCall>& redirected, UiCall& ended) {
    // Copied now, because the ended call may no longer exist when the deferred transfer runs.
    NamedUri party = ended.remoteInfo.user;
    // Registered before the hang-up below, so the state change it causes is not missed.
    onceThen(watched, CallChange::state, [redirected, party] {
      if (auto call = redirected.lock()) call->transferTo(party);
    });
    ended.hangUp("transferred");
  };
  // The first matching case decides. If this call is incoming, the other is hung up and this one
  // is sent to its party, even when both are incoming. The next case is the mirror image.
  if (a.state() == CallState::incoming) {
    redirectAfter(b, weakA, b);
  } else if (b.state() == CallState::incoming) {
    redirectAfter(a, weakB, a);
  } else if (b.state() == CallState::calling) {
    redirectAfter(b, weakA, b);
  } else if (a.state() != CallState::calling) {
    transferTarget = b.remoteInfo.user;
    sendCallOp(CallOp::transfer, {{"method", enumName(TransferMethod::transferReplaces)}, {"target", b.callId}});
  } else {
    redirectAfter(a, weakB, a);
  }
}

void UiCall::activate() {
  if (state() == CallState::incoming) {
    accept();
  } else {
    hold(false);
  }
}

void UiCall::activateSpeaker(bool active) { callControl_->activateSpeaker(uuid, active); }

void UiCall::timeUpdate() {
  // An incoming call that was never answered has no talking time, so it gets 0. Otherwise the
  // duration is in milliseconds: a start of 10000 and a present time of 72000 give 62000.
  bool neverAnswered = callData.state == CallRecordState::unknown || callData.state == CallRecordState::missed;
  if (callData.direction == Direction::incoming && neverAnswered) {
    callData.duration = 0;
  } else {
    callData.duration = rt::nowMillis() - callData.start;
  }
}

// ------------------------------------------------------------ missed calls

rt::Task<int> UiCall::getMissedCallCount() {
  auto reading = readCallLogRecords();
  auto stored = co_await reading;
  // A call log that cannot be read counts as no missed calls.
  if (!stored) co_return 0;
  const std::vector<CallData>& records = *stored;
  int count = 0;
  for (const auto& record : CallLogViewState::filterFor(TabCategory::missed, records, true)) {
    if (record.state == CallRecordState::missed && record.isNew == true) ++count;
  }
  co_return count;
}

void UiCall::queueMissedCallNotification() {
  std::weak_ptr<UiCall> weak = weak_from_this();
  (void)log_->queue.add([weak, keep = log_]() -> rt::Task<void> {
    // If the call is gone when the job runs, no notification is shown. The job holds the log state
    // itself, so the queue remains until then.
    if (auto call = weak.lock()) return call->showMissedCallNotification();
    return rt::Task<void>::done();
  });
}

rt::Task<void> UiCall::showMissedCallNotification() {
  // This is whether the app was in front when the call object was created, not whether it is now.
  if (appWasActive) co_return;
  auto self = shared_from_this();
  int count = 0;
  // If counting fails, the notification still appears, with a count of 0.
  try {
    auto counting = getMissedCallCount();
    count = co_await counting;
  } catch (const std::exception& e) {
    kLog.severe("missed calls not counted", e.what());
  }
  kLog.info("missedCallCount: " + std::to_string(count));
  bool allowed = remoteInfo.user.presentationAllowed();
  // A caller who withholds the number is shown with the anonymous text, even if a contact was
  // found.
  std::string name = allowed ? remoteInfo.getPuiName() : S::current().anonymousCall();
  CallServices::instance().notifications->createMissedCallNotification(count, name, !allowed);
}

}  // namespace pj
