// The real program over a stored account while the login keyring is
// locked, as after an automatic login: with_keyring.sh's gnome-keyring is
// started again without its password, and its unlock prompt is the
// desktop's own (gcr-prompter on the test's Xvfb), answered with keys.
//
// The program asks the keyring to unlock and waits; the window says so and
// never shows the first-run setup over the stored account; a cancelled
// prompt leaves the notice with "Try again" and the stored box untouched;
// "Try again" prompts once more, and once unlocked the stored account
// registers. The window is read over AT-SPI, as a screen reader reads it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accessible_tree.h"
#include "app_e2e.h"
#include "command_output.h"
#include "l10n/s.h"
#include "real_program.h"
#include "session_secrets.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace session_secrets;
namespace fs = std::filesystem;

// with_keyring.sh makes the login keyring with this password.
constexpr const char* kKeyringPassword = "softphone-test";

// The keyring daemon again, without its password: the login keyring is
// locked. Its pid, to stop it at the end (with_keyring.sh stops the first).
pid_t restartTheKeyringLocked() {
  const pid_t first = secretsPid();
  EXPECT_GT(first, 0) << "with_keyring.sh started no secret service";
  if (first <= 0) return 0;
  ::kill(first, SIGTERM);
  EXPECT_TRUE(waitUntil([] { return !secretsOwned(); }, 10s, 100ms)) << "the keyring did not go";
  commandOutput("timeout 10 gnome-keyring-daemon --components=secrets --daemonize </dev/null >/dev/null 2>&1");
  EXPECT_TRUE(waitUntil([] { return secretsOwned(); }, 10s, 100ms)) << "the keyring did not start again";
  return secretsPid();
}

// The bus starts the desktop's prompter (gcr-prompter) on demand: it shows
// on the test's display.
void letThePrompterShowOn(const std::string& display) {
  GVariantBuilder environment;
  g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&environment, "{ss}", "DISPLAY", display.c_str());
  GVariant* reply = busCall("UpdateActivationEnvironment", g_variant_new("(a{ss})", &environment), nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
}

// The windows of the prompter on the display ("" when none).
std::string prompterWindows() {
  return commandOutput("timeout 10 xdotool search --onlyvisible --class gcr-prompter 2>/dev/null");
}

// Keys to the prompter, which holds the keyboard while it shows.
void typeIntoThePrompter(const std::string& keys) {
  commandOutput("timeout 20 xdotool type --delay 40 '" + keys + "'");
}
void pressInThePrompter(const std::string& key) { commandOutput("timeout 10 xdotool key " + key); }

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The notices that the configuration is not available, each as its worker
// and its cause (the line after it), repeats kept.
std::vector<std::string> unavailableNotices(const std::string& text) {
  std::vector<std::string> notices;
  const std::string notice = "The configuration is not available";
  for (auto at = text.find(notice); at != std::string::npos; at = text.find(notice, at + notice.size())) {
    // "[<worker>] SEVERE <time>  ZelvatHelper The configuration ..."
    const auto close = text.rfind("] SEVERE", at);
    const auto open = close == std::string::npos ? std::string::npos : text.rfind('[', close);
    const auto causeStart = text.find('\n', at);
    const auto causeEnd = text.find('\n', causeStart + 1);
    if (open == std::string::npos || close == std::string::npos || causeStart == std::string::npos) break;
    const std::string cause = text.substr(causeStart + 1, causeEnd - causeStart - 1);
    const auto said = cause.find("ZelvatHelper ");
    notices.push_back(text.substr(open, close - open + 1) + " " +
                      (said == std::string::npos ? cause : cause.substr(said + 13)));
  }
  return notices;
}

fs::path findBoxFile(const fs::path& data, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path();
  }
  return {};
}

struct Window {
  std::vector<AccessibleNode> tree;
  std::string notice() const {
    const AccessibleNode* text = showingWithId(tree, "keyring.text");
    return text ? text->name : "";
  }
  bool retryShown() const { return showingWithId(tree, "keyring.retry") != nullptr; }
  // The first-run setup page's controls that show.
  std::string setupShown() const {
    std::string shown;
    for (const auto& node : tree) {
      if (node.id.rfind("setup.", 0) == 0 && node.has("showing")) shown += node.id + " ";
    }
    return shown;
  }
};

Window readWindow(pid_t pid) { return {parseAccessibleTree(commandOutput(atspiTreeCommand(pid)))}; }

