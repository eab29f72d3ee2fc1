// Notices of the whole application, end to end: registered at kamailio, a
// notification server on the private session bus (python3-dbusmock's
// notification daemon, which records every Notify), sipp as the caller.
// While the window is minimised a ringing call raises a notice with the
// answer and decline actions; the server's "answer" answers the call
// (sipp gets the 200) and brings the window up.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_e2e.h"
#include "call_control/call_control.h"
#include "desktop/shell_window.h"
#include "desktop/window_facility.h"
#include "helper/app_state.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One Notify the server received.
struct Notified {
  uint32_t serverId = 0;  // what the server answered
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // ids and labels in turn
};

GDBusConnection* sessionBus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

bool serverPresent() {
  GVariant* reply = g_dbus_connection_call_sync(sessionBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = false;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// Every Notify so far, in order. The daemon numbers notices that replace
// none from 1 on and answers a replacing one with the id it replaces.
std::vector<Notified> notifies() {
  std::vector<Notified> out;
  GVariant* reply = g_dbus_connection_call_sync(sessionBus(), kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls",
                                                nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                nullptr, nullptr);
  if (!reply) return out;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  uint32_t nextId = 1;
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* call = g_variant_get_child_value(calls, i);
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    guint64 time = 0;
    g_variant_get(call, "(t&s@av)", &time, &method, &args);
    if (std::string(method) == "Notify" && g_variant_n_children(args) >= 6) {
      auto arg = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      Notified notice;
      GVariant* replaces = arg(1);
      const uint32_t replacesId = g_variant_get_uint32(replaces);
      notice.serverId = replacesId ? replacesId : nextId++;
      GVariant* summary = arg(3);
      GVariant* body = arg(4);
      GVariant* actions = arg(5);
      notice.summary = g_variant_get_string(summary, nullptr);
      notice.body = g_variant_get_string(body, nullptr);
      for (gsize a = 0; a < g_variant_n_children(actions); ++a) {
        GVariant* item = g_variant_get_child_value(actions, a);
        notice.actions.emplace_back(g_variant_get_string(item, nullptr));
        g_variant_unref(item);
      }
      for (GVariant* v : {replaces, summary, body, actions}) g_variant_unref(v);
      out.push_back(std::move(notice));
    }
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(calls);
  g_variant_unref(reply);
  return out;
}

// The server tells of a pressed action button, as the user's click would.
void invokeAction(uint32_t serverId, const std::string& action) {
  GError* error = nullptr;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_uint32(serverId));
  g_variant_builder_add(&args, "v", g_variant_new_string(action.c_str()));
  GVariant* reply = g_dbus_connection_call_sync(
      sessionBus(), kName, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sssav)", kName, "ActionInvoked", "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

pj::UiCall::Repository& calls() { return call_control::CallControl::existing()->callRepository(); }

std::shared_ptr<pj::UiCall> callIn(pj::CallState state) {
  for (const auto& call : calls().getAll()) {
    if (call->state() == state) return call;
  }
  return nullptr;
}

std::unique_ptr<PeerProcess> notificationServer;

AppE2eOptions withNotificationServer() {
  AppE2eOptions options;
  options.beforeStart = [](AppE2e& app) {
    notificationServer = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                 R"({"capabilities": "actions body"})"},
        app.work() / "notification_daemon.log");
  };
  return options;
}

TEST(NoticesE2e, RingingWhileMinimisedNotifiesAndItsAnswerAnswers) {
  APP_E2E_WITH(app, withNotificationServer());
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([] { return serverPresent(); }, 10s)) << "the notification daemon did not start";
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
  const std::size_t before = notifies().size();

  RtpSink rtp;
  const int proxy = app.kamailio().port();
  auto caller = startSipp(app.work(), "caller", stayingCaller(app.username(), proxy, rtp.port(), "Bob", "bob"),
                          freePort(), "127.0.0.1:" + std::to_string(proxy));
  ASSERT_TRUE(ui.waitFor([] { return callIn(pj::CallState::incoming) != nullptr; }, 10s)) << "the call arrives";
  Notified ringing;
  ASSERT_TRUE(ui.waitFor(
      [&] {
        auto all = notifies();
        for (std::size_t i = before; i < all.size(); ++i) {
          if (has(all[i].actions, "answer")) ringing = all[i];
        }
        return ringing.serverId != 0;
      },
      10s))
      << "no Notify with the answer action reached the server";
  EXPECT_TRUE(has(ringing.actions, "decline"));
  EXPECT_EQ(ringing.summary, "Call from Bob");
  EXPECT_TRUE(window.isMinimized()) << "the window stays down until the user acts";

  invokeAction(ringing.serverId, "answer");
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
