/*
 * Runs the main worker's side of telephony: it exchanges JSON messages with the SIP worker over
 * named ports and turns them into calls, registration state, notices and tones. Incoming messages
 * pass through the port and the intake to withWhat(), which hands each kind to its handler;
 * requests leave through sendToPj(). Calls live in the repository, whose events drive the choice
 * of the main call and the ringing or knocking. The registration mode gates dialling and is what
 * the exit sequence waits on. Callbacks that may run late hold a weak alive_ token and do nothing
 * once the object is gone.
 */
#include "call_control/call_control.h"

#include <algorithm>

#include "call_control/desktop_shell.h"
#include "config/general_settings.h"
#include "config/live_config.h"
#include "config/message_data.h"
#include "contacts/call_contacts.h"
#include "contacts/contacts_manager.h"
#include "desktop/pip_handler.h"
#include "helper/boot_timing.h"
#include "helper/message_helper.h"
#include "helper/shown_text.h"
#include "helper/time.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "pj/common_call_control.h"
#include "pj/messages/json_fields.h"
#include "pj/sound_device.h"
#include "pj/types/header_name.h"
#include "pj/types/sip_message.h"
#include "pj/types/sip_target_bounds.h"
#include "provisioning/check_sync_helper.h"
#include "provisioning/domain_check.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace call_control {

namespace {

const logging::Logger kLog("CallControl");

// One call control per thread. It is shared because exitRequested() and the announced calls take
// shared ownership of it.
thread_local std::shared_ptr<CallControl> tInstance;

std::string modeText(const std::optional<pj::Mode>& mode) { return mode ? std::string(enumName(*mode)) : "null"; }

std::string nowText() { return std::to_string(rt::nowMillis()); }

// Calls are compared by id, not by pointer. Two nulls count as equal, which lets setNewMain()
// compare a missing second call with a missing one; null against a call is unequal.
bool isA(const std::shared_ptr<pj::UiCall>& a, const std::shared_ptr<pj::UiCall>& b) {
  if (!a || !b) return !a && !b;
  return a->callId == b->callId;
}

// The user part of a text read as a SIP URI; none when it does not parse.
std::optional<std::string> userOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    auto named = pj::NamedUri::parse1(text, true);
    // When the name-addr reading gives no URI, the text is tried as a bare URI. Either parser may
    // throw, which ends as no user.
    if (named && named->uri) return named->uri->user;
    return pj::SipUri(text).user;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lower(std::string text) {
  // The character is taken as unsigned because std::tolower is undefined for negative values,
  // which bytes of UTF-8 text can be in a signed char. Those bytes are handled one at a time.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// The configuration sections call control follows.
class CallControl::ConfigListener : public ConfigListeningMixin {
 public:
  explicit ConfigListener(CallControl& owner) : owner_(owner) {}

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override { owner_.onNewConfig(cat, section); }
  // dispose() clears mounted_, which tells the listening base that its owner no longer takes part.
  bool isMounted() const override { return owner_.mounted_; }

 private:
  CallControl& owner_;
};

// Builds the parts in dependency order: connectivity, contacts and the lookup that calls use, the
// configuration, then the listeners on repository, live settings and window state. Without a given
// connectivity source the system's is used. Installing the object as the worker's call control is
// left to create(), after construction.
CallControl::CallControl(std::unique_ptr<ConnectivitySource> connectivity) {
  if (!connectivity) connectivity = makeSystemConnectivity();
  // The token is held weakly by callbacks, so it expires with this object and a late callback can
  // tell that its captured this is gone.
  std::weak_ptr<bool> alive = alive_;
  connectivity_ = std::make_unique<ConnectivityManager>(
      std::move(connectivity),
      [this, alive](bool disconnected, bool noticed, bool initial) {
        return alive.lock() ? onNetworkChange(disconnected, noticed, initial) : false;
      },
      [this] { return mode_.value_or(pj::Mode::idle); });
  // Before the first registration report there is no mode, and the connectivity manager is told
  // idle.
  contacts_ = std::make_unique<contacts::ContactsManager>();
  contacts_->setup([this](NetworkChangeCallback handler) { registerCMForNetworkChange(std::move(handler)); });
  contactsLookup_ = std::make_shared<contacts::CallContactsLookup>(*contacts_);
  pj::CallServices::instance().contacts = contactsLookup_;
  config_ = std::make_unique<ConfigListener>(*this);
  auto listening = config_->startCfgListening({CfgCat::identity, CfgCat::telephony, CfgCat::generalSettings});
  // The completer becomes done even if call control has gone meanwhile, so whoever waits on
  // configReady_ is not left hanging.
  rt::Completer<void> ready;
  configReady_ = ready.task();
  listening.onDone([this, alive, ready] {
    if (alive.lock()) {
      // The loaded sections count too: a setting stored before the start
      // would otherwise wait for its next change.
      focusSetting_ = config_->getGeneralSettings().focusWindowOnIncomingCall.value_or(false);
      checkIfSignaling();
    }
    ready.complete();
  });
  // The number selection shares ownership of this view and may keep it longer than the repository
  // lives, which is why the destructor detaches it.
  callsView_ = std::make_shared<RepositoryCallsView<pj::UiCall>>(repository_);
  contacts::setCallsView(callsView_);
  // The two repository listeners have separate keys. One corrects the main call, the other the
  // signalling, which depends on the main call's state.
  repository_.registerVoid(key(), [this] { fixMainCallDueToRepoEvts(); });
  repository_.registerCallback(key(1), [this](const auto& events) { checkIfSignalingRepo(events); });
  LiveConfig::instance().registerFor(
      key(), [this](const LiveConfig::Events&) { onIdentityEnableToggle(); },
      {static_cast<int>(LiveCfgChange::enableIdentity)});
  // A key of its own keeps this registration apart from those under key(), key(1) and key(2), so
  // each can be removed alone.
  AppState::instance().registerVoidFor(key(3), [this] { onAppStateChange(); },
                                       {static_cast<int>(AppStateChange::focus),
                                        static_cast<int>(AppStateChange::lifecycle),
                                        static_cast<int>(AppStateChange::windowSeen)});
  // The port starts taking messages here without claiming its public name.
  setupPort(false);
  kLog.fine("created Call Control");
}

// Listeners held by objects that outlive this one go first, then the view is detached while the
// repository still exists. The global entry points are given up last.
CallControl::~CallControl() {
  LiveConfig::instance().deregister(key());
  AppState::instance().deregister(key(3));
  callsView_->detach();
  repository_.deregisterAll();
  // Another call control may have been installed since; only our own installation is taken back.
  if (&callControl() == this) installCallControl(nullptr);
  // The lookup reads our contacts manager, which goes with us.
  auto& services = pj::CallServices::instance();
  // Replaced only while it is still our lookup, so that one set by somebody else stays.
  if (services.contacts == contactsLookup_) services.contacts = std::make_shared<pj::NoContacts>();
}

// The argument counts only on the call that creates the instance. Installation comes after
// make_shared has returned, because it runs the actions waiting for call control, and these may
// already use the object.
CallControl& CallControl::create(std::unique_ptr<ConnectivitySource> connectivity) {
  if (!tInstance) {
    tInstance = std::make_shared<CallControl>(std::move(connectivity));
    installCallControl(tInstance.get());
  }
  return *tInstance;
}

// Null when none was created on this thread; unlike create(), asking here has no side effect.
CallControl* CallControl::existing() { return tInstance.get(); }

// --- The port.

rt::ReceivePort& CallControl::port() {
  // Made on first use, and again after closePort() has dropped it. The handler tests listening_,
  // so messages that arrive while call control is not set up are discarded.
  if (!port_) {
    port_ = std::make_unique<rt::ReceivePort>([this](Json message) {
      if (listening_) onMessageFromPj(message);
    });
  }
  return *port_;
}

// While listening this returns at once, whatever registerName says, so sendToPj() can call it
// before each message. After closePort() the next call builds the port again.
void CallControl::setupPort(bool registerName) {
  if (listening_) return;
  kLog.fine(std::string("setup port ") + (registerName ? "true" : "false"));
  auto& receive = port();
  // The registration may have to retry, so it runs on by itself and the set-up does not wait for
  // it.
  if (registerName) (void)registerPortName(receive.sendPort(), "cc");
  // The intake is kept when the port closes, and a reopened port feeds the same one.
  if (!intake_) {
    intake_ = std::make_unique<pj::MessageIntake>(
        pj::MessageFlow::toCallControl, "CallControl",
        [this](pj::What what, const std::optional<pj::PortMessage>& message) { withWhat(what, message); });
  }
  listening_ = true;
}

// Claims the name for as long as it takes: a refused attempt removes the existing mapping, waits
// kPortRetry and tries again. The parameters are taken by value because they must survive the
// waits.
rt::Task<void> CallControl::registerPortName(rt::SendPort sendPort, std::string tag) {
  while (true) {
    if (rt::registerPortWithName(sendPort, "callControlPort")) {
      kLog.fine(tag + " registered port name true");
      co_return;
    }
    kLog.fine(tag + " registered port name false");
    removePortName();
    auto pause = rt::delay(kPortRetry);
    co_await pause;
  }
}

void CallControl::removePortName() {
  bool removed = rt::removePortNameMapping("callControlPort");
  kLog.fine(std::string("removed port name ") + (removed ? "true" : "false"));
}

void CallControl::closePort() {
  // Cleared before the port closes, so a message still delivered meanwhile is dropped.
  listening_ = false;
  if (port_) port_->close();
  port_.reset();
  removePortName();
}

void CallControl::onMessageFromPj(const Json& raw) { intake_->receive(raw); }

void CallControl::onMessageFromPj(pj::What what) { intake_->receive(what); }

// The SIP worker's port is looked up for each message, so a port registered later under the same
// name is found without any bookkeeping here. Without a port the message is lost with a log entry:
// nothing is queued, and the caller is not told. Exceptions from the lookup and the sending end
// here too.
void CallControl::sendToPj(const Json& message) {
  setupPort(true);
  // Only for the log line below; a message without a textual "what" is still sent.
  std::string what = message.is_object() && message.contains("what") && message["what"].is_string()
                         ? message["what"].get<std::string>()
                         : "null";
  try {
    auto target = rt::lookupPortByName("pjsipPort");
    if (!target) {
      kLog.severe("sendToPj " + what + " failed, port was null");
      return;
    }
    target->send(message);
  } catch (const std::exception& e) {
    kLog.severe(std::string("sendToPj failed: ") + e.what());
  }
}

const Identity& CallControl::getIdentity() { return config_->getIdentity(); }
const Telephony& CallControl::getTelephony() { return config_->getTelephony(); }
const Identity& CallControl::identity() const { return config_->getIdentity(); }

void CallControl::activateSpeaker(const std::string& uuid, bool active) {
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::activateSpeaker,
                             {{"uuid", uuid}, {"active", active}}));
}

