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
#include "test_front.h"
#include "runtime/clock.h"
#include "worker_test_util.h"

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
  // Runs `failNow` and returns the seconds until the account's next request
  // (the retry), -1 when none came within `limit`.
  int secondsToRetry(const std::function<void()>& failNow, int limit = 4000) {
    failNow();
    const auto before = requestCount();
    for (int waited = 1; waited <= limit; ++waited) {
      advance(std::chrono::seconds(1));
      if (requestCount() > before) return waited;
    }
    return -1;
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
  // A failed registration; `more` adds to the event (the engine's
  // "connectionLost", "noConnection").
  void fail(int code = 403, const std::string& reason = "Forbidden", const Json& more = Json::object()) {
    Json e = {{"what", "onRegState"}, {"accId", 0}, {"code", code}, {"reason", reason},
              {"message", registrarAnswer(code, {}, reason)}};
    e.update(more);
    event(&pj::Account::onRegState, e);
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<ScopedWorker> worker;
  TestFront front;
  std::unique_ptr<pj::Account> account;
  std::vector<pj::AccountEvent> events;  // touched on the worker only
};
