// The real program (build/bin/softphone) beside an XEmbed tray host (trayer,
// as on desktops without StatusNotifierItem), on a private 1280x1024 display
// managed by openbox, with a stored account registered at kamailio and the
// PBX web API a mock. Every start embeds the tray icon without a toolkit
// complaint on stderr, and the menu that a click on the icon opens stays on
// the screen when the PBX forwards to a target of 300 digits. Without a
// tray no window stands in for the icon; a tray that comes later gets it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_e2e.h"
#include "command_output.h"
#include "pbx_web_api_mock.h"
#include "real_program.h"
#include "real_program_fixture.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kScreenWidth = 1280;

struct Window {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The windows of `xwininfo -root -tree` ("0x600010 ... 24x24+0+0  +1255+999"),
// each with its place on the screen, and whether it belongs to the program.
struct TreeLine {
  Window window;
  bool program = false;
  bool trayPanel = false;
  // It has a class (WM_CLASS) of its own.
  bool classed = false;
  int depth = 0;
};

std::vector<TreeLine> windowTree() {
  static const std::regex line(R"(^( *)(0x[0-9a-f]+) .*  (\d+)x(\d+)[+-]-?\d+[+-]-?\d+  \+(-?\d+)\+(-?\d+)$)");
  std::vector<TreeLine> tree;
  std::istringstream in(commandOutput("timeout 10 xwininfo -root -tree 2>/dev/null"));
  std::string text;
  std::smatch m;
  while (std::getline(in, text)) {
    if (!std::regex_match(text, m, line)) continue;
    TreeLine entry;
    entry.depth = static_cast<int>(m[1].length());
    entry.window = {m[2], std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4])};
    entry.program = text.find("(\"softphone\" \"Softphone\")") != std::string::npos;
    entry.classed = text.find("\": (\"") != std::string::npos;
    entry.trayPanel = text.find("(\"panel\" \"trayer\")") != std::string::npos;
    tree.push_back(entry);
  }
  return tree;
}

// The icon embedded in the tray's panel (the only client there), once it is.
std::optional<Window> trayIcon() {
  auto tree = windowTree();
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (!tree[i].trayPanel) continue;
    for (std::size_t j = i + 1; j < tree.size() && tree[j].depth > tree[i].depth; ++j) {
      if (tree[j].classed) return tree[j].window;
    }
  }
  return std::nullopt;
}

// The program's windows straight under the root (its window, menus).
std::vector<Window> programTopLevels() {
  std::vector<Window> found;
  for (const auto& entry : windowTree()) {
    if (entry.program && entry.depth == 5 && entry.window.width > 10) found.push_back(entry.window);
  }
  return found;
}

// Toolkit complaints in the program's output ("(softphone:12): Gdk-CRITICAL **: ...").
std::string toolkitCriticals(const std::string& output) {
  std::string found;
  std::istringstream in(output);
  std::string text;
  while (std::getline(in, text)) {
    if (text.find("-CRITICAL **") != std::string::npos) found += text + "\n";
  }
  return found;
}