void CallControl::toast(const std::string& text, int seconds, const pj::ViewContext* context) {
  pj::CallServices::instance().toasts->makeToast(context, text, seconds);
}

// --- Dispatch.

void CallControl::withWhat(pj::What what, const std::optional<pj::PortMessage>& message) {
  using pj::What;
  // An empty object stands in for a missing payload, so cases that can do without one read their
  // defaults from it. Cases that need a payload test message first.
  const Json empty = Json::object();
  const Json& map = message ? message->map : empty;
  switch (what) {
    case What::registrationChanged:
      // Logged before onRegState() runs, so this is the status from before the report.
      kLog.fine("state is " + (sipStatus_ && sipStatus_->code ? std::to_string(*sipStatus_->code) : "null") + "/" +
                (sipStatus_ ? sipStatus_->text.value_or("null") : "null"));
      if (message) onRegState(map);
      break;
    case What::accountCreated:
      pj::SoundDevice::instance();
      notify({CcChange::creatingAccount});
      break;
    case What::newCall:
      kLog.fine("got new call data " + (message ? pj::messageForLog(map) : std::string("null")));
      if (message) onNewCall(map);
      break;
    case What::callOp: {
      auto op = map.find("op");
      if (op == map.end() || op->is_null()) {
        kLog.warning(" : callOp is null");
      } else if (!op->is_string()) {
        kLog.warning(" : callOp has wrong type");
      } else {
        const auto callOp = pj::requireEnum<pj::CallOp>(map, "op");
        const auto call = repository_.getCall(pj::optionalInt(map, "callId").value_or(-1));
        // Read before the operation is applied, because only the change from confirmed to
        // unconfirmed is told. A call already unconfirmed, or a hidden one, gives no further
        // toast.
        const bool unconfirmed = call && call->callData.hangUpNotConfirmed();
        pj::UiCall::handleCallOp(repository_, callOp, map);
        // The user hung up, and the engine now says the hang-up failed.
        if (call && !unconfirmed && call->callData.hangUpNotConfirmed() && !call->hidden) {
          const S& texts = S::current();
          toast(texts.hangUpNotConfirmedWith(call->remoteInfo.anonymous ? texts.anonymousCallNr()
                                                                        : call->remoteInfo.getPuiName()),
                10);
        }
      }
      break;
    }
    case What::message: {
      std::optional<std::string> callId;
      if (auto msg = pj::SipMessage::from(map.value("msg", Json()))) {
        // The SIP Call-ID is optional: a text without one is still filed under its sender. Without
        // a sender nothing is filed.
        if (const auto* first = msg->first(pj::hdr::callId)) callId = *first;
      }
      auto from = pj::NamedUri::parse1(pj::optionalText(map, "from").value_or(""), true);
      if (from) (void)MessageHelper::instance().append(*from, callId, pj::optionalText(map, "body").value_or(""));
      break;
    }
    case What::notify:
    case What::subscriptionState: {
      std::string id = pj::requireText(map, "identifier");
      bool isNotify = what == What::notify;
      // A container may have gone while its notification was under way; that is logged and
      // otherwise ignored.
      if (auto* container = getSubscription(id)) {
        if (isNotify) {
          container->onNotify(map);
        } else {
          container->onTerminated(map);
        }
      } else {
        kLog.fine(std::string("found no container to handle ") + (isNotify ? "NOTIFY" : "terminated") +
                  " for id: " + id);
      }
      break;
    }
    case What::listAudioDevices:
      pj::SoundDevice::instance().updateAudioDevices(map);
      break;
    case What::checkSync:
      if (message) (void)checkSync(pj::requireText(map, "body"));
      break;
    case What::messageTyping: {
      auto from = pj::NamedUri::parse1(pj::optionalText(map, "from").value_or(""), true);
      if (from && from->uri) MessageHelper::instance().setTyping(*from->uri, pj::optionalBool(map, "isTyping").value_or(false));
      break;
    }
    case What::sendMessage:
      if (message) onPendingMessageSent(map);
      break;
    case What::exitRequested:
      // The mode is set before listeners are told, because exitRequested() reads mode_ to see
      // whether the worker is finished. The subscriptions go too, as the engine that served them
      // has ended.
      if (message && pj::optionalText(map, "status") == "completed") {
        mode_ = pj::Mode::destroyed;
        containers_.clear();
        notify({CcChange::terminatingAccount});
      }
      break;
    case What::networkChanged:
      // Only an advance notice of a lost connection matters here. The connectivity_ test covers
      // the time after dispose(), which drops the manager.
      if (message && pj::optionalEnum<pj::IpChangeMode>(map, "mode") == pj::IpChangeMode::noticed &&
          pj::optionalBool(map, "disconnected").value_or(false) && connectivity_) {
        connectivity_->onDisconnectedWhileWaiting();
      }
      break;
    case What::ringingNotification:
      if (message) onRingingNotification(map);
      break;
    case What::log:
      if (message) (void)LogCentral::instance().onCommand(map);
      break;
    case What::callFailed:
      if (message) onCallFailed(map);
      break;
    case What::missedCall:
      // A report without a count stands for one missed call.
      notices().createMissedCallNotification(static_cast<int>(pj::optionalInt(map, "count").value_or(1)),
                                             pj::optionalText(map, "callerName").value_or(""), false);
      break;
    default:
      break;
  }
}

