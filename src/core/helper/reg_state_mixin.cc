#include "helper/reg_state_mixin.h"

#include "call/call_control_services.h"

bool isUnregisteredMode(const std::optional<pj::Mode>& mode) {
  return !mode || *mode == pj::Mode::idle || *mode == pj::Mode::failure || *mode == pj::Mode::destroyed;
}

RegStateMixin::~RegStateMixin() {
  if (!listening_) return;
  cancelWhenCallControlInstalled(this);
  callControl().deregister({this});
}

void RegStateMixin::listenForRegState(Action onStart, Action onStop, Condition shouldRun) {
  onStart_ = std::move(onStart);
  onStop_ = std::move(onStop);
  shouldRun_ = std::move(shouldRun);
  listening_ = true;
  follow(callControl());
  onRegStateChanged();
}

void RegStateMixin::follow(CallControlServices& services) {
  services.registerVoidFor({this}, [this] { onRegStateChanged(); }, {static_cast<int>(CcChange::regStateChanged)});
  // Made before call control (the tray's menu is): the stand-in never
  // changes, so follow the real one once it is there.
  if (callControlInstalled()) return;
  whenCallControlInstalled(this, [this, &services] {
    services.deregister({this});
    follow(callControl());
    onRegStateChanged();
  });
}

void RegStateMixin::onRegStateChanged() {
  const std::optional<pj::Mode> mode = callControl().mode();
  if (mode == pj::Mode::registered && onStart_ && (!shouldRun_ || shouldRun_())) {
    onStart_();
    return;
  }
  if (isUnregisteredMode(mode) && onStop_ && (!shouldRun_ || !shouldRun_())) onStop_();
}
