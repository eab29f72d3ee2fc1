#pragma once
// A SIP worker front for account tests: it records what the account sends
// to call control and announces, and hands out the configuration it is
// given. Touch it on the worker that runs the account.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pj/isolated/isolate_interface.h"

inline const char* kMakerDomain = "s0123456789.pbx.tovrproxy.net";

class TestFront : public pj::IsolateInterface {
 public:
  Identity identity;
  Telephony telephony;
  std::set<std::int64_t> known;
  CallRepository<pj::PjCall> repository;
  bool ccReachable = true;
  std::vector<Json> toCC;
  std::vector<pj::NewCall> newCalls;
  std::vector<std::string> checkSyncBodies;
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> wakeups;

  std::set<std::int64_t> knownCalls() const override { return known; }
  CallRepository<pj::PjCall>& calls() override { return repository; }
  Identity currentIdentity() const override { return identity; }
  Telephony currentTelephony() const override { return telephony; }
  void sendToCC(const Json& message) override { toCC.push_back(message); }
  bool canSendToCallControl() const override { return ccReachable; }
  void sendNewCall(const pj::NewCall& call) override { newCalls.push_back(call); }
  rt::Task<void> handleCheckSync(pj::SipMessage message) override {
    checkSyncBodies.push_back(message.body);
    return rt::Task<void>::done();
  }
  void wakeupFailed(std::int64_t code, const std::string&, const std::optional<std::string>& uuid) override {
    wakeups.emplace_back(code, uuid);
  }
};

inline Identity testIdentity(const std::string& domain = kMakerDomain, int port = 5060, bool secure = false) {
  Identity identity;
  identity.username = "alice";
  identity.password = "pw";
  identity.domain = domain;
  identity.port = port;
  identity.secure = secure;
  return identity;
}