void CallControl::onNewCall(const Json& map) {
  // Takes in a call announced by the SIP worker, whether incoming or the result of our own dial.
  // The id is required: without it there is nothing to acknowledge or to file.
  std::int64_t callId = pj::requireInt(map, "callId");
  // The acknowledgement leaves before the call object is built, so the worker does not wait for
  // the work below.
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::ack,
                             {{"acked", "newCall"}, {"callId", callId}, {"accId", map.value("accId", Json())}}));
  kLog.finer("_withWhat uri: " + map.value("uri", Json()).dump());
  kLog.finer("_withWhat user: " + map.value("user", Json()).dump());
  auto self = std::static_pointer_cast<pj::CallControlLink>(shared_from_this());
  auto call = pj::UiCall::fromAnnouncement(self, map);
  repository_.add(call);
  // An announcement can carry the user's answer or decline with it. The call must be in the
  // repository by now, since the action finds it by id.
  if (auto action = pj::optionalEnum<pj::CallAction>(map, "action")) (void)actOnNotificationAction(callId, *action);
  // Only a call of ours answers a waiting dial: an incoming call arriving
  // meanwhile is not the party that was dialled.
  if (pendingDial_ && call->callData.direction != Direction::incoming) {
    // The slot is copied out and cleared before it is completed, so that a new dial started by the
    // waiting code can store its own slot without losing it here.
    auto slot = *pendingDial_;
    pendingDial_.reset();
    slot.complete(call);
  }
  // The other half of answerUuid(): the answer was asked for before this call was announced.
  if (uuidToAnswer_ && *uuidToAnswer_ == call->uuid) {
    call->accept();
    uuidToAnswer_.reset();
  }
}

void CallControl::onCallFailed(const Json& map) {
  auto status = pj::optionalInt(map, "status").value_or(-1);
  std::string uri = map.contains("uri") ? pj::NamedUri::fromJson(map["uri"]).toString() : "null";
  kLog.info("call to " + uri + " failed status: " + std::to_string(status));
  // The failure is logged in any case. A toast needs a view to show it in, and a hidden call fails
  // silently.
  if (pj::optionalBool(map, "hidden").value_or(false) || !viewContext_) return;
  const S& texts = S::current();
  std::string text = status == 450001  ? texts.checkMicrophonePermission()
                     : status == 70010 ? texts.maxCallsReached()
                                       : texts.makeCallFailed(status);
  toast(text, 10);
}

// --- Registration.

void CallControl::onRegState(const Json& map) {
  // Takes over a registration report: PBX facts first, then tray, notices and calls according to
  // the new mode, and last the stored status and mode with the event. A report without a mode or
  // status stops after the PBX facts, so mode_ keeps its value and no event goes out.
  std::optional<pj::Mode> mode;
  if (auto name = pj::optionalText(map, "mode")) {
    mode = enumByName<pj::Mode>(*name);
  }
  std::optional<SipStatus> status;
  if (map.contains("status")) status = SipStatus::fromJson(map["status"]);
  // These two describe the latest report only: a missing field resets them, so nothing is left
  // over from an earlier registrar.
  isAtBastrion_ = pj::optionalBool(map, "isAtBastrion").value_or(false);
  pbxVersion_.reset();
  if (map.contains("pbxVersion") && map["pbxVersion"].is_object()) pbxVersion_ = Version::fromJson(map["pbxVersion"]);
  kLog.finer("regState:  sipStatus=" + (status ? status->toString() : "null") + ", mode=" + modeText(mode) +
             ", pendingNetworkChange=" + (pendingNetworkChange_ ? "true" : "false") +
             ", isAtBastrion=" + (isAtBastrion_ ? "true" : "false") +
             ", version=" + (pbxVersion_ ? pbxVersion_->toString() : "null"));
  if (!status || !mode) return;
  updateTray(*mode);
  switch (*mode) {
    case pj::Mode::registered:
      dismissNotice(registerNotice_);
      break;
    case pj::Mode::unregistering:
    case pj::Mode::destroying: {
      bool visible = false;
      // Hidden calls are hung up as well, but only a visible one makes the toast and the busy tone
      // worthwhile. getAll() returns a list of its own, so a hang-up that changes the repository
      // does not disturb the loop.
      for (const auto& call : repository_.getAll(false)) {
        visible = visible || !call->hidden;
        call->hangUp("ending registration");
      }
      if (visible) {
        toast(S::current().callsTerminatedCauseIdentityGetsRemoved(), 15);
        playBusyTone();
      }
      break;
    }
    case pj::Mode::failure:
      // A notice needs a network change still waiting for its outcome and a code other than the
      // last one. After a change, going from 200 to 503 shows a notice; a second 503 does not,
      // because the flag was cleared by the first.
      if (pendingNetworkChange_ && (!sipStatus_ || sipStatus_->code != status->code)) {
        dismissNotice(registerNotice_);
        registerNotice_ = notices().createRegisterNotification(status->code.value_or(501), status->text.value_or(""));
        registerNotice_->show();
      }
      break;
    case pj::Mode::noNetwork:
      // updateTray() leaves the icon alone for this mode, so it is set here.
      DesktopShell::instance().window->updateTrayIcon("offline");
      break;
    default:
      break;
  }
  // Stored after the switch, whose failure case still compares with the previous status, and
  // before the event, whose listeners read mode_ for the new value.
  sipStatus_ = status;
  mode_ = mode;
  pendingNetworkChange_ = false;
  notify({CcChange::regStateChanged});
}

void CallControl::updateTray(pj::Mode mode) {
  auto& window = *DesktopShell::instance().window;
  // Modes in between, such as registering, keep the icon as it is until an outcome is known.
  switch (mode) {
    case pj::Mode::registered:
      window.updateTrayIcon("online");
      break;
    case pj::Mode::idle:
    case pj::Mode::failure:
    case pj::Mode::destroyed:
      window.updateTrayIcon("offline");
      break;
    default:
      break;
  }
}

// Takes the pointer by reference and empties it, so the caller's member cannot dismiss the same
// notice twice. An empty one is fine.
void CallControl::dismissNotice(std::shared_ptr<pj::LocalNotification>& notice) {
  if (notice) notice->dismiss();
  notice.reset();
}

// --- Subscriptions.

