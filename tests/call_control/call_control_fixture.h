/*
 * Sets up a running call control per test and gives the tests short ways to feed it and look at
 * it. SetUp starts the worker, stores an identity, creates call control with a scripted network
 * source and waits until its configuration is loaded. Tests then push engine messages in through
 * fromPj and read back the sent messages, toasts, notifications, window calls and log records.
 * Call control's state belongs to the worker, so the helpers reach it through on(), while the log
 * list is shared with the test thread under a mutex.
 */
#pragma once
// Call control on a real main worker with the real storage worker (private
// keyring: with_keyring.sh) and the virtual clock. "pjsipPort" is the
// test's: it collects what call control sends. Messages of the SIP worker
// are handed to call control's intake as they arrive at its port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "call_control/call_control.h"
#include "call_control/desktop_shell.h"
#include "config/cfg_tools.h"
#include "helper/worker_config_init.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "main_call_fixture.h"
#include "scripted_connectivity.h"

namespace call_control_test {

using namespace std::chrono_literals;
using call_control::CallControl;

using ScriptedSource = ScriptedConnectivity;

// Passing nullopt makes status a JSON null instead of an object. The bastion flag is sent as
// false, so a message built here also clears a flag set earlier.
inline Json regChanged(const std::string& mode, std::optional<int> code = 200) {
  Json m{{"what", "registrationChanged"}, {"mode", mode}, {"isAtBastrion", false}};
  m["status"] = code ? Json{{"code", *code}, {"text", "reason " + std::to_string(*code)}} : Json();
  return m;
}

class CallControlTest : public main_call_test::MainCallTest {
 protected:
  static constexpr const char* kDomain = "pbx.example";

  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    // The skip leaves SetUp before the worker is started, which is why TearDown tests worker
    // first.
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    start(true, false);
    std::string folder = dir.path().string();
    on([this, folder] {
      initWorkerConfig(IsolateId::pj, folder);
      S::load("de_DE");
      call_control::DesktopShell::instance().reset();
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(logMutex);
        logged.push_back(r);
      });
    });
    // Stored before call control is created, so that its configuration load finds this identity;
    // the domain check at the end of SetUp relies on it.
    ASSERT_TRUE(awaitOn(**worker, [] {
      Identity identity;
      identity.username = "alice";
      identity.password = "pw";
      identity.domain = kDomain;
      return CfgTools::store(identity);
    }));
    on([this] {
      auto source = std::make_unique<ScriptedSource>();
      // Call control takes ownership of the source. This raw pointer is good only as long as that
      // call control lives, so a test that recreates it must set the pointer again.
      connectivity = source.get();
      CallControl::create(std::move(source)).setViewContext(&control->context);
    });
    awaitOn(**worker, [] { return CallControl::existing()->configReady(); });
    ASSERT_EQ(on([] { return CallControl::existing()->getIdentity().domain; }), kDomain);
  }
  void TearDown() override {
    if (worker) {
      on([] {
        // Null is normal here: an exit run by the test may already have removed call control.
        if (auto* control = CallControl::existing()) control->dispose();
        // The sink captures this fixture and has to go before the fixture does.
        logging::setWorkerRecordSink(nullptr);
      });
    }
    MainCallTest::TearDown();
  }

  CallControl& cc() { return *CallControl::existing(); }
  // A message of the SIP worker, as it reaches call control's port.
  void fromPj(const Json& message) {
    // Handed over as a JSON string holding the dumped text, not as an object. The empty round trip
    // that follows gives work queued by the message a turn on the worker.
    on([this, message] { cc().onMessageFromPj(Json(message.dump())); });
    on([] {});
  }
  void registered() { fromPj(regChanged("registered")); }
  // Messages sent of one kind.
  std::vector<Json> sentOf(const std::string& what) {
    std::vector<Json> out;
    for (const auto& m : sentMessages()) {
      if (m.value("what", "") == what) out.push_back(m);
    }
    return out;
  }
  std::vector<pj::RecordingToasts::Toast> toasts() {
    on([] {});
    return on([] {
      // The cast is unchecked: the installed service has to be the recording one, as with the two
      // helpers below.
      return std::static_pointer_cast<pj::RecordingToasts>(pj::CallServices::instance().toasts)->shown;
    });
  }
  template <typename F>
  auto onNotifications(F fn) {
    return on([fn] {
      return fn(*std::static_pointer_cast<pj::RecordingNotifications>(pj::CallServices::instance().notifications));
    });
  }
  template <typename F>
  auto onWindow(F fn) {
    return on([fn] {
      return fn(*std::static_pointer_cast<call_control::RecordingWindow>(call_control::DesktopShell::instance().window));
    });
  }
  // Counts substring matches over the whole test, since logged is not cleared between steps.
  // Without a level, records of every level count.
  int countLogged(const std::string& text, std::optional<logging::Level> level = std::nullopt) {
    on([] {});
    std::lock_guard lock(logMutex);
    int n = 0;
    for (const auto& r : logged) {
      if (r.message.find(text) != std::string::npos && (!level || r.level == *level)) n++;
    }
    return n;
  }
  // An announced call, acknowledged and filed by call control.
  std::shared_ptr<pj::UiCall> newCall(std::int64_t callId, Direction direction,
                                      pj::PjInvState state = pj::PjInvState::calling, Json extra = Json::object()) {
    // Fields in extra overwrite those of the announcement. The result is null if call control did
    // not file the call.
    Json m = main_call_test::announcement(callId, direction, state);
    for (auto& [k, v] : extra.items()) m[k] = v;
    fromPj(m);
    return on([callId] { return CallControl::existing()->callRepository().getCall(callId); });
  }
  void pjState(std::int64_t callId, pj::PjInvState inv, int code = 200) {
    fromPj({{"what", "callOp"},
            {"op", "callState"},
            {"callId", callId},
            {"state", enumName(inv)},
            {"stateText", enumName(inv)},
            {"lastStatus", {{"code", code}, {"text", "x"}}}});
  }

  ScriptedSource* connectivity = nullptr;
  std::vector<CcChange> events;  // touched on the worker
  std::mutex logMutex;
  std::vector<logging::LogRecord> logged;
};

}  // namespace call_control_test
