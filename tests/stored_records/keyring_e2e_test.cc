// The whole application without a usable secret service, on the private
// session bus of with_keyring.sh whose gnome-keyring the test stops first:
//
// - KEYRING_E2E_DISMISSING: a secret service whose keyring has no
//   collection yet and whose user cancels the "choose a password" prompt
//   after 6 s (dismissing_secret_service.py, python3-dbusmock);
// - otherwise: no secret service at all.
//
// - KEYRING_E2E_WAITING: that secret service with a prompt the user leaves
//   open for the whole test: waiting is said once, and nothing asks the
//   store again and again meanwhile.
//
// The window shows while the prompt is open and says it waits; then it
// says the settings cannot be saved and what to do. The local provisioning
// file is applied for the session (the account registers), nothing reaches
// the box file, the prompt is not asked again until "Try again".
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app_e2e.h"
#include "helper/box_key_gate.h"
#include "l10n/s.h"
#include "session_secrets.h"
#include "ui/main_page/my_home_page_state.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace session_secrets;
namespace fs = std::filesystem;

#if defined(KEYRING_E2E_DISMISSING) || defined(KEYRING_E2E_WAITING)
constexpr bool kDismissing = true;
#else
constexpr bool kDismissing = false;
#endif
#ifdef KEYRING_E2E_WAITING
// Open longer than the test looks.
constexpr int kPromptMs = 120000;
#else
// Longer than an opening waits for the secret service (3 s).
constexpr int kPromptMs = 6000;
#endif

// Stops with_keyring.sh's gnome-keyring: the session has no secret service.
void stopTheKeyring() {
  const pid_t pid = secretsPid();
  ASSERT_GT(pid, 0) << "with_keyring.sh started no secret service";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(waitUntil([] { return !secretsOwned(); }, 10s, 50ms)) << "the keyring did not go";
}

std::unique_ptr<PeerProcess> secretService;

// The collections the mock was asked to create: one prompt each.
int promptsAsked() {
  GVariant* reply = g_dbus_connection_call_sync(bus(), kSecrets, "/org/freedesktop/secrets",
                                                "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                                G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                                                nullptr);
  if (!reply) return -1;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  int count = 0;
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* call = g_variant_get_child_value(calls, i);
    GVariant* method = g_variant_get_child_value(call, 1);
    if (std::string(g_variant_get_string(method, nullptr)) == "CreateCollection") ++count;
    g_variant_unref(method);
    g_variant_unref(call);
  }
  g_variant_unref(calls);
  g_variant_unref(reply);
  return count;
}

AppE2eOptions withoutKeyring() {
  AppE2eOptions options;
  options.beforeStart = [](AppE2e& app) {
    stopTheKeyring();
    if (!kDismissing) return;
    const fs::path mock = fs::path(std::getenv("SOFTPHONE_SOURCE_DIR")) / "tests/stored_records/dismissing_secret_service.py";
    secretService = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", mock.string(), "-p",
                                 "{\"delay\": \"" + std::to_string(kPromptMs) + "\"}"},
        app.work() / "secret_service.log");
    ASSERT_TRUE(waitUntil([] { return secretsOwned(); }, 10s, 50ms)) << "the mock secret service did not start";
  };
  return options;
}

std::string noticeText(AppE2e& app) {
  auto* notice = app.ui().find("keyring.notice");
  if (!notice || !notice->get_visible()) return "";
  return app.ui().textOf("keyring.text");
}

bool retryShown(AppE2e& app) {
  auto* retry = app.ui().find("keyring.retry");
  return retry && retry->get_visible();
}

std::string fileText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef KEYRING_E2E_WAITING

