/*
 * Connects call control with the SIP engine: messages arriving on a named port are dispatched to
 * the account, the endpoint or the call repository, and their events travel back through sendToCC.
 * init must bring up the engine and the configuration before it publishes the port name.
 * Registration is decided in onNewIdSettings, which configuration changes, finished provisioning,
 * enable changes and wake-ups all reach. A new call waits for an acknowledgement; if none comes it
 * is cached in newCallMsg_ and replayed on registration or resume. Unfinished tasks are held by
 * keep, and several continuations test a weak pointer to alive_ before touching the object.
 */
#include "pj/isolated/isolate_interface_impl.h"

#include "config/config.h"
#include "config/uuid_gen.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "pj/isolated/pjw.h"
#include "pj/messages/json_fields.h"
#include "pj/subscription/subscription.h"
#include "provisioning/check_sync_helper.h"
#include "runtime/async.h"

namespace pj {
namespace {
const logging::Logger kLog("pjsip_interface");
const logging::Logger kPjLog("pj");

// One pointer per thread: instance() finds an object only on the thread that constructed it and
// gives null elsewhere.
thread_local IsolateInterfaceImpl* tInstance = nullptr;

// Compact, single-line text. The replace handler substitutes bytes that are not valid UTF-8, where
// the default handler would throw on them.
std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Both parts must be present. This test decides whether a wake-up can go ahead and whose identity
// is used.
bool setUp(const Identity& identity) { return !identity.username.empty() && !identity.domain.empty(); }

// Call control's header map: text keys, each value a list of texts.
Json convertHeaders(const Json* headers) {
  // Whatever comes in, the result is an object of text lists. For example {"A": "1", "B": ["x",
  // 2], "C": null} becomes {"A": ["1"], "B": ["x", "2"], "C": []}: other types are serialised, and
  // a null value keeps its name with an empty list.
  Json out = Json::object();
  if (!headers || !headers->is_object()) return out;
  for (const auto& [name, value] : headers->items()) {
    Json list = Json::array();
    if (value.is_array()) {
      for (const auto& item : value) list.push_back(item.is_string() ? item.get<std::string>() : dumped(item));
    } else if (value.is_string()) {
      list.push_back(value.get<std::string>());
    } else if (!value.is_null()) {
      list.push_back(dumped(value));
    }
    out[name] = list;
  }
  return out;
}

// The registration status that tells of an engine that did not start.
constexpr int kEngineUnavailable = 500;

// An absent code or text is sent as null, so the receiver finds both keys each time.
Json statusJson(const SipStatus& status) {
  return Json{{"code", status.code ? Json(*status.code) : Json()}, {"text", status.text ? Json(*status.text) : Json()}};
}

}  // namespace

IsolateInterfaceImpl::IsolateInterfaceImpl(std::unique_ptr<WorkerServices> services)
    : services_(std::move(services)),
      intake_(MessageFlow::toSipWorker, "pjsip_interface",
              [this](What what, const std::optional<PortMessage>& message) { withWhat(what, message); }) {
  // Incoming messages go through intake_, which was built in the initializer list and calls
  // withWhat for what it lets through.
  port_ = std::make_unique<rt::ReceivePort>([this](Json message) { onMessage(message); });
  // The account must exist before the endpoint, which is given a reference to it.
  account_ = std::make_unique<Account>(*this);
  endpoint_ = std::make_unique<Endpoint>(*account_, [this](const Json& message) { sendToCC(message); });
  tInstance = this;
  account_->registerCallback({this}, [this](const std::vector<AccountEvent>& events) { onAccountEvent(events); });
  repository_.registerCallback({this}, [this](const std::vector<RepoEvent<PjCall>>& events) { onRepoChange(events); });
}

IsolateInterfaceImpl::~IsolateInterfaceImpl() {
  *alive_ = false;
  // Cleared only while it still points here, because a later object on the same thread may have
  // replaced it.
  if (tInstance == this) tInstance = nullptr;
  repository_.deregister({this});
  account_->deregisterAll();
}

IsolateInterfaceImpl* IsolateInterfaceImpl::instance() { return tInstance; }

// Gives an unfinished task an owner while it runs. Finished ones are swept out on the next call,
// so the list does not grow with each message, and a task that is already done is not stored at
// all.
void IsolateInterfaceImpl::keep(rt::Task<void> task) {
  std::erase_if(runningVoid_, [](const auto& t) { return t.isDone(); });
  if (!task.isDone()) runningVoid_.push_back(std::move(task));
}

void IsolateInterfaceImpl::keep(rt::Task<bool> task) {
  std::erase_if(runningBool_, [](const auto& t) { return t.isDone(); });
  if (!task.isDone()) runningBool_.push_back(std::move(task));
}

// ---- start -----------------------------------------------------------------------

rt::Task<void> IsolateInterfaceImpl::init(const S& texts) {
  // An engine that fails to start ends init here with the exception, so the port name is never
  // registered in that case.
  auto starting = startEndpoint();
  co_await starting;
  services_->setupContacts([this](NetworkChangeCallback callback) { contactsCallback_ = std::move(callback); });
  std::vector<CfgCat> sections = {CfgCat::identity, CfgCat::telephony};
  auto listening = startCfgListening(sections);
  co_await listening;
  // The current values are fed through the same path as later changes. The telephony call returns
  // at once, since onNewConfig acts on the identity alone.
  onNewConfig(CfgCat::identity, ConfigValue(getIdentity()));
  onNewConfig(CfgCat::telephony, ConfigValue(getTelephony()));
  services_->setNotificationTexts(texts);
  // Comes last, so the port can be found by name only after engine, configuration and texts are in
  // place.
  auto registering = registerPortName();
  co_await registering;
  kLog.fine("isolate interface init done");
}

// Used by init and again by onNewIdSettings after the engine was destroyed. The sound section is
// read on each start, so a restarted engine gets the settings of that moment. A failed read does
// not stop the start.
rt::Task<void> IsolateInterfaceImpl::startEndpoint() {
  Sound sound;
  try {
    auto reading = retrieveSound();
    sound = co_await reading;
  } catch (const std::exception&) {
    // No section yet: the defaults.
  }
  try {
    auto started = endpoint_->init(sound.jitterBufferInitForEngine(),
                                   sound.jitterBufferDiscard.value_or(JitterBufferDiscardAlgorithm::static_));
    co_await started;
  } catch (const WrapperLoadError&) {
    // Without its engine the account can never register: call control
    // shows that as the registration's failure, with a reason for the user.
    // The error goes on to the worker's guard, which logs it.
    sendToCC(encodeMessage(MessageFlow::toCallControl, What::registrationChanged,
                           {{"status", statusJson(SipStatus(kEngineUnavailable, S::current().sipEngineNotStarted()))},
                            {"mode", enumName(Mode::failure)},
                            {"isAtBastrion", false}}));
    throw;
  }
}

// Loops without a limit until the name is registered. After a refusal the existing mapping is
// removed and kPortRetry passes before the next try, so init stays suspended here for as long as
// registration is refused.
rt::Task<void> IsolateInterfaceImpl::registerPortName() {
  while (true) {
    bool registered = rt::registerPortWithName(port_->sendPort(), "pjsipPort");
    kLog.fine(std::string("registered port name ") + (registered ? "true" : "false"));
    if (registered) co_return;
    bool removed = rt::removePortNameMapping("pjsipPort");
    kLog.fine(std::string("removed port name ") + (removed ? "true" : "false"));
    auto pause = rt::delay(kPortRetry);
    co_await pause;
  }
}

// ---- configuration -----------------------------------------------------------------

Identity IsolateInterfaceImpl::currentIdentity() const {
  // The configured identity wins when it has both user name and domain. The account's own is used
  // only if the configured one is incomplete and the account's is complete. With neither complete
  // the configured one is returned as it is, so callers must not take the result as usable.
  Identity identity = const_cast<IsolateInterfaceImpl*>(this)->getIdentity();
  // A wake-up may bring the identity before the configuration has one.
  if (!setUp(identity) && account_->identity() && setUp(*account_->identity())) return *account_->identity();
  return identity;
}

Telephony IsolateInterfaceImpl::currentTelephony() const {
  return const_cast<IsolateInterfaceImpl*>(this)->getTelephony();
}

// The delivered value is ignored: onNewIdSettings fetches the identity itself. A wake-up that had
// to wait for an identity gets another chance right afterwards.
void IsolateInterfaceImpl::onNewConfig(CfgCat cat, const ConfigValue&) {
  if (cat != CfgCat::identity) return;
  keep(onNewIdSettings());
  retryStoredWakeup();
}

// The result tells the caller whether a registration was begun. checkForBootCompleted and the
// wake-up code act on false, because then no registration event may follow for them to wait on.
rt::Task<bool> IsolateInterfaceImpl::onNewIdSettings() {
  kLog.warning(std::string("new Settings for id -> ") + (alive ? "true" : "false"));
  // Nothing registers until setAlive has run, after provisioning or after a wake-up that brought a
  // token.
  if (!alive) co_return false;
  if (endpointDestroyed_) {
    // The identity as stored, read from the box: the cached copy may not
    // have seen the store's latest change yet (an enable can overtake it),
    // and the account's old identity must not come back.
    auto reading = Config::getSectionOrDefault(CfgCat::identity);
    const std::optional<ConfigValue> stored = co_await reading;
    // The pointer form of any_cast yields null for a value of another type instead of throwing, so
    // that case ends in the check below.
    const Identity* identity = stored ? std::any_cast<Identity>(&*stored) : nullptr;
    if (!identity || identity->username.empty() || identity->domain.empty()) co_return false;
    // Another delivery may have started the engine while this one read.
    if (!endpointDestroyed_ || !alive) co_return false;
    // Cleared before the next suspension, so that a second delivery arriving while the engine
    // starts does not start it again.
    endpointDestroyed_ = false;
    kLog.info("starting the SIP engine again for a new identity");
    const Identity fresh = *identity;
    auto starting = startEndpoint();
    co_await starting;
    auto deciding = account_->onNewIdSettings(enabled, fresh);
    co_return co_await deciding;
  }
  auto deciding = account_->onNewIdSettings(enabled, currentIdentity());
  co_return co_await deciding;
}

// The message is taken by value because the coroutine can outlive the caller's copy. The helper
// learns the account's domain, or nothing when there is no identity yet, and its answer decides
// whether to register again.
rt::Task<void> IsolateInterfaceImpl::handleCheckSync(SipMessage message) {
  std::optional<std::string> domain;
  if (account_->identity()) domain = account_->identity()->domain;
  auto helper = std::make_shared<provisioning::CheckSyncHelper>(domain);
  auto handling = helper->handleCheckSync(message.body);
  bool reregister = co_await handling;
  if (reregister) account_->reRegister();
}

// ---- sending ---------------------------------------------------------------------------

void IsolateInterfaceImpl::sendToCC(const Json& message) {
  try {
    // Looked up for every send, so a port registered again under the name is picked up. Without a
    // port, or on an exception, the message is logged as failed and dropped; callers are not told.
    auto port = rt::lookupPortByName("callControlPort");
    if (!port) {
      kLog.warning("sendToCC failed, port was null");
      return;
    }
    // The port gets one JSON string holding the serialised message, not the object itself.
    port->send(Json(dumped(message)));
  } catch (const std::exception& e) {
    kLog.severe(std::string("sendToCC failed: ") + e.what());
  }
}

// Shows only that a port is registered under the name, not that anyone answers on it.
bool IsolateInterfaceImpl::canSendToCallControl() const { return rt::lookupPortByName("callControlPort").has_value(); }

// ---- the port -----------------------------------------------------------------------------

void IsolateInterfaceImpl::onMessage(const Json& message) { intake_.receive(message); }

// A missing message is treated as an empty object, so optional fields fall back to their defaults.
// Fields read with at() are mandatory: a missing key throws.
void IsolateInterfaceImpl::withWhat(What what, const std::optional<PortMessage>& message) {
  static const Json kEmpty = Json::object();
  const Json& m = message ? message->map : kEmpty;
  switch (what) {
    case What::provisoningDone:
      provisioningDone_ = true;
      enabled = optionalBool(m, "enabled").value_or(false);
      kLog.fine(std::string("provisioningDone enabled: ") + (enabled ? "true" : "false"));
      checkForBootCompleted();
      return;
    case What::deregister:
      account_->deregisterAll();
      // The wake-up listener goes with the other callbacks and is not restored, so its flag is
      // cleared too.
      wakeupListening_ = false;
      // deregisterAll took away this object's own listener as well. Without registering it again,
      // later registration events would no longer reach call control.
      account_->registerCallback({this}, [this](const std::vector<AccountEvent>& events) { onAccountEvent(events); });
      return;
    case What::reregister: account_->reRegister(); return;
    case What::newCall:
      account_->call(NamedUri::fromJson(m.at("target")), optionalBool(m, "hidden").value_or(false),
                     convertHeaders(fieldOf(m, "headers")));
      return;
    case What::callOp: onCallOp(m); return;
    case What::fetch: endpoint_->fetchMessages(); return;
    case What::subscribe:
    case What::unsubscribe: {
      auto subscription = Subscription::fromJson(m.at("subscription"));
      if (!subscription) return;
      if (what == What::subscribe) {
        account_->subscriptions().addSubscription(subscription);
      } else {
        account_->subscriptions().removeSubscription(subscription);
      }
      return;
    }
    case What::resubscribe: account_->subscriptions().resubscribeSubscription(requireText(m, "identifier")); return;
    case What::wakeupNotify: onWakeupNotify(m); return;
    case What::conference:
      // The fields below are mandatory, so a conference message without content is ignored here
      // instead of reaching them.
      if (!message) return;
      endpoint_->handleConference(requireEnum<ConferenceOp>(m, "op"), requireInt(m, "firstCall"),
                                  requireInt(m, "secondCall"));
      return;
    case What::queryAudioDevices: endpoint_->queryAudioDevices(); return;
    case What::setSound: endpoint_->setSoundDevice(m); return;
    case What::disableSound: endpoint_->disableSoundDevice(); return;
    case What::enabledChanged:
      enabled = optionalBool(m, "enabled").value_or(false);
      kLog.fine(std::string("enabled changed new value: ") + (enabled ? "true" : "false"));
      // A stored wake-up that has a resume code takes the place of the plain settings decision.
      // One with an empty code does not count, and the settings path runs.
      if (enabled && wakeupRequest_ && !wakeupRequest_->first.empty()) {
        handleWakeupNotify(wakeupRequest_->first, wakeupRequest_->second);
      } else {
        keep(onNewIdSettings());
      }
      return;
    case What::messageTyping: {
      auto uri = NamedUri::fromJson(m.at("uri")).uri;
      // Typing is sent only for a target with a usable uri; an absent flag counts as not typing.
      if (uri) account_->sendTypingIndication(uri->toString(), optionalBool(m, "typing").value_or(false));
      return;
    }
    case What::sendMessage: {
      const Json* data = fieldOf(m, "data");
      if (auto messageData = data ? MessageData::fromJson(*data) : std::nullopt) account_->sendMessage(*messageData);
      return;
    }
    case What::exitRequested: onExitRequested(m); return;
    case What::appState: onAppState(m); return;
    case What::networkChanged:
      // noticed is passed on as an optional, so the account can tell "not stated" from false,
      // while a missing disconnected means connected.
      onNetworkChanged(optionalBool(m, "disconnected").value_or(false), optionalBool(m, "noticed"));
      return;
    case What::playTone: endpoint_->playTone(m); return;
    case What::stopTone: endpoint_->stopTone(m); return;
    case What::log: keep(LogCentral::instance().onCommand(m)); return;
    case What::logPjToFile:
      if (optionalBool(m, "on").value_or(false)) {
        endpoint_->logPjToFile(LogCentral::pathOf(IsolateId::pj));
      }
      return;
    case What::ack: onAck(m); return;
    case What::activateSpeaker:
      (void)optionalText(m, "uuid");
      (void)optionalBool(m, "active");
      return;
    // Named one by one without a default, so a compiler's switch warning can point to a new What
    // value that has no case here.
    case What::registrationChanged:
    case What::accountCreated:
    case What::message:
    case What::notify:
    case What::subscriptionState:
    case What::listAudioDevices:
    case What::checkSync:
    case What::ringingNotification:
    case What::callFailed:
    case What::missedCall: return;  // these travel only to call control
  }
}

// ---- boot and registration ----------------------------------------------------------------

void IsolateInterfaceImpl::checkForBootCompleted() {
  kLog.fine("checkForBootCompleted");
  // Runs on provisioning's message; the flag set just before it opens this gate, and setAlive must
  // come before the decision below, which returns false while alive is unset.
  if (!provisioningDone_) return;
  setAlive();
  kLog.fine("token changed");
  // The lambda can run after this object is gone. It tests whether the shared flag still exists,
  // not the value inside it.
  std::weak_ptr<bool> weak = alive_;
  auto deciding = onNewIdSettings();
  deciding.onDone([this, weak, deciding] {
    if (!weak.lock()) return;
    bool started = false;
    try {
      // result() rethrows what the decision threw. That counts as not started, so the present mode
      // is still reported.
      started = deciding.result();
    } catch (const std::exception& e) {
      kLog.warning("registration decision failed", e.what());
    }
    // A started registration reports itself through account events. Otherwise call control is told
    // the present mode here.
    if (!started) sendRegChange(account_->mode());
  });
  keep(deciding);
  retryStoredWakeup();
}

void IsolateInterfaceImpl::sendRegChange(Mode mode) {
  SipStatus status = account_->getLastRegStatus();
  auto withFailure = account_->failureAnswerStatus();
  // A 200 left from an earlier registration must not hide a failure.
  if (mode == Mode::failure && status.code == 200 && withFailure && withFailure->code == 200) {
    kLog.info("forcing mode to registered");
    mode = Mode::registered;
  }
  kLog.fine("send reg state: " + enumName(mode) + ", \"" + status.toString() +
            "\" _lastAppState: " + appLifecycleStateName(lastAppState));
  sendToCC(encodeMessage(MessageFlow::toCallControl, What::registrationChanged,
                         {{"status", statusJson(status)},
                          {"mode", enumName(mode)},
                          {"isAtBastrion", account_->isAtBastrion()},
                          {"pbxVersion", account_->pbxVersion().toJson()}}));
  // Tests the corrected mode, so a failure turned into registered above also releases the cached
  // call.
  if (mode == Mode::registered && newCallMsg_) keep(sendPendingNewCall("register"));
}

void IsolateInterfaceImpl::onAccountEvent(const std::vector<AccountEvent>& events) {
  for (const auto& event : events) {
    // Null when the event carries something other than a mode. A register_ event without one is
    // logged but not sent on.
    const Mode* mode = std::get_if<Mode>(&event.value);
    kLog.fine("_onAccountEvent: event=" + enumName(event.change) + " " + (mode ? enumName(*mode) : "null"));
    switch (event.change) {
      case AccountChange::register_:
        if (mode) sendRegChange(*mode);
        break;
      case AccountChange::created: sendToCC(encodeMessage(MessageFlow::toCallControl, What::accountCreated)); break;
      case AccountChange::destroyed:
        // destroyEndpoint_ was set by onExitRequested before the shutdown began. If only the
        // account was to go, the engine keeps running; the "completed" answer goes out either way.
        if (destroyEndpoint_) {
          kPjLog.warning("destroying pjsua");
          endpoint_->destroy();
          // Makes the next onNewIdSettings read the stored identity and start the engine again
          // before it registers.
          endpointDestroyed_ = true;
          account_->forgetAfterExit();
        }
        sendToCC(encodeMessage(MessageFlow::toCallControl, What::exitRequested, {{"status", "completed"}}));
        break;
      case AccountChange::failure: sendRegChange(Mode::failure); break;
      case AccountChange::noNetwork: sendRegChange(Mode::noNetwork); break;
    }
  }
}

// ---- new calls -------------------------------------------------------------------------------

void IsolateInterfaceImpl::sendNewCall(const NewCall& call) {
  // Records the call locally, tells call control, then waits for the ack without blocking. A call
  // without a uuid gets a random one, so both sides have a common key for it.
  CallData data(call.uri.toString(), call.direction);
  std::string uuid = call.uuid.value_or(newRandomUuid());
  auto pjCall = makeCall<PjCall>(call.callId, data, currentIdentity(), call.state, call.hidden.value_or(false),
                                 call.message, call.stateText.value_or(""), uuid);
  repository_.add(pjCall);
  // sendCallState searches this map by call id and removes the entry when the call disconnects.
  uuidToCall_[uuid] = call.callId;
  // Subscriptions wait while a call runs.
  knownCalls_.insert(call.callId);
  Json fields = {{"callId", call.callId},
                 {"accId", call.accId},
                 {"uri", call.uri.toJson()},
                 {"state", enumName(call.state)},
                 {"direction", enumName(call.direction)},
                 {"user", call.user.toJson()}};
  if (call.hidden) fields["hidden"] = *call.hidden;
  if (call.replaces) fields["replaces"] = *call.replaces;
  if (call.contact) fields["contact"] = *call.contact;
  if (call.stateText) fields["stateText"] = *call.stateText;
  fields["uuid"] = uuid;
  if (call.message) fields["message"] = call.message->toJson();
  Json action;
  // An action noted earlier for this uuid travels with the new call and is erased, so it is handed
  // over once. Without one the field is present but null.
  if (auto it = uuidToAction_.find(uuid); it != uuidToAction_.end()) {
    action = enumName(it->second);
    uuidToAction_.erase(it);
  }
  fields["action"] = action;
  Json message = encodeMessage(MessageFlow::toCallControl, What::newCall, fields);
  kLog.fine("sending call data");
  // Created before the message goes out, so that the ack finds a completer waiting in onAck.
  pendingAcks_[What::newCall] = rt::Completer<std::optional<Json>>();
  auto acked = pendingAcks_[What::newCall].task();
  sendToCC(message);
  std::weak_ptr<bool> weak = alive_;
  // Hidden calls and outgoing ones get no ringing notice.
  bool ringing = !call.hidden.value_or(false) && call.state == PjInvState::incoming;
  auto waiting = rt::withTimeout(acked, kAckWait);
  // Runs after an ack or after kAckWait. Only an error caches the message for replay, but the
  // ringing notice goes out in both cases. The cache holds one message, so a later failure
  // replaces an earlier one.
  waiting.onDone([this, weak, waiting, message, ringing, call, uuid] {
    if (!weak.lock()) return;
    if (waiting.hasError()) {
      waiting.ignoreError();
      kLog.fine("sending new Call on resume failed, due to timeout");
      newCallMsg_ = message;
    }
    if (ringing) sendRingingNotice(call, uuid);
  });
}

void IsolateInterfaceImpl::sendRingingNotice(const NewCall& call, const std::string& uuid) {
  // The first entry becomes the name and the second the subtitle. With a single entry the subtitle
  // is the general text for an incoming call, and with none the name is empty too.
  auto names = call.user.puiNameAndNr();
  std::string name = names.empty() ? std::string() : names[0];
  std::string subtitle = names.size() > 1 ? names[1] : S::current().callStateIncoming();
  std::string group, exchange;
  if (call.message) {
    // Only the first group and the first line from the history header are shown; without a message
    // both stay empty texts.
    auto [groups, lines] = Call::analyzeHistInfo(call.message->headers.get(hdr::historyInfo));
    if (!groups.empty()) group = groups.front().puiName();
    if (!lines.empty()) exchange = lines.front().puiName();
  }
  sendToCC(encodeMessage(MessageFlow::toCallControl, What::ringingNotification,
                         {{"delegated", true},
                          {"show", true},
                          {"uuid", uuid},
                          {"callId", call.callId},
                          {"name", name},
                          {"subtitle", subtitle},
                          {"group", group},
                          {"exchange", exchange}}));
}

void IsolateInterfaceImpl::onAck(const Json& message) {
  auto acked = optionalText(message, "acked");
  if (!acked) return;
  What what = requireEnum<What>(message, "acked");
  // A repeated ack finds the completer already completed and is skipped, as is an ack nobody waits
  // for.
  if (auto it = pendingAcks_.find(what); it != pendingAcks_.end() && !it->second.isCompleted()) {
    it->second.complete(std::optional<Json>(message));
  }
  // An ack of any kind shows that call control is answering, and the cached call is dropped so it
  // will not be replayed.
  if (newCallMsg_) {
    kLog.fine("_onAck: found unexpected _newCallMsg=" + dumped(*newCallMsg_) + "   => set to null");
    newCallMsg_.reset();
  }
}

rt::Task<void> IsolateInterfaceImpl::sendPendingNewCall(std::string reason) {
  if (!newCallMsg_) co_return;
  // Taken out at once: a cached call is replayed at most once.
  Json message = std::move(*newCallMsg_);
  newCallMsg_.reset();
  // The caller may have hung up while the message was cached. A call no longer in the repository
  // is not announced; a message without an integer id skips this check and is sent.
  if (message.contains("callId") && message["callId"].is_number_integer() &&
      !repository_.getCall(message["callId"].get<std::int64_t>())) {
    kLog.fine("not replaying pending new-call " + dumped(message["callId"]) + " after " + reason +
              ", call already gone");
    co_return;
  }
  kLog.fine("sending call data after " + reason);
  // The completer of the first attempt may already be completed, so the replay needs a new one to
  // wait on.
  pendingAcks_[What::newCall] = rt::Completer<std::optional<Json>>();
  auto acked = pendingAcks_[What::newCall].task();
  sendToCC(message);
  std::weak_ptr<bool> weak = alive_;
  auto waiting = rt::withTimeout(acked, kAckWait);
  try {
    (void)co_await waiting;
  } catch (const rt::TimeoutError&) {
    if (weak.lock()) kLog.fine("sending new Call on " + reason + " failed, due to timeout");
  }
  if (weak.lock()) kLog.info("_sendPendingNewCall stopping ringtone");
}

// ---- calls ------------------------------------------------------------------------------------

void IsolateInterfaceImpl::onCallOp(const Json& message) {
  // handleCallOp does the work for calls the repository knows. What follows covers only a valid
  // operation, with an integer id, on a call that is gone: call control gets a made-up
  // disconnected state so that it removes its entry.
  auto [op, handled] = handleCallOp(repository_, message);
  if (handled || !op) return;
  const Json* callId = fieldOf(message, "callId");
  if (!callId || !callId->is_number_integer() || repository_.getCall(callId->get<std::int64_t>())) return;
  kLog.warning("callOp " + enumName(*op) + " on unknown call " + dumped(*callId) +
               "; telling CallControl to remove the orphan");
  sendToCC(encodeMessage(MessageFlow::toCallControl, What::callOp,
                         {{"op", "callState"},
                          {"callId", *callId},
                          {"lastStatus", {{"code", 0}, {"text", "call gone"}}},
                          {"state", "disconnected"},
                          {"stateText", "disconnected"},
                          {"message", nullptr}}));
}

void IsolateInterfaceImpl::sendCallState(const Json& event) {
  auto callId = requireInt(event, "callId");
  auto state = invStateFromIndex(requireInt(event, "state"));
  const Json* lastStatus = fieldOf(event, "lastStatus");
  // The engine's event names the text "reason", while call control expects "text". Parts that are
  // missing become null.
  Json status = {{"code", lastStatus && lastStatus->contains("code") ? (*lastStatus)["code"] : Json()},
                 {"text", lastStatus && lastStatus->contains("reason") ? (*lastStatus)["reason"] : Json()}};
  const Json* messageField = fieldOf(event, "message");
  auto sipMessage = messageField ? SipMessage::from(*messageField) : std::nullopt;
  std::optional<std::string> uuid;
  // The map is keyed by uuid, so finding the entry for a call id takes a walk through it.
  for (const auto& [key, id] : uuidToCall_) {
    if (id == callId) {
      uuid = key;
      break;
    }
  }
  if (state == PjInvState::disconnected) {
    // Releases a waiting subscription only when the set goes from filled to empty. With calls 3
    // and 5, the end of 3 does nothing and the end of 5 takes one from the queue; a second
    // disconnect for 5 finds the set empty and takes nothing.
    bool had = !knownCalls_.empty();
    knownCalls_.erase(callId);
    if (had && knownCalls_.empty()) account_->subscriptions().takeOneFromQueue();
    if (uuid) uuidToCall_.erase(*uuid);
  }
  // In any state beyond incoming or early the phone no longer rings, so the notice is taken down,
  // also for calls that never showed one.
  if (state != PjInvState::incoming && state != PjInvState::early) {
    sendToCC(encodeMessage(MessageFlow::toCallControl, What::ringingNotification,
                           {{"callId", callId}, {"delegated", true}, {"show", false}}));
  }
  kLog.info(std::string("ringtone: ") + appLifecycleStateName(lastAppState) + ", " +
            (newCallMsg_ ? dumped(*newCallMsg_) : "null") + ", " + enumName(state));
  if (state == PjInvState::disconnected && newCallMsg_) {
    const Json* cachedId = fieldOf(*newCallMsg_, "callId");
    // Matches the cached call by id; a cached message without an id is dropped as well. Otherwise
    // the call would be announced after its end.
    if (!cachedId || (cachedId->is_number_integer() && cachedId->get<std::int64_t>() == callId)) {
      kLog.fine("discarding cached new-call data on disconnect");
      newCallMsg_.reset();
      // Call control never acknowledged this call, so while the application is detached its end is
      // not sent either.
      if (lastAppState == AppLifecycleState::detached) return;
    }
  }
  sendToCC(encodeMessage(MessageFlow::toCallControl, What::callOp,
                         {{"op", "callState"},
                          {"callId", callId},
                          {"lastStatus", status},
                          {"state", enumName(state)},
                          {"stateText", event.contains("stateText") ? event["stateText"] : Json()},
                          {"message", sipMessage ? sipMessage->toJson() : Json()}}));
  // The call may already have left the repository, so the lookup can come back empty.
  if (auto call = repository_.getCall(callId)) call->setDlgState(state);
}

void IsolateInterfaceImpl::onRepoChange(const std::vector<RepoEvent<PjCall>>& events) {
  for (const auto& event : events) {
    if (event.change == RepoChange::callAdded) {
      // The number in the key keeps this listener apart from the object's other registrations. The
      // deregister below must use the same key.
      event.call->registerCallback({this, 1}, [this](const std::vector<CallEvent>& list) { onCallChange(list); });
      continue;
    }
    event.call->deregister({this, 1});
  }
  // A call the repository no longer keeps active holds no subscription back.
  std::set<std::int64_t> active;
  for (const auto& call : repository_.getAll(false)) active.insert(call->callId);
  bool had = !knownCalls_.empty();
  // Forgets ids the repository no longer lists as active, in case no disconnect was seen for them.
  // The empty test matches the one in sendCallState, so whichever empties the set first releases
  // the subscription and the other does nothing.
  std::erase_if(knownCalls_, [&](std::int64_t id) { return !active.contains(id); });
  if (had && knownCalls_.empty()) account_->subscriptions().takeOneFromQueue();
}

// Passes on only mute and hold. Other changes are ignored here, as are events without a call.
void IsolateInterfaceImpl::onCallChange(const std::vector<CallEvent>& events) {
  for (const auto& event : events) {
    if (!event.call) continue;
    if (event.change == CallChange::mute) {
      sendToCC(encodeMessage(MessageFlow::toCallControl, What::callOp,
                             {{"callId", event.call->callId}, {"op", "mute"}, {"isMuted", event.call->isMuted}}));
    } else if (event.change == CallChange::hold) {
      sendToCC(encodeMessage(MessageFlow::toCallControl, What::callOp,
                             {{"callId", event.call->callId}, {"op", "hold"}, {"isHeld", event.call->isHeld}}));
    }
  }
}

// ---- application state, network, exit ------------------------------------------------------------

void IsolateInterfaceImpl::onAppState(const Json& message) {
  auto text = optionalText(message, "state");
  // Updated even when the message has no state; leaving the field out resets it to false.
  forceIosBehavior = optionalBool(message, "forceIosBehavior").value_or(false);
  kLog.fine(std::string("app state changed: ") + appLifecycleStateName(lastAppState) + " --> " +
            text.value_or("null"));
  if (!text) return;
  auto state = appLifecycleStateFromName(*text);
  // Thrown before lastAppState changes, so an unknown name leaves the recorded state as it was.
  if (!state) throw MessageFormatError("appState: unknown lifecycle state " + *text);
  AppLifecycleState previous = lastAppState;
  lastAppState = *state;
  // A repeated state has no further effect. Of the real changes only paused and resumed trigger
  // work; the others are just recorded.
  if (previous == *state) return;
  if (*state == AppLifecycleState::paused) {
    keep(account_->pauseApp());
  } else if (*state == AppLifecycleState::resumed) {
    // resumeApp must run first: its registration report may already have taken the cached call for
    // replay, and newCallMsg_ is tested after that. Replay here happens only when coming back from
    // detached.
    if (resumeApp() && previous == AppLifecycleState::detached && newCallMsg_) keep(sendPendingNewCall("resume"));
  }
}

bool IsolateInterfaceImpl::resumeApp() {
  // The account's answer decides whether a cached call may be replayed. The ordinary path
  // refreshes subscriptions, repeats the registration state and always answers true.
  if (forceIosBehavior) return account_->doFullResumeApp();
  account_->subscriptions().checkSubscriptions();
  sendRegChange(account_->mode());
  return true;
}

void IsolateInterfaceImpl::onNetworkChanged(bool disconnected, std::optional<bool> noticed) {
  kLog.fine(std::string("network changed disconnected: ") + (disconnected ? "true" : "false") + ", we were " +
            enumName(account_->mode()) + ", noticed=" + (noticed ? (*noticed ? "true" : "false") : "null") +
            ", app state " + appLifecycleStateName(lastAppState));
  account_->handleConnectivityChanged(noticed, disconnected);
  // Empty until init has passed it to setupContacts, hence the test. Here an unstated noticed
  // counts as false.
  if (contactsCallback_) (void)contactsCallback_(disconnected, noticed.value_or(false), false);
}

void IsolateInterfaceImpl::onExitRequested(const Json& message) {
  // Stored before the shutdown starts, because the destroyed event reads it to decide the engine's
  // fate. The reply to call control is sent from that event, not from here.
  destroyEndpoint_ = optionalBool(message, "destroyEndpoint").value_or(false);
  if (optionalBool(message, "closeSoundDevice").value_or(false)) endpoint_->disableSoundDevice();
  keep(account_->shutdown(destroyEndpoint_));
}

// ---- wake-ups ------------------------------------------------------------------------------------

void IsolateInterfaceImpl::onWakeupNotify(const Json& message) {
  auto uuid = optionalText(message, "uuid");
  // Handed over before anything below can start a registration, so the uuid is in place when the
  // call arrives.
  account_->setNextUuid(optionalText(message, "callerId"), uuid);
  // Tokens already held are kept; the message only fills a gap.
  if (!tokens) {
    if (const Json* token = fieldOf(message, "token")) tokens = Tokens::fromJson(*token);
  }
  // Lets a wake-up open the registration gate without waiting for provisioning.
  if (tokens && tokens->firebaseToken) setAlive();
  const Json* identityField = fieldOf(message, "identity");
  auto identity = identityField ? Identity::fromJson(*identityField) : std::nullopt;
  auto resumeCode = optionalText(message, "resumeCode");
  // A complete identity in the account is never replaced by the one in the message. On this path a
  // wake-up without a resume code has nothing more to do.
  if (!identity || (account_->identity() && setUp(*account_->identity()))) {
    if (resumeCode) handleWakeupNotify(*resumeCode, uuid);
    return;
  }
  // Adopted first, because currentIdentity falls back on the account's identity while the
  // configuration has none, and enabled must be set before the settings decision runs.
  account_->adoptIdentity(*identity);
  kLog.fine("identity updated");
  enabled = optionalBool(message, "enabled").value_or(false);
  handleWakeupNotify(resumeCode.value_or(""), uuid, true);
}

void IsolateInterfaceImpl::retryStoredWakeup() {
  // A request with an empty code stays stored but is not repeated from here.
  if (wakeupRequest_ && !wakeupRequest_->first.empty()) handleWakeupNotify(wakeupRequest_->first, wakeupRequest_->second);
}

void IsolateInterfaceImpl::handleWakeupNotify(const std::string& resumeCode, const std::optional<std::string>& uuid,
                                              bool withSettingConfig) {
  keep(handleWakeupNotifyAsync(resumeCode, uuid, withSettingConfig));
}

// The arguments are copies on purpose: retryStoredWakeup passes references into wakeupRequest_,
// which this coroutine may overwrite.
rt::Task<void> IsolateInterfaceImpl::handleWakeupNotifyAsync(std::string resumeCode, std::optional<std::string> uuid,
                                                             bool withSettingConfig) {
  kLog.fine("waking up : resumeCode=" + resumeCode + " uuid=" + uuid.value_or("null"));
  if (!account_->identity() || !setUp(*account_->identity())) {
    kLog.fine("_handleWakeupNotify: account.identity is not set up");
    // Kept until an identity arrives. New configuration, finished provisioning or an enable
    // message then tries it again.
    wakeupRequest_ = std::make_pair(resumeCode, uuid);
    co_return;
  }
  // A new wake-up replaces one still in progress: its listener, attempt count, code and uuid are
  // all set afresh.
  removeWakeupListener();
  wakeupAttempts_ = 0;
  wakeupResumeCode_ = resumeCode;
  wakeupUuid_ = uuid;
  wakeupListening_ = true;
  // Registered before the registration is started below, so that its outcome is not missed. The
  // separate key leaves the general account listener in place.
  account_->registerFor(
      {this, 2}, [this](const std::vector<AccountEvent>& events) { onWakeupEvents(events); },
      {static_cast<int>(AccountChange::register_), static_cast<int>(AccountChange::failure),
       static_cast<int>(AccountChange::destroyed)});
  if (!withSettingConfig) {
    account_->reRegister();
    co_return;
  }
  std::weak_ptr<bool> weak = alive_;
  auto deciding = onNewIdSettings();
  bool started = co_await deciding;
  // A started registration will reach onWakeupEvents, which finishes the job.
  if (!weak.lock() || started) co_return;
  kLog.fine("_handleWakeupNotify: onNewIdSettings did not perform a register");
  // With alive set, no registration is on its way and the listener would wait for nothing. Without
  // it the listener stays, since the decision is made again once provisioning is done.
  if (alive && wakeupListening_) removeWakeupListener();
}

void IsolateInterfaceImpl::removeWakeupListener() {
  account_->deregister({this, 2});
  wakeupListening_ = false;
}

void IsolateInterfaceImpl::onWakeupEvents(const std::vector<AccountEvent>& events) {
  const AccountEvent* last = nullptr;
  for (const auto& event : events) {
    const Mode* mode = std::get_if<Mode>(&event.value);
    // Pending states are no outcome, so the last other event in the batch decides. A batch of
    // pending states alone leaves the listener waiting.
    if (event.change == AccountChange::register_ && mode && isPending(*mode)) continue;
    last = &event;
  }
  if (!last) return;
  const Mode* mode = std::get_if<Mode>(&last->value);
  if (last->change == AccountChange::register_ && mode && *mode == Mode::registered) {
    kLog.fine("handleWakeupNotify, account is (re) registered");
    account_->sendResumeNotify(wakeupResumeCode_);
  } else {
    SipStatus status = account_->getLastRegStatus();
    // A status without a code counts as 480, which by itself is below the limit for a retry.
    int code = status.code.value_or(480);
    kLog.fine("handleWakeupNotify mode: " + (mode ? enumName(*mode) : enumName(last->change)) + ", status is " +
              std::to_string(code) + "/" + status.text.value_or("null"));
    // A register_ event with 503 is tried again and one with 403 is not, but a failure event is
    // retried whatever its code. Both stop after kWakeupAttempts.
    if ((code > 499 || last->change == AccountChange::failure) && wakeupAttempts_ < kWakeupAttempts) {
      kLog.fine("handleWakeupNotify: retry failed register");
      ++wakeupAttempts_;
      std::weak_ptr<bool> weak = alive_;
      // The listener stays registered across the pause, because the return below skips its removal
      // and the next outcome comes back to this method.
      rt::startTimer(kWakeupRetryDelay, [this, weak] {
        if (weak.lock()) account_->reRegister();
      });
      return;
    }
    // The desktop has no incoming-call service to tell of the failed wake-up.
    if (wakeupUuid_ && !wakeupUuid_->empty()) {
      kLog.fine("handleWakeupNotify: end call because registration attempts have failed");
    }
  }
  kLog.fine("seen register, disabling the listener");
  removeWakeupListener();
  // Dropped on success and on giving up, so that retryStoredWakeup does not start the same wake-up
  // again.
  wakeupRequest_.reset();
}

void IsolateInterfaceImpl::wakeupFailed(std::int64_t code, const std::string& resumeCode,
                                        const std::optional<std::string>& uuid) {
  // Looks for the call to end in three places: the given uuid, the one stored with the wake-up,
  // then the first incoming call in the repository. If none gives a uuid, nothing is sent.
  std::optional<std::string> target = uuid;
  if (!target && wakeupRequest_) target = wakeupRequest_->second;
  if (!target) {
    for (const auto& call : repository_.getAll(false)) {
      if (call->state() == CallState::incoming) {
        target = call->uuid;
        break;
      }
    }
  }
  if (!target) {
    kLog.warning("should have an uuid for this resume code " + resumeCode);
    return;
  }
  sendToCC(encodeMessage(MessageFlow::toCallControl, What::callOp,
                         {{"op", "hangup"}, {"code", code}, {"uuid", *target}}));
}

}  // namespace pj
