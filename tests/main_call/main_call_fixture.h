#pragma once
// The main worker's calls on a real worker: call control's test owner sends
// the calls' requests to a test "pjsipPort" on the same worker, where the
// fixture collects them; the store is a real storage worker on a private
// folder when a test asks for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "calllog/calllog_monitor.h"
#include "config/stored_adapters.h"
#include "helper/app_state.h"
#include "pj/call_services.h"
#include "pj/messages/port_message.h"
#include "pj/ui_call.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "store_test_util.h"
#include "test_call.h"

namespace main_call_test {

class TestCallControl : public pj::CallControlLink {
 public:
  void sendToPj(const Json& message) override { rt::sendToPortName("pjsipPort", message); }
  const Identity& getIdentity() override { return identity; }
  const Telephony& getTelephony() override { return telephony; }
  const pj::ViewContext* viewContext() const override { return withContext ? &context : nullptr; }
  bool isMounted() const override { return mounted; }
  void activateSpeaker(const std::string& uuid, bool active) override { speaker.emplace_back(uuid, active); }

  Identity identity;
  Telephony telephony;
  pj::ViewContext context;
  bool withContext = true;
  bool mounted = true;
  std::vector<std::pair<std::string, bool>> speaker;
};

// A "newCall" announcement of the SIP worker.
inline Json announcement(std::int64_t callId, Direction direction, pj::PjInvState state,
                         const std::string& uri = "sip:200@pbx.example") {
  return {{"what", "newCall"},
          {"callId", callId},
          {"accId", 0},
          {"uri", {{"uriString", uri}}},
          {"state", enumName(state)},
          {"direction", enumName(direction)},
          {"user", {{"uriString", uri}}},
          {"uuid", "uuid-" + std::to_string(callId)}};
}

class MainCallTest : public ::testing::Test {
 protected:
  template <typename F>
  auto on(F fn) -> std::invoke_result_t<F> {
    return runOn(**worker, fn);
  }
  // `virtualTime`: timers and the clock move only by advance().
  void start(bool virtualTime, bool withStore = false) {
    store_test::stopStorageWorker();
    if (virtualTime) rt::Clock::setInstance(clock);
    worker = std::make_unique<ScopedWorker>("main");
    std::string path = dir.path().string();
    on([this, withStore, path] {
      pj::CallServices::instance().reset();
      if (withStore) {
        ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
        (void)CalllogMonitor::instance().apply(PuiSettings());
      }
      port = std::make_unique<rt::ReceivePort>([this](Json m) { requests.push_back(std::move(m)); });
      rt::removePortNameMapping("pjsipPort");
      rt::registerPortWithName(port->sendPort(), "pjsipPort");
      repo = std::make_unique<pj::UiCall::Repository>();
    });
  }
  void TearDown() override {
    stop();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }
  // Ends the worker and the storage worker, as at the end of the program.
  void stop() {
    if (worker) {
      on([this] {
        rt::removePortNameMapping("pjsipPort");
        port.reset();
        repo.reset();
        calls.clear();
      });
      worker.reset();
    }
    store_test::stopStorageWorker();
  }

  // Moves the virtual time and lets the worker run what fell due. The
  // empty job first: runOn answers before the turn's microtasks (event
  // deliveries, which may start timers) have run.
  void advance(std::chrono::milliseconds by) {
    on([] {});
    clock->advance(by);
    on([] {});
    on([] {});
  }

  std::shared_ptr<pj::UiCall> announce(const Json& map) {
    auto call = on([this, map] {
      auto made = pj::UiCall::fromAnnouncement(control, map);
      repo->add(made);
      return made;
    });
    calls.push_back(call);
    return call;
  }
  // A call event of the SIP worker, through its codec.
  void event(std::int64_t callId, pj::CallOp op, Json fields = Json::object()) {
    fields["op"] = enumName(op);
    fields["callId"] = callId;
    on([this, op, fields] {
      auto message = pj::encodeMessage(pj::MessageFlow::toCallControl, pj::What::callOp, fields);
      pj::UiCall::handleCallOp(*repo, op, message);
    });
  }
  void state(std::int64_t callId, pj::PjInvState inv, int code = 200) {
    event(callId, pj::CallOp::callState,
          {{"state", enumName(inv)}, {"stateText", enumName(inv)}, {"lastStatus", {{"code", code}, {"text", "x"}}}});
  }

  // The requests that reached "pjsipPort" so far: "callOp <op>" or the kind.
  std::vector<std::string> sent() {
    on([] {});
    return on([this] {
      std::vector<std::string> names;
      for (const auto& m : requests) {
        std::string what = m.value("what", "");
        names.push_back(what == "callOp" ? "callOp " + m.value("op", "") : what);
      }
      return names;
    });
  }
  std::vector<Json> sentMessages() {
    on([] {});
    return on([this] { return requests; });
  }
  void forgetSent() {
    on([] {});
    on([this] { requests.clear(); });
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  TempDir dir;
  std::unique_ptr<ScopedWorker> worker;
  std::shared_ptr<TestCallControl> control = std::make_shared<TestCallControl>();
  // Touched on the worker only.
  std::unique_ptr<rt::ReceivePort> port;
  std::vector<Json> requests;
  std::unique_ptr<pj::UiCall::Repository> repo;
  std::vector<std::shared_ptr<pj::UiCall>> calls;
};

}  // namespace main_call_test
