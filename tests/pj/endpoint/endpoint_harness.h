/*
 * Runs an endpoint between two workers and collects what comes out of it. The constructor
 * registers both ports before init; then engine wake-ups and test requests enter through the SIP
 * worker's port, and messages for call control come back through the main worker's port as decoded
 * maps. The test thread reads those results under one mutex and can call settle first, so that
 * both workers have caught up.
 */
#pragma once
// A SIP worker with the endpoint on the fake engine library: its
// "pjsipPort" drains on "fetch" and carries out "callOp" requests; a main
// worker's "callControlPort" collects what reaches call control; account
// and subscription events are recorded.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_wrapper.h"
#include "recording_events.h"
#include "pj/isolated/endpoint.h"
#include "pj/isolated/pj_call.h"
#include "pj/messages/port_message.h"
#include "runtime/ports.h"
#include "worker_test_util.h"

struct EndpointHarness {
  ScopedWorker main{"main"};
  ScopedWorker pjWorker{"pj"};
  RecordingEvents events;
  std::unique_ptr<pj::Endpoint> endpoint;
  std::unique_ptr<CallRepository<pj::PjCall>> calls;
  std::unique_ptr<pj::MessageIntake> sipIntake;
  std::unique_ptr<rt::ReceivePort> sipPort;
  std::unique_ptr<rt::ReceivePort> ccPort;
  // Guards toCallControl, opResults and errors, which the workers fill and the test thread reads.
  // The endpoint and the calls are not covered by it and are used on the SIP worker.
  std::mutex mutex;
  std::vector<Json> toCallControl;  // decoded, in order
  std::vector<std::pair<std::optional<pj::CallOp>, bool>> opResults;
  std::vector<std::string> errors;  // reached the SIP worker's error boundary

  EndpointHarness() {
    fake_wrapper::reset();
    runOn(*main, [this] {
      ccPort = std::make_unique<rt::ReceivePort>([this](Json m) {
        auto decoded = pj::decodeMessage(pj::MessageFlow::toCallControl, Json::parse(m.get<std::string>()));
        std::lock_guard lock(mutex);
        toCallControl.push_back(decoded.map);
      });
      rt::registerPortWithName(ccPort->sendPort(), "callControlPort");
    });
    runOn(*pjWorker, [this] {
      (*pjWorker)->setUncaughtErrorHandler([this](std::exception_ptr e) {
        std::lock_guard lock(mutex);
        errors.push_back(rt::describeError(e));
      });
      calls = std::make_unique<CallRepository<pj::PjCall>>();
      endpoint = std::make_unique<pj::Endpoint>(events, pj::sendToCallControl);
      sipIntake = std::make_unique<pj::MessageIntake>(
          pj::MessageFlow::toSipWorker, "pj", [this](pj::What what, const std::optional<pj::PortMessage>& m) {
            if (what == pj::What::fetch) endpoint->fetchMessages();
            if (what == pj::What::callOp && m) {
              auto result = pj::handleCallOp(*calls, m->map);
              // Locked after handleCallOp returns, so a request that throws adds no result here
              // and shows up in errors instead.
              std::lock_guard lock(mutex);
              opResults.push_back(result);
            }
          });
      sipPort = std::make_unique<rt::ReceivePort>([this](Json m) { sipIntake->receive(m); });
      rt::registerPortWithName(sipPort->sendPort(), "pjsipPort");
    });
    awaitOn(*pjWorker, [this] { return endpoint->init(40, JitterBufferDiscardAlgorithm::static_); });
  }

  ~EndpointHarness() {
    fake_wrapper::waitPlayed();
    rt::removePortNameMapping("pjsipPort");
    rt::removePortNameMapping("callControlPort");
    runOn(*pjWorker, [this] {
      // Torn down on the worker that uses them, from the port inward, since the callbacks refer to
      // the objects reset after them.
      sipPort.reset();
      sipIntake.reset();
      endpoint.reset();
      calls.reset();
    });
    runOn(*main, [this] { ccPort.reset(); });
  }

  template <typename F>
  auto onPj(F fn) {
    return runOn(*pjWorker, std::move(fn));
  }
  // Waits until the fake played everything and both workers served it.
  void settle() {
    fake_wrapper::waitPlayed();
    // An empty job returns once the worker has reached it, so what was queued before it is served.
    // The SIP worker comes first because its events can still post to main.
    runOn(*pjWorker, [] {});
    runOn(*main, [] {});
  }
  std::vector<Json> callControl() {
    std::lock_guard lock(mutex);
    return toCallControl;
  }
  std::size_t errorCount() {
    std::lock_guard lock(mutex);
    return errors.size();
  }
};
