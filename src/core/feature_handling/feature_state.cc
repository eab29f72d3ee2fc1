/*
 * Gates a feature's start and stop on PBX registration and web API readiness, and passes state
 * changes on to keyed listeners. Two triggers lead to the same pair of actions: the registration
 * callbacks and the readiness callback, which checks the registration itself. The two listener
 * lists keep one entry per key in order of registration. They differ on a repeated key: one
 * refuses it, the other calls the listener already stored.
 */
#include "feature_handling/feature_state.h"

#include <algorithm>

#include "call/call_control_services.h"
#include "feature_handling/pbx_web_api.h"
#include "logging/logger.h"

namespace feature_handling {
namespace {

const logging::Logger kLog("FeatureState");

template <typename L>
auto findKey(std::vector<std::pair<CallbackKey, L>>& list, CallbackKey key) {
  return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

ApiAndRegStateMixin::~ApiAndRegStateMixin() {
  // An object that never called listenForChanges has nothing registered under its address and
  // skips this.
  if (listening_) PbxWebApi::instance().deregister({this});
}

void ApiAndRegStateMixin::listenForChanges(Action apiStart, Action apiStop, Condition shouldRun) {
  apiStart_ = std::move(apiStart);
  apiStop_ = std::move(apiStop);
  shouldRun_ = std::move(shouldRun);
  listening_ = true;
  PbxWebApi::instance().registerVoidFor({this}, [this] { onPbxWapiReadinessChange(); },
                                        {static_cast<int>(PbxWapiChange::readyness)});
  listenForRegState(
      [this] {
        kLog.finest("reg state changed");
        if (PbxWebApi::instance().isReady()) apiStart_();
      },
      [this] { apiStop_(); }, shouldRun_);
}

void ApiAndRegStateMixin::onPbxWapiReadinessChange() {
  kLog.finest("readiness state changed");
  const bool registered = callControl().mode() == pj::Mode::registered;
  const bool ready = PbxWebApi::instance().isReady();
  // The run condition works both ways: start needs it true, stop needs it false. With "not
  // monitoring yet" as condition, readiness starts an idle manager and its loss stops only a
  // running one. An empty condition blocks neither.
  if (ready && (!shouldRun_ || shouldRun_()) && registered) apiStart_();
  if (!ready && (!shouldRun_ || !shouldRun_()) && registered) apiStop_();
}

void FeatureStateManager::setStatus(FeatureState state) {
  if (state == status_) return;
  status_ = state;
  // A copy: the list must not change under the calls.
  const auto listeners = listeners_;
  for (const auto& [key, listener] : listeners) listener(state);
}

bool FeatureStateManager::registerStatusChangeListener(CallbackKey key, Listener listener) {
  if (findKey(listeners_, key) != listeners_.end()) return false;
  listeners_.emplace_back(key, std::move(listener));
  onListenerAdded();
  return true;
}

void FeatureStateManager::unregisterStatusChangeListener(CallbackKey key) {
  auto it = findKey(listeners_, key);
  if (it != listeners_.end()) listeners_.erase(it);
}

void MonitoringMixin::registerStatusChangeListener(CallbackKey key, Listener listener) {
  auto it = findKey(listeners_, key);
  if (it == listeners_.end()) {
    listeners_.emplace_back(key, std::move(listener));
    it = std::prev(listeners_.end());
  }
  // Called through a copy, since the listener may unregister itself and so destroy the stored
  // function while it runs. For a known key this is the earlier listener; the new one is dropped.
  auto call = it->second;
  call();
}

void MonitoringMixin::unregisterStatusChangeListener(CallbackKey key) {
  auto it = findKey(listeners_, key);
  if (it != listeners_.end()) listeners_.erase(it);
}

void MonitoringMixin::informListeners() {
  // Copied so that listeners can register or unregister during the round; one removed meanwhile is
  // still called this time.
  const auto listeners = listeners_;
  for (const auto& [key, listener] : listeners) listener();
}

}  // namespace feature_handling

namespace feature_handling {

namespace {
template <typename List>
bool listed(const List& listeners, CallbackKey key) {
  for (const auto& [k, listener] : listeners) {
    if (k == key) return true;
  }
  return false;
}
}  // namespace

bool FeatureStateManager::hasStatusListener(CallbackKey key) const { return listed(listeners_, key); }
bool MonitoringMixin::hasStatusListener(CallbackKey key) const { return listed(listeners_, key); }

}  // namespace feature_handling
