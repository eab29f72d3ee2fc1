// The click-to-dial key end to end: the real runner (window, channel, the
// application library's entry) in this process on an X display of the
// test's own, the account from a local provisioning file, the store in the
// private keyring of with_keyring.sh, and the fake engine library in place
// of the SIP engine. Text is marked with xclip and F9 pressed with xdotool;
// the runner's key thread reaches the main page, which dials through call
// control and the SIP worker, and the fake engine records the "newCall".
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fake_wrapper.h"
#include "logging/log_central.h"
#include "my_application.h"
#include "ui/main_page/my_home_page_state.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kDomain = "s0123456789.pbx.tovrproxy.net";

// The runner's GLib warnings, kept to find debug lines among them (they
// belong in the log), and passed on as usual.
std::mutex warningsMutex;
std::vector<std::string> warnings;

void keepWarning(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  {
    std::lock_guard lock(warningsMutex);
    warnings.emplace_back(message ? message : "");
  }
  g_log_default_handler(domain, level, message, data);
}

// The runner's debug lines that reached stderr as warnings.
std::string debugLinesWarned() {
  static const char* const kDebugLines[] = {"handleChangedClickToDialKey", "stopClickToDialListener",
                                            "clipboardMonitor", "Clipboard thread", "key-listening",
                                            "Sending marked text", "Keycode for", "installKeyListener"};
  std::lock_guard lock(warningsMutex);
  std::string found;
  for (const auto& w : warnings) {
    for (const char* line : kDebugLines) {
      if (w.find(line) != std::string::npos) found += w + "\n";
    }
  }
  return found;
}

// Whether the main worker's log (where the runner's threads log, through
// the main loop) has a line ending in `text`.
bool logged(const std::string& text) {
  for (const auto& line : LogCentral::instance()[IsolateId::main].lines()) {
    const auto end = line.find_last_not_of(' ') + 1;  // lines end in a blank
    if (end >= text.size() && line.compare(end - text.size(), text.size(), text) == 0) return true;
  }
  return false;
}

// Waits for `predicate` while the GTK main loop (the main worker's) runs.
template <typename P>
bool pumpUntil(P predicate, std::chrono::milliseconds limit = 10s) {
  return waitUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return predicate();
      },
      limit);
}

void pumpFor(std::chrono::milliseconds time) {
  pumpUntil([] { return false; }, time);
}

// Makes `text` the PRIMARY selection and returns once the runner's clipboard
// monitor has fetched it (xclip serves one request, then ends).
bool mark(const std::string& text) {
  std::string command = "printf '%s' '" + text + "' | timeout 10 xclip -quiet -loops 1 -selection primary >/dev/null 2>&1";
  auto serving = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
  return pumpUntil([&] { return serving.wait_for(0s) == std::future_status::ready; }, 15s) && serving.get() == 0;
}

void pressF9() { ASSERT_EQ(std::system("xdotool key F9"), 0); }

std::size_t newCalls() { return fake_wrapper::requestsNamed("newCall").size(); }

TEST(ClickToDialCall, F9OnAMarkedNumberDialsTheCleanedNumber) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  // The application's workers live until the process ends, as in the program.
  struct EndProcess {
    ~EndProcess() {
      std::fflush(nullptr);
      std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
    }
  } endProcess;

  fake_wrapper::reset();
  fake_wrapper::setRule("register", fake_wrapper::registerAnswer());
  g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, keepWarning, nullptr);

  // The account and the key, as provisioned at the first start.
  // The working folder lives in the private HOME, which the script removes.
  const auto work = std::filesystem::path(std::getenv("HOME")) / "work";
  std::filesystem::create_directories(work);
  fake_wrapper::Json provisioned{{"identity", {{"username", "alice"}, {"password", "pw"}, {"domain", kDomain}, {"secure", false}}},
                   {"userInterface", {{"clickToDialKey", "F9"}}}};
  std::ofstream(work / "local_provisioning.json") << provisioned.dump();
  std::filesystem::current_path(work);

  // As the program's main does before its main loop.
  MyApplication* app = my_application_new();
  GError* error = nullptr;
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error)) << (error ? error->message : "");
  g_application_activate(G_APPLICATION(app));

  ASSERT_TRUE(pumpUntil(
      [] {
        auto* page = MyHomePageState::current();
        return page && !page->booting() && page->registered();
      },
      40s))
      << "boots and registers";
  ASSERT_TRUE(pumpUntil([] { return logged("Entering key-listening loop"); })) << "F9 is grabbed";

  // Nothing marked yet: the press dials nothing.
  pressF9();
  pumpFor(1500ms);
  EXPECT_EQ(newCalls(), 0u);

  ASSERT_TRUE(mark("+49 (30) 1234-567"));
  pressF9();
  ASSERT_TRUE(pumpUntil([] { return newCalls() > 0; })) << "the marked number is dialled";
  pumpFor(1000ms);
  auto calls = fake_wrapper::requestsNamed("newCall");
  ASSERT_EQ(calls.size(), 1u) << "one call per press";
  EXPECT_EQ(calls[0].value("target", ""), std::string("sip:+49301234567@") + kDomain + ";transport=TCP");

  // Marked text that is no number: sent by the key thread, dialled by nobody.
  ASSERT_TRUE(mark("see you at noon"));
  pressF9();
  EXPECT_TRUE(pumpUntil([] { return logged("Sending marked text of 15 bytes"); }));
  pumpFor(1000ms);
  EXPECT_EQ(newCalls(), 1u);
  // The key set again at start, the monitor started once: debug lines, in
  // the log at its fine levels, none a warning on stderr.
  EXPECT_TRUE(logged("clipboardMonitor started"));
  EXPECT_EQ(debugLinesWarned(), "");
}

}  // namespace