// The lines of the application's console from byte `from` on.
std::string consoleFrom(AppE2e& app, std::size_t from) {
  const std::string text = fileText(app.work() / "console.log");
  return from < text.size() ? text.substr(from) : "";
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(KeyringE2e, WaitingForTheKeyringIsSaidOnceAndNothingAsksAgainAndAgain) {
  APP_E2E_WITH(app, withoutKeyring());
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return noticeText(app) == S::current().keyringWaiting(); }, 30s))
      << "notice: \"" << noticeText(app) << "\"";
  // Both workers have asked once and wait; from here on the prompt stays open.
  app.settle(4s);
  const std::size_t from = fileText(app.work() / "console.log").size();
  app.settle(12s);
  const std::string window = consoleFrom(app, from);
  ASSERT_EQ(noticeText(app), S::current().keyringWaiting()) << "the prompt is still open";
  EXPECT_FALSE(retryShown(app)) << "waiting is no failure";
  EXPECT_EQ(promptsAsked(), 1);
  // What was logged again and again while the user had not answered.
  for (const char* again : {"The secret service has not answered yet", "config box not available",
                            "getSectionOrDefault failed, box was null", "listen failed, got no config box for"}) {
    EXPECT_EQ(countOf(window, again), 0u) << again << " in 12 s of waiting:\n" << window.substr(0, 4000);
  }
  // Said once per worker (main and SIP) in the whole run.
  const std::string all = consoleFrom(app, 0);
  EXPECT_GE(countOf(all, "the settings wait for the desktop's keyring"), 1u);
  EXPECT_LE(countOf(all, "the settings wait for the desktop's keyring"), 2u);
  // The prompt stays open to the end: the program ends with the session's bus.
}

#else

TEST(KeyringE2e, TheWindowSaysWhyAndTheSessionStillWorks) {
  APP_E2E_WITH(app, withoutKeyring());
  auto& ui = app.ui();
  const S& texts = S::current();

  if (kDismissing) {
    // The prompt is open: the page is there and says what it waits for.
    ASSERT_TRUE(ui.waitFor([&] { return noticeText(app) == texts.keyringWaiting(); }, 15s))
        << "notice: \"" << noticeText(app) << "\"";
    EXPECT_TRUE(ui.waitFor([&] { return app.page() && noticeText(app) == texts.keyringWaiting(); }, 5s))
        << "the main page shows while the prompt is open";
    EXPECT_FALSE(retryShown(app));
    EXPECT_EQ(promptsAsked(), 1);
  }
  // The prompt was cancelled, or nobody answered.
  ASSERT_TRUE(ui.waitFor([&] { return noticeText(app) == texts.keyringUnavailable(); }, 20s))
      << "notice: \"" << noticeText(app) << "\"";
  EXPECT_TRUE(retryShown(app));
  EXPECT_EQ(ui.textOf("keyring.retry"), texts.keyringTryAgain());

  // The local provisioning file works for the session: the account registers.
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  // Nobody asks again on their own: one prompt however long it runs.
  app.settle(3s);
  if (kDismissing) {
    EXPECT_EQ(promptsAsked(), 1);
  }
  EXPECT_EQ(BoxKeyGate::instance().state(), BoxKeyState::refused);

  // The user tries again: asked once more, and told again.
  ui.click("keyring.retry");
  if (kDismissing) {
    EXPECT_TRUE(ui.waitFor([&] { return promptsAsked() == 2; }, 10s)) << "prompts: " << promptsAsked();
    EXPECT_TRUE(ui.waitFor([&] { return noticeText(app) == texts.keyringWaiting(); }, 10s))
        << "notice: \"" << noticeText(app) << "\"";
  }
  EXPECT_TRUE(ui.waitFor([&] { return noticeText(app) == texts.keyringUnavailable(); }, 20s))
      << "notice: \"" << noticeText(app) << "\"";
  app.settle(2s);
  if (kDismissing) {
    EXPECT_EQ(promptsAsked(), 2);
  }
  EXPECT_TRUE(app.page() && app.page()->registered()) << "the session goes on";

  // The password never reached the disk.
  const fs::path data = std::getenv("XDG_DATA_HOME");
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(fileText(entry.path()).find(Kamailio::kPassword), std::string::npos) << entry.path();
  }
  secretService.reset();
}

#endif

}  // namespace
