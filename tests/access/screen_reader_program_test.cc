// The real program (build/bin/softphone) as a screen reader meets it during
// calls: a stored account registered at kamailio, callers played by sipp,
// the program on a 1024x768 Xvfb of the test's own under openbox, in
// with_keyring.sh's private session. The user reads by AT-SPI once the
// program is up, at rest on the dial screen (the toolkit's bridge then
// takes the tree of that moment into its cache and keeps what it handed out
// for a while), then again and again while a call rings, once answered,
// with the keypad open and with a second caller; each read both as orca and
// accerciser do (libatspi through pyatspi, pyatspi_reader.py) and over the
// protocol itself (softphone_atspi_tree, which also fetches the bridge's
// cache). The program says nothing on stderr about it (no CRITICAL of the
// toolkit: an object the bridge still holds whose widget is gone answers
// with a state set), and the controls are named, with their roles and
// states.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "accessible_tree.h"
#include "app_e2e.h"
#include "command_output.h"
#include "real_program.h"
#include "sipp_scenarios.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
namespace fs = std::filesystem;

std::string describe(const AccessibleNode* node) {
  if (!node) return "(not showing)";
  std::string states;
  for (const auto& state : node->states) states += state + " ";
  return node->role + " \"" + node->name + "\" [" + states + "]";
}

// The lines of the program's output that tell of a toolkit fault.
std::string criticalLines(const std::string& output) {
  std::string found;
  std::size_t at = 0;
  while ((at = output.find("CRITICAL", at)) != std::string::npos) {
    const std::size_t start = output.rfind('\n', at) + 1;
    const std::size_t end = output.find('\n', at);
    found += output.substr(start, end - start) + "\n";
    at = end == std::string::npos ? output.size() : end;
  }
  return found;
}

// Showing controls that a user operates but whose name is empty.
std::string controlsWithoutName(const std::vector<AccessibleNode>& tree) {
  std::string found;
  for (const auto& node : tree) {
    if (node.has("showing") && node.has("focusable") && !node.actions.empty() && node.name.empty()) {
      found += node.id + " (" + node.role + ") ";
    }
  }
  return found;
}

// The program as the readers meet it.
class Program : public RealProgram {
 public:
  using RealProgram::RealProgram;

  // One read as each kind of reader does it, each a process of its own.
  std::vector<AccessibleNode> read() {
    // The pointer wanders over the window meanwhile.
    for (int x = 50; x < 1000; x += 60) {
      commandOutput("timeout 5 xdotool mousemove " + std::to_string(x) + " " + std::to_string(200 + (x * 7) % 500));
      std::this_thread::sleep_for(100ms);
    }
    const std::string walked = commandOutput(pyatspiReaderCommand());
    EXPECT_NE(walked.find("objects"), std::string::npos) << "the libatspi reader ran: " << walked;
    return parseAccessibleTree(commandOutput(atspiTreeCommand(pid())));
  }
  bool act(const std::string& id, const std::string& action = "click") {
    return commandOutput(atspiTreeCommand(pid(), "--do " + id + " " + action) + " && echo done") == "done\n";
  }
  // The tree once it shows an object with that id (at most `limit`).
  std::vector<AccessibleNode> readWhenShowing(const std::string& id, std::chrono::milliseconds limit = 15s) {
    std::vector<AccessibleNode> tree;
    waitUntil(
        [&] {
          tree = read();
          return showingWithId(tree, id) != nullptr;
        },
        limit, 200ms);
    return tree;
  }
};