void CallControl::addSubscription(const std::shared_ptr<pj::Subscription>& subscription) {
  // Targets from directories and PBX answers: never one the engine cannot
  // parse quickly (see doCall).
  if (auto why = pj::sipTargetBeyondBounds(subscription->uri)) {
    kLog.warning("not subscribing to " + subscription->toString() + ", the target is too long: " + *why);
    return;
  }
  // One container serves all subscriptions with the same identifier. The lookup creates an empty
  // slot, which is filled just below, before anything can use it.
  auto& slot = containers_[subscription->identifier()];
  if (!slot) {
    std::weak_ptr<bool> alive = alive_;
    slot = std::make_unique<pj::SubscriptionContainer>([this, alive](Json message) {
      if (alive.lock()) sendToPj(message);
    });
  }
  slot->add(subscription);
}

void CallControl::removeSubscription(const std::shared_ptr<pj::Subscription>& subscription) {
  // Only the listener leaves; the container itself stays in containers_ until the SIP worker
  // reports its end.
  if (auto* container = getSubscription(subscription->identifier())) container->remove(subscription);
}

pj::SubscriptionContainer* CallControl::getSubscription(const std::string& identifier) {
  auto it = containers_.find(identifier);
  return it == containers_.end() ? nullptr : it->second.get();
}

// --- Configuration and lifecycle.

void CallControl::onNewConfig(CfgCat cat, const ConfigValue& section) {
  (void)section;
  switch (cat) {
    case CfgCat::telephony:
      // The call-waiting setting may have changed during a call, so a knock that is sounding must
      // stop, or one must start.
      checkIfSignaling();
      break;
    case CfgCat::identity: {
      // An empty domain means that no identity is set up yet, which is no reason for a message. An
      // invalid one is only reported here, and only when there is a view.
      const auto& domain = config_->getIdentity().domain;
      if (!domain.empty() && !provisioning::isValidDomain(domain) && viewContext_) {
        toast(S::current().invalidIdentity(), 4);
      }
      break;
    }
    case CfgCat::generalSettings:
      // Copied into a member so that the ringing path has it at hand; an unset value counts as
      // off.
      focusSetting_ = config_->getGeneralSettings().focusWindowOnIncomingCall.value_or(false);
      break;
    default:
      break;
  }
}

// The first time the identity is enabled, boot is finished instead, and that message carries the
// enabled flag itself. Later changes, and a disabling before boot, send the flag alone.
void CallControl::onIdentityEnableToggle() {
  if (LiveConfig::instance().enableIdentity() && !bootCompleted_) {
    setBootCompleted();
  } else {
    enabledChanged();
  }
}

void CallControl::enabledChanged() {
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::enabledChanged,
                             {{"enabled", LiveConfig::instance().enableIdentity()}}));
}

void CallControl::appStateChanged(AppLifecycleState state) {
  kLog.fine(std::string("appStateChanged: newState=") + appLifecycleStateName(state));
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::appState,
                             {{"state", appLifecycleStateName(state)}}));
  // Must follow the sending: sendToPj() sets the port up again when it is closed, and would undo
  // this.
  if (state == AppLifecycleState::detached) closePort();
}

// Without a SIP worker to receive it the wish is kept, a later one replacing it, and
// setBootCompleted() sends it once the port exists.
void CallControl::setLogPjToFile(bool on) {
  if (!rt::lookupPortByName("pjsipPort")) {
    pendingLogPjToFile_ = on;
    return;
  }
  pendingLogPjToFile_.reset();
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::logPjToFile, {{"on", on}}));
}

// Handles a request to check the configuration and registers anew if the helper asks for it. The
// token is taken before the wait, because call control may be gone when the helper finishes.
rt::Task<void> CallControl::checkSync(std::string body) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<std::string> domain;
  if (!config_->getIdentity().domain.empty()) domain = config_->getIdentity().domain;
  auto helper = std::make_shared<provisioning::CheckSyncHelper>(domain);
  auto handling = helper->handleCheckSync(std::move(body));
  bool reregister = co_await handling;
  if (reregister && alive.lock()) reRegister();
}

void CallControl::reRegister() { sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::reregister)); }

// Passes a network change on to the SIP worker. With noticed set it is only an early sign; a real
// change also sets pendingNetworkChange_, which allows onRegState() to show one failure notice.
bool CallControl::onNetworkChange(bool disconnected, bool noticed, bool initial) {
  if (initial) {
    kLog.fine("ignoring initial network change event");
    return false;
  }
  if (!noticed) pendingNetworkChange_ = true;
  kLog.fine(std::string("sending new network state to pj timer: ") + (noticed ? "true" : "false") +
            ", disconnected: " + (disconnected ? "true" : "false"));
  // While the program exits, a network change must not start a new registration.
  if (DesktopShell::instance().window->exitPending()) {
    kLog.info("perfoming exit - no new account register");
    return false;
  }
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::networkChanged,
                             {{"noticed", noticed}, {"disconnected", disconnected}}));
  return false;
}

void CallControl::registerCMForNetworkChange(NetworkChangeCallback callback) {
  if (connectivity_) connectivity_->addCallback(std::move(callback));
}

// --- Actions.

void CallControl::doCall(const std::string& number, bool hidden, bool holdOtherCalls) {
  DialOptions options;
  options.hidden = hidden;
  options.holdOtherCalls = holdOtherCalls;
  (void)doCall(std::optional<std::string>(number), options);
}

rt::Task<std::shared_ptr<pj::UiCall>> CallControl::placeCall(CallRequest request) {
  DialOptions options;
  options.uri = std::move(request.uri);
  options.hidden = request.hidden;
  options.holdOtherCalls = request.holdOtherCalls;
  // The headers become a JSON object of lists, one list per name. With none, the option stays
  // unset and doCall() sends null.
  if (!request.headers.empty()) {
    Json headers = Json::object();
    for (const auto& [name, values] : request.headers) headers[name] = values;
    options.headers = std::move(headers);
  }
  std::optional<std::string> number;
  // An empty number counts as none, so a request without a URI as well is refused as having no
  // target.
  if (!request.number.empty()) number = request.number;
  auto dialing = doCall(std::move(number), std::move(options));
  co_return co_await dialing;
}

rt::Task<UiCallPtr> CallControl::doCall(std::optional<std::string> number, DialOptions options) {
  // The mode is also unset before the first report, which counts as not registered. The result is
  // then null, and only a visible call with a context gets a toast.
  if (mode_ != pj::Mode::registered) {
    kLog.info("cannot make a call, not registered");
    if (!options.hidden && options.ctx) toast(S::current().identityNotRegistered(), 10, options.ctx);
    co_return nullptr;
  }
  pj::NamedUri target;
  if (options.uri) {
    target = *options.uri;
    if (target.uri) {
      // Only the user part and the name of a given URI are kept. A target 123 on another host with
      // a port and parameters is dialled as 123 at our own domain, without them.
      target.uri->host = config_->getIdentity().domain;
      target.uri->port.reset();
      target.uri->uriParams.clear();
      target.uri->userParams.clear();
      target.uri->headers.clear();
    }
  } else if (number) {
    auto params = config_->getIdentity().params();
    target = pj::NamedUri(*number, &params, config_->getTelephony().dialWithoutCheck.value_or(false));
  } else {
    kLog.severe("cannot make a call, missing target");
    if (!options.hidden && options.ctx) toast("Cannot make a call, missing target.", 10, options.ctx);
    co_return nullptr;
  }
  // A number from a directory, the clipboard or a PBX answer may be of any
  // length; the engine would spend seconds parsing it on the SIP thread.
  if (auto why = pj::sipTargetBeyondBounds(target)) {
    kLog.warning("cannot make a call, the target is too long: " + *why);
    if (!options.hidden) toast(S::current().numberTooLongToCall(), 10, options.ctx ? options.ctx : viewContext_);
    co_return nullptr;
  }
  // A visible dial replaces an outgoing call that is still being set up, so two do not run side by
  // side. A hidden one leaves the user's call alone.
  if (!options.hidden) {
    auto calling = repository_.getByState({pj::CallState::calling});
    if (!calling.empty()) {
      kLog.severe("terminating " + calling.front()->toString() + " to start new call to " + target.toString());
      calling.front()->hangUp();
    }
  }
  // Comes before the new call is requested, so that the connected calls are asked to hold before
  // the new one can connect.
  if (options.holdOtherCalls) repository_.holdActiveCalls();
  rt::Completer<UiCallPtr> slot;
  // Stored before the message leaves, so that the announcement finds it. onNewCall() completes it
  // with the new call, provided that call is not an incoming one.
  pendingDial_ = slot;
  Json fields{{"target", target.toJson()}, {"hidden", options.hidden}, {"headers", options.headers.value_or(Json())}};
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::newCall, fields));
  try {
    auto waiting = rt::withTimeout(slot.task(), kDialWait);
    // Waits for the announcement, not for the other side to answer. After kDialWait the caller
    // gets null.
    co_return co_await waiting;
  } catch (const rt::TimeoutError&) {
    co_return nullptr;
  }
}

