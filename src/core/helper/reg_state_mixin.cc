/*
 * Turns call control's mode changes into start and stop actions. listenForRegState stores the
 * actions, subscribes through follow and evaluates at once; later reports reach onRegStateChanged,
 * which starts on a registration and stops at once or after a grace timer when it is gone. The
 * time of the last start outlives a stop, while the seen flag is cleared by it, so the next
 * registration starts again without the repeat limit.
 */
#include "helper/reg_state_mixin.h"

#include "call/call_control_services.h"

bool isUnregisteredMode(const std::optional<pj::Mode>& mode) {
  return !mode || *mode == pj::Mode::idle || *mode == pj::Mode::failure || *mode == pj::Mode::destroyed;
}

RegStateMixin::~RegStateMixin() {
  *alive_ = false;
  lossGrace_.cancel();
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
    // The newly installed services may already be registered, and no change event would report
    // that.
    onRegStateChanged();
  });
}

void RegStateMixin::onRegStateChanged() {
  const std::optional<pj::Mode> mode = callControl().mode();
  if (mode == pj::Mode::registered) {
    lossGrace_.cancel();
    const auto now = rt::now();
    // A registration lost and back after 30 seconds ends here if the last start is under ten
    // minutes old: the timer is cancelled and neither action runs.
    if (registeredSeen_ && lastStart_ && now - *lastStart_ < kRepeatedStart) return;
    registeredSeen_ = true;
    lastStart_ = now;
    if (onStart_ && (!shouldRun_ || shouldRun_())) onStart_();
    return;
  }
  if (!isUnregisteredMode(mode)) return;
  if (lossGrace_.isActive()) return;  // an idle on the way back waits with the failure
  // Only a failure after a registered report gets the grace; a first registration that fails, or a
  // plain idle, stops at once.
  if (mode == pj::Mode::failure && registeredSeen_) {
    std::weak_ptr<bool> alive = alive_;
    lossGrace_ = rt::startTimer(kLossGrace, [this, alive] {
      if (!alive.lock()) return;
      // The mode is read anew because passing modes leave the timer running; an account that is
      // registering at this moment is not stopped.
      if (isUnregisteredMode(callControl().mode())) stop();
    });
    return;
  }
  stop();
}

void RegStateMixin::stop() {
  registeredSeen_ = false;
  if (onStop_ && (!shouldRun_ || !shouldRun_())) onStop_();
}
