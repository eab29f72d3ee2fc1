#pragma once
// The platform's connectivity as a test scripts it: the test hands lists to
// `listener` (the connectivity manager's) and sets what check() answers.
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
