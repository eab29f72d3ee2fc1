#pragma once
// Registration gating of the PBX feature managers: start while the account
// is registered (and the run condition, if any, holds), stop when the
// registration is gone (none, idle, failure, destroyed) and the run
// condition, if any, fails. Passing modes (registering, unregistering,
// destroying, noNetwork) change nothing.
//
// A registration that fails (failure) is given kLossGrace to come back (the
// account retries a lost connection within seconds) before the stop runs;
// an idle on the way back waits with it. A registered report while the
// managers run (a registration renewed, or back within the grace) starts
// them again at most every kRepeatedStart: a registrar that drops the
// connection again and again must not have the PBX web API asked again at
// each new registration.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "pj/sip_enums.h"
#include "runtime/clock.h"

class CallControlServices;

class RegStateMixin {
 public:
  using Action = std::function<void()>;
  using Condition = std::function<bool()>;

  static constexpr std::chrono::seconds kLossGrace{60};
  static constexpr std::chrono::minutes kRepeatedStart{10};

  RegStateMixin() = default;
  virtual ~RegStateMixin();
  RegStateMixin(const RegStateMixin&) = delete;
  RegStateMixin& operator=(const RegStateMixin&) = delete;

  // Keeps the actions, follows call control's regStateChanged (also of a
  // call control installed later than this listener) and evaluates once at
  // once.
  void listenForRegState(Action onStart, Action onStop, Condition shouldRun = {});
  void onRegStateChanged();

 private:
  void follow(CallControlServices& services);
  void stop();

  Action onStart_;
  Action onStop_;
  Condition shouldRun_;
  bool listening_ = false;
  // A registered report came since the last stop; when the start was last run for one.
  bool registeredSeen_ = false;
  std::optional<rt::TimePoint> lastStart_;
  rt::Timer lossGrace_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// True for none and the modes without a registration.
bool isUnregisteredMode(const std::optional<pj::Mode>& mode);