TEST(KeyringLocked, TheProgramAsksToUnlockWaitsAndThenHasTheStoredAccount) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  MakerDomainPeers peers;
  ASSERT_TRUE(peers.kamailio.ready());
  TempDir work;

  // The account, stored while the keyring was open.
  ASSERT_TRUE(storeAccountForTheProgram(peers));
  const fs::path box = findBoxFile(std::getenv("XDG_DATA_HOME"), "config.zelvat");
  ASSERT_FALSE(box.empty()) << "the account was not stored";
  const std::string stored = store_test::fileText(box);

  const pid_t lockedKeyring = restartTheKeyringLocked();
  ASSERT_GT(lockedKeyring, 0);
  struct StopKeyring {
    pid_t pid;
    ~StopKeyring() { ::kill(pid, SIGTERM); }
  } stopKeyring{lockedKeyring};

  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1280x800x24");
  ASSERT_TRUE(display.ready);
  letThePrompterShowOn(":" + std::to_string(display.number));
  fs::current_path(work.path());  // no local provisioning file here
  RealProgram program(work.path() / "softphone.log");
  const S& texts = S::current();

  // The program asks the keyring to unlock: its prompt comes.
  ASSERT_TRUE(waitUntil([] { return !prompterWindows().empty(); }, 40s, 100ms))
      << "no unlock prompt; the program said:\n"
      << program.output().substr(0, 20000);
  // The window as it is once its notice reads `text` (at most 30 s).
  Window window;
  auto noticeReads = [&](const std::string& text) {
    return waitUntil(
        [&] {
          window = readWindow(program.pid());
          return window.notice() == text;
        },
        30s, 100ms);
  };
  // Meanwhile the window says that it waits, and shows no first-run setup.
  EXPECT_TRUE(noticeReads(texts.keyringWaiting())) << "notice: \"" << window.notice() << "\"";
  EXPECT_EQ(window.setupShown(), "");
  EXPECT_FALSE(window.retryShown());

  // The user cancels the prompt: the keyring stays locked.
  pressInThePrompter("Escape");
  EXPECT_TRUE(noticeReads(texts.keyringUnavailable())) << "notice: \"" << window.notice() << "\"";
  EXPECT_TRUE(window.retryShown());
  // Still no setup: the stored account is locked away, not absent.
  std::this_thread::sleep_for(3s);
  window = readWindow(program.pid());
  EXPECT_EQ(window.setupShown(), "");
  EXPECT_EQ(window.notice(), texts.keyringUnavailable());
  EXPECT_EQ(store_test::fileText(box), stored) << "the stored box was written while its key was locked away";
  EXPECT_TRUE(prompterWindows().empty()) << "nobody asked again on their own";

  // "Try again": the prompt comes again, and the user unlocks.
  ASSERT_EQ(commandOutput(atspiTreeCommand(program.pid(), "--do keyring.retry click") + " && echo done"), "done\n");
  ASSERT_TRUE(waitUntil([] { return !prompterWindows().empty(); }, 30s, 100ms)) << "no prompt after Try again";
  std::this_thread::sleep_for(1s);  // the prompter takes the keyboard once it shows
  typeIntoThePrompter(kKeyringPassword);
  pressInThePrompter("Return");

  // The stored account is there: it registers, and the notice is gone.
  const bool registered = program.waitForOutput({"boot step provisioningDone", "mode=registered,"}, 40s);
  std::string text = program.output();
  EXPECT_TRUE(registered) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
  window = readWindow(program.pid());
  EXPECT_EQ(window.notice(), "");
  EXPECT_EQ(window.setupShown(), "");
  const bool survived = program.running();
  program.stop();
  unsetenv("DISPLAY");
  text = program.output();
  EXPECT_TRUE(survived);
  // The locked key was never taken for a missing one, and each cause of the
  // wait was logged once per worker, not at every access.
  EXPECT_EQ(countOf(text, "is missing from the secret service"), 0u);
  EXPECT_EQ(countOf(text, "CRITICAL"), 0u) << "the toolkit complained while the window was read";
  // A worker that sees the prompt open first and cancelled later tells both.
  const std::vector<std::string> notices = unavailableNotices(text);
  EXPECT_FALSE(notices.empty());
  const std::set<std::string> distinct(notices.begin(), notices.end());
  EXPECT_EQ(distinct.size(), notices.size()) << testing::PrintToString(notices);
}

}  // namespace
