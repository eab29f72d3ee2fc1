#pragma once
// The platform's connectivity as a test scripts it: the test hands lists to
// `listener` (the connectivity manager's) and sets what check() answers.
// Or a platform whose connectivity never changes.
#include "connectivity/connectivity_manager.h"

class ScriptedConnectivity : public ConnectivitySource {
 public:
  void subscribe(Listener l) override { listener = std::move(l); }
  void cancel() override {
    cancelled = true;
    listener = nullptr;
  }
  rt::Task<ConnectivityList> check() override { co_return checkAnswer; }

  Listener listener;
  ConnectivityList checkAnswer;
  bool cancelled = false;
};

// Nothing is ever reported, and a check finds no connection: call control
// goes by the registration alone.
class NoConnectivityChanges : public ConnectivitySource {
 public:
  void subscribe(Listener) override {}
  void cancel() override {}
  rt::Task<ConnectivityList> check() override { co_return ConnectivityList{}; }
};
