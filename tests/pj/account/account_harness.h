#pragma once
// The SIP account on a worker with the virtual clock, a test front and the
// fake engine library, which records every request. Engine events are
// handed to the account directly, in the worker's turn.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <vector>

#include "fake_wrapper.h"
#include "pj/isolated/account.h"
#include "runtime/clock.h"
#include "worker_test_util.h"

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

// A registrar answer: the SIP message object the engine sends in events.
inline Json registrarAnswer(int code, const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& reason = "OK") {
  Json list = Json::array();
  for (const auto& [name, value] : headers) list.push_back({{"name", name}, {"printed", name + ": " + value}});
  return {{"method", "REGISTER"}, {"code", code}, {"reason", reason}, {"headers", list}, {"body", ""}};
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::Clock::setInstance(clock);
    fake_wrapper::reset();
    worker = std::make_unique<ScopedWorker>("pj");
    front.alive = true;
    front.enabled = true;
    front.identity = testIdentity();
    runOn(**worker, [this] {
      account = std::make_unique<pj::Account>(front);
      account->registerCallback({this}, [this](const std::vector<pj::AccountEvent>& list) {
        for (const auto& e : list) events.push_back(e);
      });
    });
  }
  void TearDown() override {
    runOn(**worker, [this] { account.reset(); });
    worker.reset();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }

  template <typename F>
  auto on(F fn) {
    return runOn(**worker, std::move(fn));
  }
  void settle() {
    runOn(**worker, [] {});
    runOn(**worker, [] {});
  }
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    settle();
  }
  // The decision of onNewIdSettings, run to its end.
  bool newIdSettings(const Identity& identity, bool force = false, bool enable = true) {
    return awaitOn(**worker, [this, identity, force, enable] { return account->onNewIdSettings(enable, identity, force); });
  }
  void event(void (pj::Account::*handler)(const Json&), Json e) {
    on([this, handler, e] { (account.get()->*handler)(e); });
    settle();
  }
  std::vector<Json> sent(const std::string& what) { return fake_wrapper::requestsNamed(what); }
  std::size_t requestCount() { return fake_wrapper::requests().size(); }
  pj::Mode mode() {
    return on([this] { return account->mode(); });
  }
  // Registers with the engine's answers: account 0, then a 200.
  void registerAccount(std::vector<std::pair<std::string, std::string>> headers = {{"Server", "Tovrandel Bastrion 2.6.1"}}) {
    ASSERT_TRUE(newIdSettings(front.identity));
    event(&pj::Account::onAccountAdded, {{"what", "accountAdded"}, {"accId", 0}, {"status", 0}});
    event(&pj::Account::onRegStarted, {{"what", "onRegStarted"}, {"accId", 0}});
    event(&pj::Account::onRegState, {{"what", "onRegState"}, {"accId", 0}, {"code", 200}, {"reason", "OK"},
                                      {"message", registrarAnswer(200, headers)}});
    ASSERT_EQ(mode(), pj::Mode::registered);
  }
  void fail(int code = 403, const std::string& reason = "Forbidden") {
    event(&pj::Account::onRegState, {{"what", "onRegState"}, {"accId", 0}, {"code", code}, {"reason", reason},
                                      {"message", registrarAnswer(code, {}, reason)}});
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<ScopedWorker> worker;
  TestFront front;
  std::unique_ptr<pj::Account> account;
  std::vector<pj::AccountEvent> events;  // touched on the worker only
};
