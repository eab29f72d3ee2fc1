// An engine library that loads but cannot start its stack (its gate is not
// whole: a library update no longer makes one of the calls it redirects)
// answers init with -1 and an "onLog" error naming what is missing. Call
// control on a main worker and the SIP worker started by initPjIsolate, with
// the fake engine library made to fail so, the store in a private keyring:
// the registration fails with the reason for the user, which the
// registration circle shows; the engine's error is in the SIP worker's log,
// and nothing is asked of the engine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "call_control/call_control.h"
#include "call_control_workers.h"
#include "config/cfg_tools.h"
#include "config/live_config.h"
#include "fake_wrapper.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "recording_context.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "ui/elements/account_register_circle.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using call_control::CallControl;

TEST(EngineNotStarted, TheRegistrationFailsWithTheReasonTheCircleShows) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  TempHome home;
  TempDir boxes;
  ScopedWorker main("main");
  store_test::stopStorageWorker();
  fake_wrapper::reset();
  fake_wrapper::failInit({fake_wrapper::Json{{"what", "onLog"},
                                             {"level", 1},
                                             {"data", "the stream gate is not whole: bctbx_ssl_context_free was "
                                                      "not redirected; the SIP stack does not start"}}
                              .dump()});
  runOn(*main, [] { S::load("en_US"); });
  auto pj = startCallControlAndSipWorker(*main, boxes.path().string());
  // The identity stored and the boot completed, as the application does.
  ASSERT_TRUE(awaitOn(pj, [] {
    Identity identity;
    identity.username = "alice";
    identity.password = "pw";
    identity.domain = "s0123456789.pbx.tovrproxy.net";
    return CfgTools::store(identity);
  }));
  runOn(*main, [] {
    LiveConfig::instance().setEnableIdentity(true);
    CallControl::existing()->setBootCompleted();
  });

  const std::string reason = runOn(*main, [] { return S::current().sipEngineNotStarted(); });
  ASSERT_TRUE(waitUntil([&] {
    return runOn(*main, [] { return CallControl::existing()->mode() == pj::Mode::failure; });
  }, 10s)) << "call control never heard of the engine";
  const auto status = runOn(*main, [] { return CallControl::existing()->registrationStatus(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text, reason);
  // The main page's registration circle: red, with the reason beside it.
  RecordingContext context;
  const auto shown = runOn(*main, [&context] {
    AccountRegisterCircleModel circle(context, {});
    circle.determineState();
    return std::make_pair(circle.color().argb, circle.shownText());
  });
  EXPECT_EQ(shown.first, AccountRegisterCircleModel::kRed);
  EXPECT_EQ(shown.second, reason);

  // The engine's own words reached the SIP worker's log.
  const std::string log = runOn(pj, [] {
    std::string text;
    for (const auto& line : LogCentral::instance()[IsolateId::pj].lines()) text += line + "\n";
    return text;
  });
  EXPECT_NE(log.find("bctbx_ssl_context_free was not redirected"), std::string::npos) << log;
  EXPECT_EQ(fake_wrapper::initCall().count, 1);
  // A stack that did not start is asked nothing: no account, no register.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fake_wrapper::requests().empty()) << fake_wrapper::requests().front().dump();
  EXPECT_EQ(runOn(*main, [] { return CallControl::existing()->mode(); }), pj::Mode::failure);

  stopCallControlAndSipWorker(*main, pj);
}

}  // namespace