// Dials now when registered. Otherwise it waits for a registration report and dials on the first
// one that says registered, or gives null after kRegisterWait. The listener and the timer share
// one result, and the token keeps both from touching a call control that is gone.
rt::Task<UiCallPtr> CallControl::doCallWaitForRegister(std::string number) {
  if (mode_ == pj::Mode::registered) {
    auto dialling = doCall(std::optional<std::string>(number), DialOptions{});
    co_return co_await dialling;
  }
  std::weak_ptr<bool> alive = alive_;
  rt::Completer<UiCallPtr> result;
  // The address of result makes the key unique among callers waiting at the same time: it lies in
  // this coroutine's own frame, which exists until the wait is over.
  CallbackKey waitKey{&result, 7};
  registerVoidFor(
      waitKey,
      [this, alive, waitKey, number, result] {
        if (!alive.lock() || mode_ != pj::Mode::registered) return;
        // Removed before dialling, so that a further report of the registered mode does not dial
        // the number again.
        deregister(waitKey);
        auto dialling = doCall(std::optional<std::string>(number), DialOptions{});
        // The task is captured by its own callback so that its result can be read there. A dial
        // that threw gives null, so the waiting caller gets an answer either way.
        dialling.onDone([dialling, result] {
          try {
            result.complete(dialling.result());
          } catch (const std::exception& e) {
            kLog.info(std::string("doCallWaitForRegister: do call failed with ") + e.what());
            result.complete(nullptr);
          }
        });
      },
      {static_cast<int>(CcChange::regStateChanged)});
  rt::startTimer(kRegisterWait, [this, alive, waitKey, result] {
    if (result.isCompleted() || !alive.lock()) return;
    deregister(waitKey);
    // A dial already under way gives the result itself.
    if (mode_ == pj::Mode::registered) return;
    kLog.info("cannot make a call, still not registered after some waiting time");
    result.complete(nullptr);
  });
  auto waiting = result.task();
  co_return co_await waiting;
}

// The shared answer logic decides which call was really answered and may return none; the main
// call changes only with an answered call.
void CallControl::answer(UiCallPtr call) {
  auto answered = commonAnswer(repository_, call);
  if (answered) setNewMain(answered);
}

// Tries three ways in turn: the call with this uuid, else the only incoming call there is, else
// the uuid is remembered for a call not announced yet. With several incoming calls none is guessed
// at, and the uuid waits for onNewCall().
void CallControl::answerUuid(const std::string& uuid) {
  if (auto call = repository_.getByUuid(uuid)) {
    call->accept();
    return;
  }
  auto incoming = repository_.getByState({pj::CallState::incoming});
  if (incoming.size() == 1) {
    incoming.front()->accept();
    return;
  }
  if (incoming.size() > 1) kLog.info("multiple incoming calls, not matching the uuid " + uuid + ", can't answer now");
  uuidToAnswer_ = uuid;
}

void CallControl::doHangup() {
  // In a conference mainCall() is its first call, so the second one is hung up separately below.
  if (auto main = mainCall()) main->hangUp();
  if (conference_) {
    conference_->secondCall->hangUp();
    conference_->destroy();
    conference_.reset();
  }
}

void CallControl::toggleHold(UiCallPtr call) {
  if (!call) call = mainCall();
  if (!call) return;
  // The call is about to be resumed, so connected calls are held first to keep two from being
  // active together. When the call is being put on hold, the others stay as they are.
  if (call->isHeld) repository_.holdActiveCalls();
  // Either member stands for the whole conference, which switches both of its calls.
  if (conference_ && (isA(call, conference_->firstCall) || isA(call, conference_->secondCall))) {
    conference_->toggleHold();
  } else {
    call->toggleHold();
  }
}

void CallControl::toggleMic() {
  if (conference_) {
    conference_->toggleMicMute();
  } else if (auto main = mainCall()) {
    main->toggleMicMute();
  }
}

void CallControl::toggleSpeaker() {
  // The flag flips even with no call present, and the new value then has no call to go to.
  speakerActive = !speakerActive;
  if (conference_) {
    conference_->activateSpeaker(speakerActive);
  } else if (auto main = mainCall()) {
    main->activateSpeaker(speakerActive);
  }
}

void CallControl::splitConference() {
  if (!conference_) {
    kLog.warning("Cannot find conference to split");
    return;
  }
  conference_->split();
  // Without a second call setNewMain() sees a difference from the present pair, destroys the
  // conference and keeps its first call as the main one. The call is passed by value, so it
  // survives the reset of conference_.
  setNewMain(conference_->firstCall);
}

void CallControl::playBusyTone() {
  std::string locale = S::currentLocaleName();
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = locale.find('_', start);
    parts.push_back(locale.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // The country follows the underscore when there are exactly two parts: "de_DE" gives "DE". A
  // plain "de" gives "de", and a name of three parts such as "zh_Hans_CN" gives its first, "zh".
  std::string country = parts.size() == 2 ? parts[1] : parts[0];
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::playTone,
                             {{"tone", "busy"}, {"country", country}}));
  std::weak_ptr<bool> alive = alive_;
  // The tone has no end of its own here, so a timer ends it.
  rt::startTimer(kBusyToneFor, [this, alive] {
    if (alive.lock()) stopBusyTone();
  });
}

void CallControl::stopBusyTone() {
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::stopTone, {{"tone", "busy"}}));
}

void CallControl::playKnockTone() {
  // Remembered so that stopKnockTone(), which runs at nearly each check of the signalling, sends a
  // stop only when a knock was started.
  knockPlaying_ = true;
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::playTone, {{"tone", "knock"}}));
}

void CallControl::stopKnockTone() {
  if (!knockPlaying_) return;
  knockPlaying_ = false;
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::stopTone, {{"tone", "knock"}}));
}

void CallControl::onPendingMessageSent(const Json& map) {
  auto status = pj::optionalInt(map, "status").value_or(-1);
  std::string reason = pj::optionalText(map, "reason").value_or("");
  std::optional<MessageData> data;
  if (map.contains("pendingMessage") && map["pendingMessage"].is_object()) {
    data = MessageData::fromJson(map["pendingMessage"]);
  }
  auto to = pj::NamedUri::parse1(pj::optionalText(map, "to").value_or(""), true);
  // The text is stored only once a 2xx status confirms it: 202 stores it, while 300, or a report
  // without a status (-1), leads to the toast. A missing recipient or message does the same.
  if (data && to && to->uri && status >= 200 && status < 300) {
    (void)MessageHelper::instance().storeData(to->uri->userAtHost(), *data);
    return;
  }
  toast(S::current().messageSendFailed(static_cast<int>(status), reason), 15);
}

