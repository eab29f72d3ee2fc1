#pragma once
// Registration gating of the PBX feature managers: start while the account
// is registered (and the run condition, if any, holds), stop when the
// registration is gone (none, idle, failure, destroyed) and the run
// condition, if any, fails. Passing modes (registering, unregistering,
// destroying, noNetwork) change nothing.
#include <functional>

#include "pj/sip_enums.h"

class CallControlServices;

class RegStateMixin {
 public:
  using Action = std::function<void()>;
  using Condition = std::function<bool()>;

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

  Action onStart_;
  Action onStop_;
  Condition shouldRun_;
  bool listening_ = false;
};

// True for none and the modes without a registration.
bool isUnregisteredMode(const std::optional<pj::Mode>& mode);
