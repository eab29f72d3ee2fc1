#pragma once
// The account and the endpoint on the real engine library, on a "pj" worker
// as in the program: its "pjsipPort" drains the engine on "fetch", and what
// goes to call control reaches the test front. Fixtures derive from it and
// call startAccount() in SetUp and stopAccount() in TearDown.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "maker_domain_peers.h"
#include "pj/isolated/account.h"
#include "pj/isolated/endpoint.h"
#include "pj/messages/port_message.h"
#include "runtime/ports.h"
#include "temp_home.h"
#include "test_front.h"
#include "worker_test_util.h"

class EngineAccountTest : public ::testing::Test {
 protected:
  // Makes the account and the endpoint on the worker and starts the engine.
  // On the worker, `beforeAccount` runs first (a log sink) and `withAccount`
  // right after the account is made (its callbacks).
  void startAccount(const std::function<void()>& beforeAccount = {}, const std::function<void()>& withAccount = {}) {
    front.alive = true;
    front.enabled = true;
    front.lastAppState = AppLifecycleState::resumed;
    runOn(*worker, [&] {
      if (beforeAccount) beforeAccount();
      account = std::make_unique<pj::Account>(front);
      if (withAccount) withAccount();
      endpoint = std::make_unique<pj::Endpoint>(*account, [this](const Json& m) { front.sendToCC(m); });
      intake = std::make_unique<pj::MessageIntake>(
          pj::MessageFlow::toSipWorker, "pj", [this](pj::What what, const std::optional<pj::PortMessage>&) {
            if (what == pj::What::fetch) endpoint->fetchMessages();
          });
      port = std::make_unique<rt::ReceivePort>([this](Json m) { intake->receive(m); });
      rt::registerPortWithName(port->sendPort(), "pjsipPort");
    });
    awaitOn(*worker, [this] { return endpoint->init(40, JitterBufferDiscardAlgorithm::static_); });
  }

  // Stops the engine and drops all on the worker; `last` runs there at the end.
  void stopAccount(const std::function<void()>& last = {}) {
    using namespace std::chrono_literals;
    if (endpoint) {
      runOn(*worker, [this] { endpoint->destroy(); });
      std::this_thread::sleep_for(200ms);
      rt::removePortNameMapping("pjsipPort");
    }
    runOn(*worker, [&] {
      port.reset();
      intake.reset();
      endpoint.reset();
      account.reset();
      if (last) last();
    });
  }

  // `user` at kamailio on `port` at the test PBX domain, over UDP; after a
  // failure the account tries again in `retrySeconds`.
  static Identity identityAt(const std::string& user, int port, int retrySeconds) {
    Identity identity = MakerDomainPeers::identityAt(user, port);
    identity.useSystemDns = true;
    RetryObject policy;
    policy.type = RetryType::static_;
    policy.interval = retrySeconds;
    identity.registrationHandling = policy;
    return identity;
  }

  bool registered() {
    return runOn(*worker, [this] { return account->mode(); }) == pj::Mode::registered;
  }

  TempHome home;
  ScopedWorker worker{"pj"};
  TestFront front;
  std::unique_ptr<pj::Account> account;
  std::unique_ptr<pj::Endpoint> endpoint;
  std::unique_ptr<pj::MessageIntake> intake;
  std::unique_ptr<rt::ReceivePort> port;
};