// --- Main call.

UiCallPtr CallControl::mainCall() const { return conference_ ? conference_->firstCall : mainCall_; }

// Makes call the main call and, when second is given, forms a conference. The same pair as now
// changes nothing and sends no event. Without second an existing conference is destroyed. With
// second an existing one is rebuilt around its previous first call, while a new one starts with
// call.
UiCallPtr CallControl::setNewMain(UiCallPtr call, UiCallPtr second) {
  UiCallPtr currentSecond = conference_ ? conference_->secondCall : nullptr;
  if (isA(mainCall(), call) && isA(currentSecond, second)) return mainCall_;
  // Read before mainCall_ and conference_ change, because mainCall() depends on both.
  UiCallPtr head = mainCall();
  mainCall_ = call;
  if (!second) {
    if (conference_) {
      conference_->destroy();
      conference_.reset();
    }
  } else {
    if (conference_) {
      conference_->destroy();
      conference_.reset();
    } else {
      head = mainCall_;
    }
    if (head) {
      conference_ = std::make_unique<pj::Conference>(head, second);
      conference_->initialize();
    }
  }
  // Comes last, so listeners asking for mainCall() see the finished arrangement.
  notify({CcChange::newMainCall});
  return mainCall_;
}

// Runs after each batch of repository events. A main call that is held or disconnected gives way
// to the best other candidate. If a held call is the only one and there is no conference, it is
// chosen again and setNewMain() finds nothing to do.
void CallControl::fixMainCallDueToRepoEvts() {
  auto main = mainCall();
  if (main && (main->state() == pj::CallState::disconnected || main->state() == pj::CallState::held)) {
    setNewMain(getBestNextPrimary());
    return;
  }
  // The main call is fine, so what remains to check is whether the second member of a conference
  // is still among the visible calls. If not, the conference ends and the main call stays.
  if (!conference_) return;
  for (const auto& call : repository_.getAll(true)) {
    if (isA(call, conference_->secondCall)) return;
  }
  setNewMain(main);
}

UiCallPtr CallControl::getBestNextPrimary() const {
  // The order of states is the order of preference, and within one state the oldest call wins.
  // With a held call and a newer incoming one, the incoming one is chosen.
  auto calls = repository_.getByState(
      {pj::CallState::calling, pj::CallState::incoming, pj::CallState::connected, pj::CallState::held});
  return calls.empty() ? nullptr : calls.front();
}

// --- Signalling.

bool CallControl::hasIncomingCall() const { return !repository_.getByState({pj::CallState::incoming}).empty(); }

// Decides anew from the present calls what should sound, so it can run after any event. No
// incoming call: silence. One while the main call is not connected: ringtone and headset. One
// during a connected call: only the knock, if the setting allows it.
void CallControl::checkIfSignaling() {
  bool knock = config_->getTelephony().signalCallWaiting;
  // Turning the setting off must end a knock already sounding, as the branches below only start
  // one or leave it.
  if (!knock) stopKnockTone();
  auto incoming = repository_.getByState({pj::CallState::incoming});
  auto& shell = DesktopShell::instance();
  if (incoming.empty()) {
    shell.ringtone->stop();
    shell.headset->setRinging(false);
    stopKnockTone();
    return;
  }
  if (!mainCall_ || mainCall_->state() != pj::CallState::connected) {
    shell.ringtone->play();
    shell.headset->setRinging(true);
    stopKnockTone();
  } else {
    shell.ringtone->stop();
    shell.headset->setRinging(false);
    if (knock) playKnockTone();
  }
  for (const auto& call : incoming) {
    // An incoming call is followed until it stops ringing, because an answer changes its state
    // without a repository event. checkIfSignalingCall() removes the listener.
    call->registerFor(key(2), [this](const auto& events) { checkIfSignalingCall(events); },
                      {static_cast<int>(CallChange::state)});
  }
}

void CallControl::checkIfSignalingCall(const std::vector<CallEvent>& events) {
  for (const auto& event : events) {
    auto* call = event.call;
    if (!call) continue;
    // An incoming call may pass through the early state before it is answered, and rings there
    // too. Any other state ends the following of this call, and the signalling is then worked out
    // again.
    bool ringing = call->callData.direction == Direction::incoming &&
                   (call->invState == pj::PjInvState::incoming || call->invState == pj::PjInvState::early);
    if (!ringing) call->deregister(key(2));
  }
  checkIfSignaling();
}

namespace {
// Picture-in-picture ends with every call; the runner decides whether one runs.
rt::Task<void> closePipAfterCall() {
  auto asking = desktop::PipHandler::isPipActive();
  co_await asking;
  auto close = desktop::PipHandler::closePip();
  co_await close;
}
}  // namespace

// Ended calls are taken out of the state listening and reported in one go. The signalling is
// checked after any change, since a new call may have to ring and an ended one to fall silent.
void CallControl::checkIfSignalingRepo(const std::vector<RepoEvent<pj::UiCall>>& events) {
  std::vector<RepoEvent<pj::UiCall>> obsoleted;
  for (const auto& event : events) {
    if (event.change == RepoChange::callObsoleted) {
      obsoleted.push_back(event);
      event.call->deregister(key(2));
    }
  }
  if (!obsoleted.empty()) {
    onCallObsoleted(obsoleted);
    auto closing = closePipAfterCall();
    (void)closing;
  }
  checkIfSignaling();
}


void CallControl::onCallObsoleted(const std::vector<RepoEvent<pj::UiCall>>& events) {
  // Tells the user why a call ended that they did not end themselves. Hidden calls and those hung
  // up on this side are passed over; the stored record state and direction choose the text.
  const S& texts = S::current();
  for (const auto& event : events) {
    const auto& call = event.call;
    if (call->hidden || call->callData.terminatedLocally.value_or(false)) continue;
    std::string name = call->remoteInfo.anonymous ? texts.anonymousCallNr() : call->remoteInfo.getPuiName();
    auto state = call->callData.state;
    auto direction = call->callData.direction;
    if (state == CallRecordState::missed && direction == Direction::outgoing) {
      playBusyTone();
      auto code = call->callData.lastStatus ? call->callData.lastStatus->code : std::nullopt;
      // 486 is SIP's Busy Here and 480 its Temporarily Unavailable. Any other code, or none at
      // all, gets the general text.
      toast(code == 486   ? texts.thisRemoteIsBusy(name)
            : code == 480 ? texts.thisRemoteIsUnavailable(name)
                          : texts.callTerminatedByThisRemote(name),
            5);
    } else if (state == CallRecordState::answeredElsewhere && direction == Direction::incoming) {
      toast(texts.callRecStateAnsweredElsewhere(), 5);
    } else if (call->transferTarget) {
      // Transferred: the call went on elsewhere.
    } else {
      toast(texts.callTerminatedByThisRemote(name), 5);
    }
  }
}

// --- Ringing notification.