// A private display with openbox and (unless `withTray` is false) trayer at
// its bottom edge.
struct TrayDesktop {
  explicit TrayDesktop(const fs::path& dir, bool withTray = true)
      : display(startPrivateDisplay(dir / "xvfb.log", std::to_string(kScreenWidth) + "x1024x24")),
        windowManager({"openbox", "--sm-disable"}, dir / "openbox.log"),
        dir_(dir) {
    waitUntil([] { return commandOutput("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                          std::string::npos; },
              10s, 50ms);
    if (withTray) startTray();
  }
  void startTray() {
    tray.emplace(std::vector<std::string>{"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request",
                                          "--SetDockType", "true"},
                 dir_ / "trayer.log");
    // Up once its panel shows.
    waitUntil(
        [] {
          for (const auto& entry : windowTree()) {
            if (entry.trayPanel) return true;
          }
          return false;
        },
        10s, 100ms);
  }
  void stopTray() { tray.reset(); }
  PrivateDisplay display;
  PeerProcess windowManager;
  std::optional<PeerProcess> tray;

 private:
  fs::path dir_;
};

class TrayProgram : public RealProgramTest {
 protected:
  void SetUp() override {
    RealProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (commandOutput("command -v trayer").empty()) GTEST_SKIP() << "needs trayer (an XEmbed tray)";
  }
};

TEST_F(TrayProgram, EveryStartBesideAnXEmbedTrayEmbedsItsIconWithoutAToolkitComplaint) {
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const fs::path dir = work.path() / ("start" + std::to_string(start));
    fs::create_directories(dir);
    TrayDesktop desktop(dir);
    ASSERT_TRUE(desktop.display.ready);
    RealProgram program(dir / "softphone.log");
    EXPECT_TRUE(waitUntil([] { return trayIcon().has_value(); }, 30s, 200ms)) << "the icon is in the tray";
    ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output().substr(0, 20000);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(program.running());
    program.stop();
    EXPECT_EQ(toolkitCriticals(program.output()), "");
  }
}

// The program's windows with the main window's title, as a tool that picks
// windows by their title finds them ("xdotool search --name").
std::vector<std::string> windowsTitled(const std::string& title) {
  std::vector<std::string> found;
  std::istringstream ids(commandOutput("timeout 10 xdotool search --name '^" + title + "$' 2>/dev/null"));
  for (std::string id; ids >> id;) found.push_back(id);
  return found;
}

// Without a tray the icon has nowhere to go: no stand-in window (GTK's icon
// was a top-level window of its own, 16x16 and titled like the main window:
// mapped by anything, openbox framed it, gave it the keyboard when the main
// window was minimised, and a tool picking windows by title resized it to
// 1024x720). The icon comes with a tray and goes with it.
TEST_F(TrayProgram, WithoutATrayNoStandInWindowAndTheIconComesAndGoesWithTheTray) {
  TrayDesktop desktop(work.path(), false);
  ASSERT_TRUE(desktop.display.ready);
  RealProgram program(work.path() / "softphone.log");
  ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output().substr(0, 20000);
  std::this_thread::sleep_for(2s);
  const std::string title = "Marivelt SoftPhone 2";
  auto alone = [&] { return windowsTitled(title).size() == 1; };
  EXPECT_TRUE(alone()) << windowsTitled(title).size() << " windows titled like the main window";
  // openbox frames the main window: nothing of the program under the root.
  EXPECT_TRUE(programTopLevels().empty()) << "a window beside the main window";
  ASSERT_FALSE(windowsTitled(title).empty());
  const std::string main = windowsTitled(title).back();

  // Minimised, the keyboard goes to none of the program's windows.
  commandOutput("timeout 10 xdotool windowminimize --sync " + main + " 2>/dev/null");
  std::this_thread::sleep_for(1s);
  const std::string focus = commandOutput("timeout 5 xdotool getwindowfocus getwindowpid 2>/dev/null");
  EXPECT_NE(focus, std::to_string(program.pid()) + "\n") << "a window of the program took the keyboard";
  commandOutput("timeout 10 xdotool windowactivate --sync " + main + " 2>/dev/null");

  // A tray comes: the icon is in it; it goes: no window is left over.
  desktop.startTray();
  EXPECT_TRUE(waitUntil([] { return trayIcon().has_value(); }, 20s, 200ms)) << "the icon is in the tray";
  desktop.stopTray();
  EXPECT_TRUE(waitUntil(alone, 10s, 200ms)) << windowsTitled(title).size() << " windows titled like the main window";
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(alone());
  EXPECT_TRUE(programTopLevels().empty()) << "a window beside the main window";
  desktop.startTray();
  EXPECT_TRUE(waitUntil([] { return trayIcon().has_value(); }, 20s, 200ms)) << "the icon is in the tray again";

  EXPECT_TRUE(program.running());
  program.stop();
  EXPECT_EQ(toolkitCriticals(program.output()), "");
}

TEST_F(TrayProgram, TheMenuStaysOnTheScreenWithAForwardingTargetOf300Digits) {
  const std::string target(300, '7');
  PbxWebApiMock pbx(Json{{"/app_tn_get", PbxWebApiMock::answer({{"cfu", 1}, {"cfuNr", target}, {"cfb", 0}, {"cfnr", 0}})},
                         {"/app_vmf_box_list", PbxWebApiMock::answer(Json::array())},
                         {"/app_group_logstate", PbxWebApiMock::answer(Json::array())}});
  TrayDesktop desktop(work.path());
  ASSERT_TRUE(desktop.display.ready);
  RealProgram program(work.path() / "softphone.log");
  ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output().substr(0, 20000);
  ASSERT_TRUE(waitUntil([&] { return pbx.asked("/app_tn_get"); }, 30s, 200ms)) << "the forwardings are read";
  std::optional<Window> icon;
  ASSERT_TRUE(waitUntil([&] { return (icon = trayIcon()).has_value(); }, 30s, 200ms)) << "the icon is in the tray";
  // The menu is made again once the forwardings are in.
  std::this_thread::sleep_for(2s);

  const auto before = programTopLevels();
  commandOutput("timeout 10 xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
                std::to_string(icon->y + icon->height / 2) + " click 1");
  std::optional<Window> menu;
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& w : programTopLevels()) {
          bool known = false;
          for (const auto& b : before) known = known || b.id == w.id;
          if (!known) menu = w;
        }
        return menu.has_value();
      },
      10s, 200ms))
      << "a click on the icon opens its menu";
  ASSERT_TRUE(menu.has_value());
  // The PBX's entries are in it: incoming calls, forwardings, the window's.
  EXPECT_GT(menu->height, 200) << "menu " << menu->width << "x" << menu->height;
  EXPECT_GE(menu->x, 0);
  EXPECT_LE(menu->x + menu->width, kScreenWidth) << "menu " << menu->width << "x" << menu->height << "+" << menu->x;
  commandOutput("timeout 10 xdotool key Escape");
  program.stop();
  EXPECT_EQ(toolkitCriticals(program.output()), "");
}

}  // namespace
