#pragma once
// The gating and listener framework of the PBX feature managers.
//
// ApiAndRegStateMixin: registration gating plus the web API's readiness.
// FeatureStateManager: one on/off feature, its FeatureState and listeners.
// MonitoringMixin: listeners without arguments of managers with many states.
#include <functional>
#include <utility>
#include <vector>

#include "helper/data_types.h"
#include "helper/observe.h"
#include "helper/reg_state_mixin.h"

namespace feature_handling {

class ApiAndRegStateMixin : public RegStateMixin {
 public:
  ~ApiAndRegStateMixin() override;

  // apiStart runs while registered and the web API is ready (and the run
  // condition holds); apiStop when either goes away (and it fails).
  void listenForChanges(Action apiStart, Action apiStop, Condition shouldRun);
  void onPbxWapiReadinessChange();

 private:
  Action apiStart_;
  Action apiStop_;
  Condition shouldRun_;
  bool listening_ = false;
};

class FeatureStateManager : public ApiAndRegStateMixin {
 public:
  using Listener = std::function<void(FeatureState)>;

  FeatureState status() const { return status_; }
  // Calls every listener, in order, when the state really changes.
  void setStatus(FeatureState state);
  // Adds the listener unless its key is present; false when it was.
  bool registerStatusChangeListener(CallbackKey key, Listener listener);
  void unregisterStatusChangeListener(CallbackKey key);
  bool hasStatusListener(CallbackKey key) const;

 protected:
  // Run after a listener was added (re-reads of the PBX).
  virtual void onListenerAdded() {}

 private:
  FeatureState status_ = FeatureState::unknown;
  std::vector<std::pair<CallbackKey, Listener>> listeners_;
};

class MonitoringMixin {
 public:
  using Listener = std::function<void()>;

  // Adds the listener unless present, then calls it once (also when present).
  void registerStatusChangeListener(CallbackKey key, Listener listener);
  void unregisterStatusChangeListener(CallbackKey key);
  bool hasStatusListener(CallbackKey key) const;
  void informListeners();

 private:
  std::vector<std::pair<CallbackKey, Listener>> listeners_;
};

}  // namespace feature_handling
