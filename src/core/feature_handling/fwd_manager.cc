/*
 * Keeps target and state of the three forwarding cases in step with the PBX. The first web API
 * answer replaces all three FwdHandlers, which then subscribe to their feature codes. Subscription
 * events and requested changes go through onNewState, which schedules the re-read and the notice
 * to listeners, while later web API answers go through onHttpFwdUpdate, which writes the state
 * directly. Callbacks hold a weak reference to alive_, because handlers are replaced while timers
 * and subscriptions may still be pending.
 */
#include "feature_handling/fwd_manager.h"

#include <algorithm>

#include "call/call_control_services.h"
#include "feature_handling/pbx_answer.h"
#include "logging/logger.h"
#include "pj/types/sip_uri.h"

namespace feature_handling {
namespace {

using namespace std::chrono_literals;

const logging::Logger kLog("FwdManagerBase");
const logging::Logger kStdLog("FwdStdManager");

constexpr auto kResolveDelay = 3s;
constexpr auto kInformDelay = 3s;
constexpr std::array<FwdType, 3> kTypes{FwdType::busy, FwdType::immediate, FwdType::timeout};

// "*67*" / "*21*" / "*61*": the digits of the case's codes.
std::string_view codeDigits(FwdType type) {
  switch (type) {
    case FwdType::busy:
      return "67";
    case FwdType::immediate:
      return "21";
    case FwdType::timeout:
      return "61";
  }
  return "";
}

std::string extensionUser() { return callControl().identity().getExtensionUser(); }

// A scalar as text: a number as written in JSON, a text as it is.
std::optional<std::string> scalarText(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// For immediate, target 0301234 and extension 55 this gives "*21*0301234%2355", where "%23" is the
// URL-encoded "#". The target is inserted unchecked, so it has to be cleaned before.
std::string fwdOnCode(FwdType type, const std::string& target, const std::string& ext) {
  return "*" + std::string(codeDigits(type)) + "*" + target + "%23" + ext;
}

// Carries no target: immediate with extension 55 gives "%2321%2355", whatever number was set.
std::string fwdOffCode(FwdType type, const std::string& ext) {
  return "%23" + std::string(codeDigits(type)) + "%23" + ext;
}

std::optional<std::string> cleanForwardingTarget(const std::string& text) {
  auto [cleaned, isNumber] = pj::SipUri::cleanPhoneNumber(text, nullptr, true);
  if (!isNumber || !cleaned || cleaned->empty()) return std::nullopt;
  const std::string& nr = *cleaned;
  const std::size_t digitsFrom = nr[0] == '+' ? 1 : 0;
  // A lone "+" has no digits after it and is refused; "+49301234" passes.
  if (digitsFrom == nr.size()) return std::nullopt;
  const bool digits = std::all_of(nr.begin() + static_cast<long>(digitsFrom), nr.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  return digits ? cleaned : std::nullopt;
}

// ---- one case ----

FwdHandler::FwdHandler(FwdStdManager& manager, FwdType type, FwdSetting setting)
    : manager_(manager), type_(type), setting_(std::move(setting)) {}

FwdHandler::~FwdHandler() {
  resolveTimer_.cancel();
  informTimer_.cancel();
}

void FwdHandler::subscribe(const std::string& target, bool hideTarget) {
  if (target.empty()) {
    kLog.info("cannot subscribe to empty target");
    return;
  }
  // A target from the PBX or the user becomes part of a SIP address.
  if (!hideTarget && !cleanForwardingTarget(target)) {
    kLog.info("cannot subscribe to a target that is no phone number");
    return;
  }
  const std::string ext = extensionUser();
  std::string onCode = fwdOnCode(type_, target, ext);
  std::string offCode = fwdOffCode(type_, ext);
  if (handler_) {
    // The on code contains both target and extension, so comparing it is enough to see whether the
    // running subscription still fits. A change in either replaces it.
    if (handler_->onCode() == onCode) {
      kLog.fine("skipping subscribe to same target");
      return;
    }
    kLog.fine("replacing " + handler_->onCode() + " with subscription to " + onCode);
    handler_->stop([](const pj::HeaderMap&, const Json&) {}, [] {});
  }
  if (!hideTarget) setting_.target = target;
  handler_ = std::make_unique<FeatureHandler>("fwd " + ext, kLog.name(), std::move(offCode), std::move(onCode), 7);
  // The FeatureHandler's callbacks use `this`; the weak reference turns them into no-ops once this
  // FwdHandler has been destroyed.
  std::weak_ptr<bool> alive = alive_;
  handler_->start(
      [this, alive](const pj::HeaderMap&, const Json& xml) {
        if (!alive.expired()) onNewState(featureCodeIsOn(xml) ? FeatureState::on : FeatureState::off);
      },
      [this, alive] {
        if (!alive.expired()) onNewState(FeatureState::unknown);
      });
}

void FwdHandler::unsubscribe() {
  if (handler_ && callControl().mode() == pj::Mode::registered) {
    kLog.fine("stopping subscription to " + handler_->onCode());
    handler_->stop([](const pj::HeaderMap&, const Json&) {}, [] {});
  }
  // The state becomes unknown even when not registered and nothing could be stopped. handler_
  // stays in place; the next initial read replaces the whole FwdHandler.
  onNewState(FeatureState::unknown);
}

void FwdHandler::onNewState(FeatureState state) {
  // A repeated state returns before the timers are touched, so it neither delays the pending
  // notice nor restarts the re-read.
  if (state == setting_.state) return;
  setting_.state = state;
  // Each real change restarts both waits. With turningOn at 0 s and on at 1 s, the re-read is
  // cancelled and the listeners are told once, at 4 s.
  resolveTimer_.cancel();
  informTimer_.cancel();
  std::weak_ptr<bool> alive = alive_;
  if (state == FeatureState::off) {
    // The subscription follows the code of one target only, so off does not rule out a forward to
    // another number. The read brings the current number and state.
    getStateFromWebApi();
  } else if (state == FeatureState::turningOn || state == FeatureState::turningOff) {
    resolveTimer_ = rt::startTimer(kResolveDelay, [this, alive] {
      if (!alive.expired()) getStateFromWebApi();
    });
  }
  FwdStdManager* manager = &manager_;
  informTimer_ = rt::startTimer(kInformDelay, [manager, alive] {
    if (!alive.expired()) manager->informListeners();
  });
}

void FwdHandler::getStateFromWebApi() {
  // Without a usable initial read there is nothing to expect from the web API, and the
  // subscription alone keeps the state.
  if (!manager_.webApiAnswered()) return;
  FwdStdManager* manager = &manager_;
  // One answer covers all the cases, so it goes to the manager and may update the other two
  // handlers as well.
  whenAnswered(
      PbxWebApi::instance().getForwarding(), alive_,
      [manager](const PbxAnswer& answer) { manager->onHttpFwdUpdate(FwdStdManager::processJson(answer)); }, kLog,
      "error occured reading forwardings, ");
}

// ---- the manager ----

FwdStdManager& FwdStdManager::instance() {
  thread_local FwdStdManager manager;
  return manager;
}

FwdStdManager::FwdStdManager() {
  // handler() dereferences its slot unchecked, so all three must exist before listenForChanges can
  // trigger anything.
  for (FwdType type : kTypes) handlers_[static_cast<std::size_t>(type)] = std::make_unique<FwdHandler>(*this, type, FwdSetting{});
  listenForChanges([this] { startMonitoring(); }, [this] { stopMonitoring(); }, [this] { return !monitoring_; });
}

FwdStdManager::~FwdStdManager() = default;

bool FwdStdManager::isEnabled() const {
  return std::any_of(handlers_.begin(), handlers_.end(), [](const auto& h) {
    const FwdSetting& s = h->setting();
    return s.state == FeatureState::on && s.target && !s.target->empty();
  });
}

bool FwdStdManager::isUnknown() const {
  return std::all_of(handlers_.begin(), handlers_.end(),
                     [](const auto& h) { return h->state() == FeatureState::unknown; });
}

FwdReadMap FwdStdManager::processJson(const PbxAnswer& answer) {
  FwdReadMap result;
  const Json* map = answerJson(answer);
  if (!map || !map->is_object()) {
    kStdLog.info("failed to get forward-setting via http: " + answerForLog(answer));
    return result;
  }
  for (FwdType type : kTypes) {
    const std::string key(fwdFunctionName(type));
    auto state = map->find(key);
    // A missing or null case is left out of the result. onHttpFwdUpdate then keeps what it has,
    // while applyInitialRead takes the case as off.
    if (state == map->end() || state->is_null()) continue;
    FwdRead read;
    // Only the JSON number 1 means on; the text "1" or true reads as off. {"cfu": 1, "cfuNr":
    // "0301234"} gives immediate, on, with target 0301234.
    read.state = state->is_number() && *state == 1 ? FeatureState::on : FeatureState::off;
    if (auto nr = map->find(key + "Nr"); nr != map->end()) read.number = scalarText(*nr);
    result[type] = read;
  }
  return result;
}

bool FwdStdManager::startMonitoring() {
  if (!PbxWebApi::instance().isReady()) {
    kLog.severe(
        "cannot start fwd-monitoring, missing web-access (missing in settings->identity: apiPassword, extension, "
        "domain)");
    return false;
  }
  // Set before the answer arrives, so that the run condition already fails and a further readiness
  // change does not start a second read.
  monitoring_ = true;
  whenAnswered(
      PbxWebApi::instance().getForwarding(), alive_,
      [this](const PbxAnswer& answer) {
        // Monitoring may have stopped while the read was under way; the late answer must not bring
        // the subscriptions back.
        if (!monitoring_) return;
        applyInitialRead(processJson(answer));
      },
      kLog, "error occured reading forwardings, ");
  return true;
}

void FwdStdManager::applyInitialRead(const FwdReadMap& read) {
  // An empty result, from a failed read or an answer without any of the cases, also turns off the
  // later re-reads in getStateFromWebApi.
  webApiAnswered_ = !read.empty();
  for (FwdType type : kTypes) {
    FwdSetting setting;
    setting.state = FeatureState::off;
    if (auto it = read.find(type); it != read.end()) {
      setting.state = it->second.state;
      setting.target = it->second.number;
    }
    // Destroys the previous handler with its timers, so references obtained from get() or
    // handler() must not be kept across this call.
    handlers_[static_cast<std::size_t>(type)] = std::make_unique<FwdHandler>(*this, type, std::move(setting));
  }
  informListeners();
  const std::string ext = extensionUser();
  for (FwdType type : kTypes) {
    FwdHandler& h = handler(type);
    // A copy, because subscribe assigns to the very setting this comes from.
    const std::optional<std::string> target = h.setting().target;
    if (target && !target->empty()) {
      h.subscribe(*target);
    } else if (!ext.empty()) {
      // Without a target the own extension fills the code's target field. It stays out of the
      // setting, so isEnabled does not take it for a forward, yet a FeatureHandler exists that can
      // dial the off code.
      h.subscribe(ext, true);
    }
  }
}

void FwdStdManager::stopMonitoring() {
  monitoring_ = false;
  for (auto& h : handlers_) h->unsubscribe();
}

void FwdStdManager::onHttpFwdUpdate(const FwdReadMap& read) {
  bool changed = false;
  for (const auto& [type, value] : read) {
    FwdHandler& h = handler(type);
    if (value.number && !value.number->empty() && value.number != h.setting().target) {
      h.subscribe(*value.number);
      changed = true;
    }
    if (value.state != h.state()) {
      // Written directly, since onNewState would answer off with another web API read and delay
      // the notice by 3 s.
      h.setting().state = value.state;
      changed = true;
    }
  }
  if (changed) informListeners();
}

void FwdStdManager::requestChange(FwdType type, const FwdSetting& wanted, bool nrChanged) {
  FwdSetting& current = get(type);
  // The live setting passed back to its own manager asks for no change.
  if (&wanted == &current) return;
  FwdSetting want = wanted;
  if (!want.target) want.target = current.target;
  kLog.info("FwdStdManager: requesting forward " + std::string(fwdTypeName(type)) + " to be set to " +
            featureStateName(want.state) + " (target=" + want.target.value_or("null") + ")");
  const bool wantOn = want.state == FeatureState::on || want.state == FeatureState::turningOn;
  const bool wantOff = want.state == FeatureState::off || want.state == FeatureState::turningOff;
  if (wantOn && (!want.target || want.target->empty())) {
    kLog.info("cannot enable forwarding without a target");
    return;
  }
  if (!wantOn && !wantOff) {
    kLog.fine("requesting forward-states other than on or off is not supported");
    return;
  }
  // The target goes into dialled codes and SIP addresses: numbers only.
  if (wantOn || nrChanged) {
    std::optional<std::string> cleaned = want.target ? cleanForwardingTarget(*want.target) : std::nullopt;
    if (!cleaned) {
      kLog.info("refusing forwarding target that is no phone number");
      return;
    }
    want.target = cleaned;
  }
  FwdHandler& h = handler(type);
  if (wantOn) {
    // The order matters: subscribing first makes the handler's on code carry the new target, which
    // requestToTurnOn dials if the web API has failed.
    h.subscribe(*want.target);
    h.onNewState(FeatureState::turningOn);
    requestToTurnOn(type, *want.target);
    return;
  }
  if (nrChanged) {
    h.subscribe(*want.target);
  } else {
    h.onNewState(FeatureState::turningOff);
  }
  requestToTurnOff(type, nrChanged ? want.target : std::nullopt);
}

void FwdStdManager::requestToTurnOn(FwdType type, const std::string& target) {
  if (PbxWebApi::instance().webApiFailed()) {
    if (FeatureHandler* code = handler(type).featureHandler()) code->doFeatureCall(code->onCode());
    return;
  }
  // The result is not looked at here. The subscription reports the new state, or the re-read that
  // turningOn scheduled finds it.
  PbxWebApi::instance().setForwarding(type, true, target).ignoreError();
}

void FwdStdManager::requestToTurnOff(FwdType type, const std::optional<std::string>& number) {
  if (PbxWebApi::instance().webApiFailed()) {
    if (FeatureHandler* code = handler(type).featureHandler()) code->doFeatureCall(code->offCode());
    return;
  }
  PbxWebApi::instance().setForwarding(type, false, number).ignoreError();
}

}  // namespace feature_handling