TEST(ScreenReaderProgram, CallsReadCleanlyWithNamesRolesAndStates) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  MakerDomainPeers peers;
  ASSERT_TRUE(peers.kamailio.ready());
  TempDir work;

  // The account, stored where the program looks.
  ASSERT_TRUE(storeAccountForTheProgram(peers));

  // A small laptop's screen, managed by openbox.
  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1024x768x24");
  ASSERT_TRUE(display.ready);
  PeerProcess windowManager({"openbox", "--sm-disable"}, work.path() / "openbox.log");
  fs::current_path(work.path());
  Program program(work.path() / "softphone.log");
  ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output().substr(0, 20000);
  std::this_thread::sleep_for(1s);
  // The user reads by AT-SPI once the program is up, each read a reader
  // process of its own (no screen reader runs all along): the dial screen
  // at rest, twice, and the call comes while the bridge still holds what
  // was read.
  auto atRest = program.readWhenShowing("dialpad.ok");
  ASSERT_NE(showingWithId(atRest, "dialpad.ok"), nullptr) << "the dial screen at rest";
  std::this_thread::sleep_for(2s);
  program.read();

  RtpSink rtp;
  const int proxy = peers.kamailio.port();
  const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy);
  auto bobsPhone = startSipp(work.path(), "bob", stayingCaller("alice", proxy, rtp.port(), "Bob", "bob"), freePort(),
                             proxyAddress);

  // Ringing.
  auto tree = program.readWhenShowing("callactions.answer");
  const AccessibleNode* answer = showingWithId(tree, "callactions.answer");
  ASSERT_NE(answer, nullptr) << "the call rings";
  EXPECT_EQ(answer->role, "push button");
  EXPECT_FALSE(answer->name.empty());
  EXPECT_EQ(controlsWithoutName(tree), "");
  ASSERT_TRUE(program.act("callactions.answer"));

  // Answered: one call, so nothing to start a conference with or connect to.
  tree = program.readWhenShowing("callactions.hangup");
  ASSERT_NE(showingWithId(tree, "callactions.hangup"), nullptr);
  std::this_thread::sleep_for(1500ms);  // the panel settles
  for (int read = 0; read < 2; ++read) {
    tree = program.read();
    for (const char* dimmed : {"callactions.start_conference", "callactions.connect_with"}) {
      const AccessibleNode* node = showingWithId(tree, dimmed);
      ASSERT_NE(node, nullptr) << dimmed;
      EXPECT_FALSE(node->name.empty()) << dimmed;
      EXPECT_FALSE(node->has("sensitive") || node->has("enabled")) << dimmed << ": " << describe(node);
    }
    EXPECT_EQ(controlsWithoutName(tree), "");
  }

  // The keyboard user moves through the controls and reads again.
  commandOutput("timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(program.pid()) +
                " windowactivate --sync >/dev/null 2>&1");
  for (int i = 0; i < 12; ++i) commandOutput("timeout 5 xdotool key Tab");
  std::this_thread::sleep_for(500ms);
  tree = program.read();
  EXPECT_EQ(controlsWithoutName(tree), "");

  // The keypad, opened and closed.
  ASSERT_TRUE(program.act("callactions.dtmf"));
  tree = program.readWhenShowing("dtmfpad.key_5");
  EXPECT_NE(showingWithId(tree, "callactions.pad_hangup"), nullptr);
  EXPECT_TRUE(program.act("dtmfpad.close"));
  std::this_thread::sleep_for(1s);

  // Carol calls meanwhile: her bubble; answered, both calls are there and
  // the two actions work.
  auto carolsPhone = startSipp(work.path(), "carol", stayingCaller("alice", proxy, rtp.port(), "Carol", "carol"),
                               freePort(), proxyAddress);
  std::string carolsAnswer;
  ASSERT_TRUE(waitUntil(
      [&] {
        tree = program.read();
        for (const auto& node : tree) {
          if (node.id.rfind("bubbles.answer_", 0) == 0 && node.has("showing")) carolsAnswer = node.id;
        }
        return !carolsAnswer.empty();
      },
      15s, 200ms))
      << "Carol's bubble rings";
  EXPECT_EQ(controlsWithoutName(tree), "");
  ASSERT_TRUE(program.act(carolsAnswer));
  std::this_thread::sleep_for(2s);
  tree = program.read();
  for (const char* action : {"callactions.start_conference", "callactions.connect_with"}) {
    const AccessibleNode* node = showingWithId(tree, action);
    ASSERT_NE(node, nullptr) << action;
    EXPECT_TRUE(node->has("sensitive") && node->has("enabled")) << action << ": " << describe(node);
  }
  EXPECT_EQ(controlsWithoutName(tree), "");

  // The user hangs up on Carol; Bob, held, is reconnected and hung up on.
  ASSERT_TRUE(program.act("callactions.hangup"));
  EXPECT_EQ(carolsPhone->wait(10s), 0) << "Carol got the BYE";
  auto bobAlone = [&] {
    tree = program.read();
    const AccessibleNode* title = showingWithId(tree, "callscreen.title");
    return title && title->name == "Bob" && showingWithId(tree, "callactions.hold");
  };
  ASSERT_TRUE(waitUntil(bobAlone, 10s, 200ms)) << "Bob takes the centre";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(program.act("callactions.hold"));
  ASSERT_TRUE(waitUntil(
      [&] {
        tree = program.read();
        const AccessibleNode* hangup = showingWithId(tree, "callactions.hangup");
        return hangup && hangup->has("sensitive");
      },
      10s, 200ms))
      << "Bob reconnected";
  ASSERT_TRUE(program.act("callactions.hangup"));
  EXPECT_EQ(bobsPhone->wait(10s), 0) << "Bob got the BYE";
  std::this_thread::sleep_for(1s);
  tree = program.read();
  EXPECT_GT(tree.size(), 20u);

  const bool survived = program.running();
  program.stop();
  unsetenv("DISPLAY");
  EXPECT_TRUE(survived);
  EXPECT_EQ(criticalLines(program.output()), "") << "the program complained while it was read";
}

}  // namespace
