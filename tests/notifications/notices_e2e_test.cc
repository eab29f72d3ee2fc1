// Notices of the whole application, end to end: registered at kamailio, a
// notification server on the private session bus (python3-dbusmock's
// notification daemon, which records every Notify), sipp as the caller.
// While the window is minimised a ringing call raises a notice with the
// answer and decline actions; the server's "answer" answers the call
// (sipp gets the 200) and brings the window up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_e2e.h"
#include "call_control/call_control.h"
#include "desktop/shell_window.h"
#include "desktop/window_facility.h"
#include "helper/app_state.h"
#include "notice_server.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

pj::UiCall::Repository& calls() { return call_control::CallControl::existing()->callRepository(); }

std::shared_ptr<pj::UiCall> callIn(pj::CallState state) {
  for (const auto& call : calls().getAll()) {
    if (call->state() == state) return call;
  }
  return nullptr;
}

std::unique_ptr<NoticeServer> notificationServer;

AppE2eOptions withNotificationServer() {
  AppE2eOptions options;
  options.beforeStart = [](AppE2e& app) {
    notificationServer = std::make_unique<NoticeServer>(app.work() / "notification_daemon.log");
  };
  return options;
}

TEST(NoticesE2e, RingingWhileMinimisedNotifiesAndItsAnswerAnswers) {
  APP_E2E_WITH(app, withNotificationServer());
  auto& ui = app.ui();
  ASSERT_TRUE(notificationServer->waitReady()) << "the notification daemon did not start";
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  // The program's own road to the window, as the runner installs it.
  desktop::installShellWindow();
  auto& window = desktop::windowFacility();
  window.show();
  window.focus();
  window.minimize();
  ASSERT_TRUE(ui.waitFor([] { return AppState::instance().lifecycleState() == AppLifecycleState::hidden &&
                                     !AppState::instance().hasFocus(); }, 5s))
      << "minimised: " << appLifecycleStateName(AppState::instance().lifecycleState());
  const std::size_t before = notificationServer->notifies().size();

  RtpSink rtp;
  const int proxy = app.kamailio().port();
  auto caller = startSipp(app.work(), "caller", stayingCaller(app.username(), proxy, rtp.port(), "Bob", "bob"),
                          freePort(), "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(ui.waitFor([] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  Notified ringing;
  ASSERT_TRUE(ui.waitFor(
      [&] {
        auto all = notificationServer->notifies();
        for (std::size_t i = before; i < all.size(); ++i) {
          if (all[i].hasAction("answer")) ringing = all[i];
        }
        return ringing.serverId != 0;
      },
      10s))
      << "no Notify with the answer action reached the server";
  EXPECT_TRUE(ringing.hasAction("decline"));
  EXPECT_EQ(ringing.summary, "Call from Bob");
  EXPECT_TRUE(window.isMinimized()) << "the window stays down until the user acts";

  ASSERT_TRUE(notificationServer->invokeAction(ringing.serverId, "answer"));
  auto bob = calls().getAll().empty() ? nullptr : calls().getAll().front();
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(ui.waitFor([&] { return bob->state() == pj::CallState::connected; }, 10s)) << "sipp gets the 200";
  EXPECT_TRUE(ui.waitFor([&] { return !window.isMinimized() && window.isFocused(); }, 5s)) << "the window comes up";

  call_control::CallControl::existing()->doHangup();
  EXPECT_EQ(caller->wait(10s), 0) << "sipp was answered and got the BYE";
  EXPECT_TRUE(ui.waitFor([] { return calls().getAll().empty(); }, 10s));
  notificationServer.reset();
}

}  // namespace