void CallControl::onRingingNotification(const Json& map) {
  // Handles two kinds of report. A delegated one asks this worker to show the ringing notice or to
  // take it away; any other reports an action chosen on a notice shown elsewhere, which is carried
  // out on the call.
  auto callId = pj::optionalInt(map, "callId");
  if (pj::optionalBool(map, "delegated").value_or(false)) {
    if (pj::optionalBool(map, "show").value_or(false)) {
      std::string name = pj::optionalText(map, "name").value_or("");
      if (name == "anonymous") name = S::current().anonymousCall();
      std::weak_ptr<bool> alive = alive_;
      // Builds one handler for each action. It may be invoked long after this method has returned,
      // so it holds the call id by value and checks the token first.
      auto handler = [this, alive, callId](pj::CallAction action) {
        return [this, alive, callId, action](const std::optional<std::string>&) {
          if (alive.lock()) (void)actOnNotificationAction(callId, action);
          return true;
        };
      };
      showRingingNotification(pj::optionalText(map, "uuid"), name, pj::optionalText(map, "subtitle").value_or(""),
                              pj::optionalText(map, "group").value_or(""),
                              pj::optionalText(map, "exchange").value_or(""), handler(pj::CallAction::answer),
                              handler(pj::CallAction::decline));
    } else {
      // The kept announcement goes too, or it would appear for a call that no longer rings once
      // the window leaves the front.
      unseenRinging_.reset();
      dismissNotice(ringingNotice_);
    }
    return;
  }
  if (auto action = pj::optionalEnum<pj::CallAction>(map, "action")) (void)actOnNotificationAction(callId, *action);
}

void CallControl::onAppStateChange() {
  // Only leaving the front matters: coming to the front shows nothing new.
  if (AppState::instance().inFront()) return;
  const auto ringing = repository_.getByState({pj::CallState::incoming});
  // Rung unseen: unanswered, it is a missed call to announce.
  for (const auto& call : ringing) call->appWasActive = false;
  if (!unseenRinging_) return;
  // Moved out and cleared before the showing, which may store a fresh one in the same member if
  // the window is back in front.
  UnseenRinging unseen = std::move(*unseenRinging_);
  unseenRinging_.reset();
  // The call ended or was answered while the window was in front, so the kept announcement is
  // dropped.
  if (ringing.empty()) return;
  showRingingNotification(std::move(unseen.uuid), unseen.name, unseen.subtitle, unseen.group, unseen.exchange,
                          std::move(unseen.onAnswer), std::move(unseen.onDecline));
}

}  // namespace call_control

// Joins the caller's user part, the group and the exchange, leaving out what is empty. A part that
// comes first keeps its capital, a later one is lowered. If the texts read "To group" and "Via",
// then 100, Sales and Main give "100 to group Sales via Main"; without a user it is "To group
// Sales via Main".
std::string call_control::ringingBody(const std::string& subtitle, const std::string& group, const std::string& exchange) {
  const S& texts = S::current();
  // Names from outside: a direction control in one would turn the words
  // around it round.
  std::string user = helper::insertedText(userOf(subtitle).value_or(""));
  std::string groupPart;
  if (!group.empty()) {
    groupPart = (user.empty() ? texts.toGroup() : " " + lower(texts.toGroup())) + " " + helper::insertedText(group);
  }
  std::string exchangePart;
  if (!exchange.empty()) {
    exchangePart = (user.empty() && groupPart.empty() ? texts.viaExchange() : " " + lower(texts.viaExchange())) + " " +
                   helper::insertedText(exchange);
  }
  std::string body = user + groupPart + exchangePart;
  // When none of the parts has text, the subtitle is shown as it came, with its direction controls
  // closed.
  return body.empty() ? helper::closedDirections(subtitle) : body;
}

namespace call_control {

void CallControl::showRingingNotification(std::optional<std::string> uuid, const std::string& name,
                                          const std::string& subtitle, const std::string& group,
                                          const std::string& exchange,
                                          pj::NotificationManager::ActionHandler onAnswer,
                                          pj::NotificationManager::ActionHandler onDecline) {
  // A desk phone never swallows a call: the modal exit question would cover
  // the ringing screen and take its clicks.
  DesktopShell::instance().window->giveWayToCall();
  // With this setting the window itself is the announcement, so no notice is created.
  if (focusSetting_) {
    DesktopShell::instance().window->showAndFocus();
    return;
  }
  // A window that cannot be seen announces its calls, whatever has the
  // focus; one in front announces them when it goes out of front.
  if (AppState::instance().inFront()) {
    kLog.info("[NotifDiag] ringing in front: announced once the window goes out of front");
    unseenRinging_ = UnseenRinging{std::move(uuid), name, subtitle, group, exchange, std::move(onAnswer),
                                   std::move(onDecline)};
    return;
  }
  // The notice is about to be shown, so a kept announcement from an earlier ringing must not
  // follow it.
  unseenRinging_.reset();
  std::string title;
  // The title is the best name at hand: the call's display name, else the user part of the given
  // name, else that name as it is. The call may not be filed yet, which leaves the later choices.
  if (auto call = repository_.getByUuid(uuid.value_or(""))) title = call->remoteInfo.user.displayName.value_or("");
  if (title.empty()) title = userOf(name).value_or("");
  if (title.empty()) title = name;
  ringingNotice_ = notices().createCallNotification(title, ringingBody(subtitle, group, exchange),
                                                    std::move(onAnswer), std::move(onDecline));
  ringingNotice_->show();
  // A tap on an earlier notice must not keep this new one from being shown again after an unlock.
  suppressUnlockRefresh_ = false;
}

// Answers or declines the call a notice was about. The id may belong to a call that is gone by the
// time the user reacts, or be missing; both are logged and ignored. Any action other than decline
// counts as answering.
rt::Task<void> CallControl::actOnNotificationAction(std::optional<std::int64_t> callId, pj::CallAction action) {
  std::string idText = callId ? std::to_string(*callId) : "null";
  kLog.info("[NotifDiag] _actOnNotificationAction entered at " + nowText() + ": callId=" + idText +
            " action=" + std::string(enumName(action)));
  UiCallPtr call = callId ? repository_.getCall(*callId) : nullptr;
  if (!call) {
    kLog.fine("act on notification call for " + idText + " not found action=" + std::string(enumName(action)));
    co_return;
  }
  kLog.fine("act on notification callback for " + call->uuid + " -> " + std::string(enumName(action)));
  if (action == pj::CallAction::decline) {
    call->hangUp();
  } else {
    answer(call);
    // The zero delay lets the present turn finish before the window is raised.
    rt::startTimer(rt::Duration(0), [] { DesktopShell::instance().window->showAndFocus(); });
  }
}

// Shows the ringing notice again after the session is unlocked. It needs a stored notice, a call
// still ringing and no earlier tap on the notice; otherwise it only logs why nothing is done.
void CallControl::refreshRingingNotificationOnUnlock() {
  kLog.info("[NotifDiag] onSessionUnlocked received at " + nowText());
  if (!ringingNotice_) {
    kLog.info("[NotifDiag] session unlock: no ringing notification stored, nothing to refresh");
    return;
  }
  if (!hasIncomingCall()) {
    kLog.info("[NotifDiag] session unlock: no incoming call ringing, skipping refresh");
    return;
  }
  if (suppressUnlockRefresh_) {
    kLog.info("[NotifDiag] session unlock: suppressed by an earlier notification tap, skipping refresh");
    // The suppression counts for one unlock only.
    suppressUnlockRefresh_ = false;
    return;
  }
  kLog.info("[NotifDiag] session unlock: dismissing stale ringing toast, will re-issue a fresh one");
  ringingNotice_->dismiss();
  // Two unlocks in quick succession leave one timer, and so the notice is shown once.
  if (unlockRefreshTimer_) unlockRefreshTimer_->cancel();
  std::weak_ptr<bool> alive = alive_;
  unlockRefreshTimer_ = rt::startTimer(kUnlockSettle, [this, alive] {
    if (!alive.lock()) return;
    // The call may have ended during the delay, so ringing is tested again; the notice may have
    // been taken away too, so it is tested before it is shown.
    if (!hasIncomingCall()) {
      kLog.info("[NotifDiag] session unlock: call ended during settle delay, not re-showing");
      return;
    }
    kLog.info("[NotifDiag] session unlock: re-issuing fresh ringing notification after settle delay at " + nowText());
    if (ringingNotice_) ringingNotice_->show();
  });
}

void CallControl::suppressPendingUnlockNotificationRefresh() {
  kLog.info(
      "[NotifDiag] notification tap: suppressing unlock refresh (flag + cancel pending timer + dismiss if already "
      "re-shown)");
  // The tap can come before, during or after the refresh: the flag stops an unlock still to come,
  // the cancelled timer one that is waiting, and the dismissal removes a notice already shown
  // again.
  suppressUnlockRefresh_ = true;
  if (unlockRefreshTimer_) unlockRefreshTimer_->cancel();
  if (ringingNotice_) {
    // A notice that cannot be dismissed must not keep the tap itself from being handled, so the
    // error is only logged.
    try {
      ringingNotice_->dismiss();
    } catch (const std::exception& e) {
      kLog.info(std::string("[NotifDiag] notification tap: dismiss after suppress failed, ") + e.what());
    }
  }
}

// --- Boot and exit.

void CallControl::setBootCompleted() {
  // Tells the SIP worker that the main worker is ready. Until the worker's port exists it tries
  // again every kBootRetry, without a limit. bootCompleted_ is set only once the message could be
  // addressed.
  BootTiming::instance().setStep("bootCompleted");
  // A direct call may come while a retry is waiting; cancelling that keeps a single chain of
  // retries.
  if (bootRetryTimer_) bootRetryTimer_->cancel();
  if (!rt::lookupPortByName("pjsipPort")) {
    bootMissCount_++;
    // The worker may simply be slow to start, so only every tenth miss is logged as severe.
    if (bootMissCount_ % 10 == 0) kLog.severe("got no isolate");
    std::weak_ptr<bool> alive = alive_;
    bootRetryTimer_ = rt::startTimer(kBootRetry, [this, alive] {
      if (alive.lock()) setBootCompleted();
    });
    return;
  }
  kLog.fine("sending initial packet to isolate");
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::provisoningDone,
                             {{"enabled", LiveConfig::instance().enableIdentity()}}));
  bootCompleted_ = true;
  // Follows the first message, which carries the enabled flag; the pair is what completes the
  // boot.
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::appState, {{"state", "resumed"}}));
  if (pendingLogPjToFile_) setLogPjToFile(*pendingLogPjToFile_);
}

