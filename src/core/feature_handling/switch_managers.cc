/*
 * Keeps the state of three on/off features and switches two of them. Do-not-disturb learns its
 * state from the notifications of a feature-code subscription, while the other two read theirs
 * from the web API. A toggle first sets a turning state and then sends its request without looking
 * at the answer. The final state comes from what the PBX reports next: a notification for
 * do-not-disturb, a delayed read for call waiting.
 */
#include "feature_handling/switch_managers.h"

#include "call/call_control_services.h"
#include "feature_handling/pbx_answer.h"
#include "feature_handling/pbx_web_api.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace feature_handling {
namespace {

using namespace std::chrono_literals;

const logging::Logger kDndLog("DndManager");
const logging::Logger kCwLog("CallWaitingManager");
const logging::Logger kAutoLog("AutomaticCfgSwitchManager");

constexpr auto kCwReadAfterSwitch = 500ms;

}  // namespace

// ---- do-not-disturb ----

DndManager& DndManager::instance() {
  // One instance per thread, so a call from another thread would create a second manager with its
  // own state and subscription.
  thread_local DndManager manager;
  return manager;
}

DndManager::DndManager() {
  listenForChanges([this] { startMonitoring(); }, [this] { stopMonitoring(); }, [this] { return !handler_; });
}

DndManager::~DndManager() = default;

// handler_ is filled only after a successful start. A missing extension or a failed start leaves
// it null, so toggle keeps refusing and the condition passed in the constructor still holds.
void DndManager::startMonitoring() {
  const std::string ext = callControl().identity().getExtensionUser();
  if (ext.empty()) {
    kDndLog.info("Cannot subscribe without an extension (missing in settings->identity)");
    return;
  }
  auto handler = std::make_unique<FeatureHandler>("dnd(" + ext + ")", kDndLog.name(), offCode(ext), onCode(ext), 5);
  const bool started = handler->start(
      [this](const pj::HeaderMap&, const Json& xml) {
        setStatus(featureCodeIsOn(xml) ? FeatureState::on : FeatureState::off);
      },
      [this] { setStatus(FeatureState::unknown); });
  if (started) handler_ = std::move(handler);
}

void DndManager::stopMonitoring() {
  if (handler_) {
    handler_->stop([](const pj::HeaderMap&, const Json&) {}, [] {});
    handler_.reset();
  }
  setStatus(FeatureState::unknown);
}

void DndManager::toggle() {
  if (!handler_ || status() == FeatureState::unknown) {
    kDndLog.info("skipping dnd-toggle because subscription isn't established");
    return;
  }
  // Turning states count as their target, so a second toggle reverses the first before the PBX has
  // confirmed it: off gives turningOn, and the next call gives turningOff.
  const bool nextOn = status() == FeatureState::off || status() == FeatureState::turningOff;
  setStatus(nextOn ? FeatureState::turningOn : FeatureState::turningOff);
  if (PbxWebApi::instance().webApiFailed()) {
    handler_->setNextTogglesOn(nextOn);
    handler_->doFeatureCall();
    return;
  }
  // Not read: the NOTIFY of the subscription resolves the turning state.
  PbxWebApi::instance().setDnd(nextOn).ignoreError();
}

void PbxReadFeature::listenForPbxState() {
  listenForChanges([this] { getPbxState(); }, [this] { setStatus(FeatureState::unknown); },
                   [this] { return status() == FeatureState::unknown; });
}

// ---- call waiting ----

CwManager& CwManager::instance() {
  thread_local CwManager manager;
  return manager;
}

void CwManager::getPbxState() {
  whenAnswered(
      PbxWebApi::instance().getSubscriberProperties(), alive_,
      [this](const PbxAnswer& answer) {
        const Json* map = answerJson(answer);
        const Json* cw = map && map->is_object() && map->contains("cw") ? &(*map)["cw"] : nullptr;
        // A map without "cw" counts as off, whereas an answer that is no map, or a "cw" that is
        // itself a list or map, leaves the state unknown. So {"cw":1} is on, and {"cw":0} and {}
        // are off.
        if (!map || !map->is_object() || (cw && cw->is_structured())) {
          kCwLog.info("failed to get call-waiting-setting via http: " + answerForLog(answer));
          setStatus(FeatureState::unknown);
          return;
        }
        const bool on = cw && cw->is_number() && *cw == 1;
        setStatus(on ? FeatureState::on : FeatureState::off);
      },
      kCwLog, "error occured getting subscriber properties, ");
}

void CwManager::toggle() {
  const bool nextOn = status() == FeatureState::off || status() == FeatureState::turningOff;
  setStatus(nextOn ? FeatureState::turningOn : FeatureState::turningOff);
  PbxWebApi::instance().setCallWaiting(nextOn).ignoreError();
  // The timer may fire after the manager is gone, so it holds a weak reference and checks it
  // before touching `this`. The read it starts also corrects the turning state when the request
  // had no effect.
  std::weak_ptr<bool> alive = alive_;
  rt::startTimer(kCwReadAfterSwitch, [this, alive] {
    if (!alive.expired()) getPbxState();
  });
}

// ---- automatic configuration switch ----

AutoCfgSwitchManager& AutoCfgSwitchManager::instance() {
  thread_local AutoCfgSwitchManager manager;
  return manager;
}

void AutoCfgSwitchManager::getPbxState() {
  whenAnswered(
      PbxWebApi::instance().getAutoSwitch(), alive_,
      [this](const PbxAnswer& answer) {
        const Json* map = answerJson(answer);
        // Stricter than call waiting: a missing or non-boolean "autoswitch" gives unknown, not
        // off.
        if (map && map->is_object() && map->contains("autoswitch") && (*map)["autoswitch"].is_boolean()) {
          setStatus((*map)["autoswitch"].get<bool>() ? FeatureState::on : FeatureState::off);
          return;
        }
        kAutoLog.warning("failed to get system-config via http: " + answerForLog(answer));
        setStatus(FeatureState::unknown);
      },
      kAutoLog, "error occured getting autoswitch, ");
}

}  // namespace feature_handling