// Ends telephony in order: hang up, wait for the unregistration, wait for the engine to stop, then
// dispose or resume. Each of the two waits is limited to kExitWait, so an unresponsive SIP worker
// delays the exit but cannot prevent it.
rt::Task<void> CallControl::exitRequested(bool disposeCC) {
  auto self = shared_from_this();  // lives until the exit is done
  // Stopped first, so that a network change cannot start a registration while this one is being
  // ended.
  if (connectivity_) connectivity_->dispose();
  for (const auto& call : repository_.getAll(false)) call->hangUp();
  const CallbackKey waitKey{this, 9};
  auto isOneOf = [this](std::initializer_list<pj::Mode> modes) {
    return mode_ && std::find(modes.begin(), modes.end(), *mode_) != modes.end();
  };
  // The other modes have no registration to wait for.
  if (isOneOf({pj::Mode::registered, pj::Mode::registering, pj::Mode::unregistering, pj::Mode::destroying})) {
    rt::Completer<void> unregistered;
    // In place before the identity is disabled, since that is what leads to the reports it waits
    // for. onRegState() sets mode_ before it notifies, so the test sees the new mode.
    registerFor(
        waitKey,
        [this, unregistered, isOneOf](const Events& events) {
          std::string names;
          for (const auto& event : events) {
            names += (names.empty() ? "" : ", ") + std::string(event.change == CcChange::regStateChanged
                                                                   ? "regStateChanged"
                                                                   : "terminatingAccount");
          }
          kLog.info("got " + names + " while waiting for unregistration mode: " + modeText(mode_));
          if (isOneOf({pj::Mode::failure, pj::Mode::idle, pj::Mode::destroyed})) unregistered.complete();
        },
        {static_cast<int>(CcChange::regStateChanged), static_cast<int>(CcChange::terminatingAccount)});
    // The change reaches the SIP worker through our own listener on this setting,
    // onIdentityEnableToggle().
    LiveConfig::instance().setEnableIdentity(false);
    kLog.info("waiting for unregistration");
    try {
      auto waiting = rt::withTimeout(unregistered.task(), kExitWait);
      co_await waiting;
    } catch (const rt::TimeoutError&) {
      kLog.warning("unregistration took too long, exiting now.");
    }
    kLog.info("unregistered");
    // The same key is used again for the second wait, so the first listener has to go before that.
    deregister(waitKey);
  }
  // A destroyed mode means that the engine has already reported its end; waiting for another
  // report would only run into the time limit.
  if (mode_ != pj::Mode::destroyed) {
    rt::Completer<void> terminated;
    registerVoidFor(
        waitKey, [terminated] { terminated.complete(); }, {static_cast<int>(CcChange::terminatingAccount)});
    sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::exitRequested,
                               {{"destroyEndpoint", true}, {"closeSoundDevice", false}}));
    kLog.info("waiting for termination");
    try {
      auto waiting = rt::withTimeout(terminated.task(), kExitWait);
      co_await waiting;
    } catch (const rt::TimeoutError&) {
      kLog.warning("termination took too long, exiting now.");
    }
    kLog.info("terminated");
    deregister(waitKey);
  }
  if (disposeCC) {
    dispose();
  } else if (connectivity_) {
    // Call control stays (the factory reset): it follows the network again.
    connectivity_->resume();
  }
  // Comes after the disposal, so that its log lines are written too.
  auto flushing = LogCentral::instance().flush();
  co_await flushing;
  kLog.info("shutting down now!");
  auto pause = rt::delay(rt::Duration(100));
  co_await pause;
}

// Takes call control out of service: it stops listening, tells the SIP worker, closes the port and
// gives up its place as the worker's instance. The object itself lives on while somebody still
// holds it.
void CallControl::dispose() {
  LiveConfig::instance().deregister(key());
  (void)config_->stopCfgListening();
  if (connectivity_) connectivity_->dispose();
  // Code that may run after this tests connectivity_ before using it.
  connectivity_.reset();
  mounted_ = false;
  // Must go out before closePort(): a later sendToPj() would open the port again.
  sendToPj(pj::encodeMessage(pj::MessageFlow::toSipWorker, pj::What::deregister));
  repository_.deregisterAll();
  deregisterAll();
  closePort();
  kLog.fine("disposed CallControl");
  if (&callControl() == this) installCallControl(nullptr);
  if (tInstance.get() == this) {
    // Dropped after this turn: the caller may still be running on it.
    auto keep = tInstance;
    tInstance.reset();
    // The posted empty task holds the last reference until the worker gets to it. Without a
    // current worker the reference ends with this block.
    if (auto* worker = rt::Worker::current()) worker->post([keep] {});
  }
}

}  // namespace call_control

// The first use on a thread creates call control with all its listeners. Code that only wants to
// know whether there is one asks CallControl::existing().
call_control::CallControl& cc() { return call_control::CallControl::create(); }
