// The real program (build/bin/softphone) on small and scaled screens under
// openbox, as a laptop user meets it: 1024x768 at a scale of 2 (512x384
// logical pixels), 800x600 at 96 and 144 dpi, 1920x1080 at a scale of 2
// (960x540 logical). The window with the window manager's frame fits the
// work area; a call rings and is answered, and the call's main actions
// (Answer and Reject while it rings, Hang up and the rows of actions in the
// call) lie within the screen and the window, read where a screen reader
// reads them (AT-SPI). SOFTPHONE_LAYOUT_SHOTS=<dir> keeps a picture of the
// screen at each step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accessible_tree.h"
#include "command_output.h"
#include "real_program_fixture.h"
#include "screen_reader.h"
#include "sipp_scenarios.h"

namespace {

using namespace std::chrono_literals;
using namespace wrapper_test;
namespace fs = std::filesystem;

struct FitCase {
  std::string name;
  ProgramDesktop desktop;
  int scale = 1;  // device pixels per logical pixel
};

std::ostream& operator<<(std::ostream& out, const FitCase& fit) { return out << fit.name; }

ProgramDesktop desktopOf(const std::string& screen, int xftDpi, int scale) {
  ProgramDesktop desktop;
  desktop.noticeRecorder = false;
  desktop.screen = screen;
  desktop.xftDpi = xftDpi;
  if (scale > 1) desktop.environment = {"GDK_SCALE=" + std::to_string(scale)};
  return desktop;
}

std::vector<int> numbersIn(const std::string& text) {
  std::vector<int> numbers;
  std::string digits;
  for (char c : text + " ") {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (!digits.empty()) {
      numbers.push_back(std::stoi(digits));
      digits.clear();
    }
  }
  return numbers;
}

// The root window's _NET_WORKAREA (device pixels): what the window manager
// leaves to windows.
ScreenRect workArea() {
  const auto numbers = numbersIn(commandOutput("timeout 10 xprop -root -notype _NET_WORKAREA 2>/dev/null"));
  if (numbers.size() < 4) return {};
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

// The window on the screen (device pixels): its own area, and with the
// frame the window manager draws around it (_NET_FRAME_EXTENTS).
struct WindowPlace {
  ScreenRect client;
  ScreenRect frame;
};

WindowPlace placeOf(const std::string& window) {
  WindowPlace place;
  const std::string info = commandOutput("timeout 10 xwininfo -id " + window + " 2>/dev/null");
  auto value = [&](const std::string& key) {
    const auto at = info.find(key);
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + key.size());
  };
  place.client = {value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:")};
  const auto extents =
      numbersIn(commandOutput("timeout 10 xprop -id " + window + " -notype _NET_FRAME_EXTENTS 2>/dev/null"));
  place.frame = place.client;
  if (extents.size() == 4) {  // left, right, top, bottom
    place.frame = {place.client.x - extents[0], place.client.y - extents[2],
                   place.client.width + extents[0] + extents[1], place.client.height + extents[2] + extents[3]};
  }
  return place;
}

ScreenRect logical(const ScreenRect& device, int scale) {
  return {device.x / scale, device.y / scale, device.width / scale, device.height / scale};
}

// A picture of the whole screen, where SOFTPHONE_LAYOUT_SHOTS asks for it.
void keepShot(const std::string& name) {
  const char* dir = std::getenv("SOFTPHONE_LAYOUT_SHOTS");
  if (!dir || !*dir) return;
  fs::create_directories(dir);
  const std::string script =
      "import sys, gi\n"
      "gi.require_version('Gdk', '3.0')\n"
      "from gi.repository import Gdk\n"
      "root = Gdk.get_default_root_window()\n"
      "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])\n";
  commandOutput("timeout 20 /usr/bin/python3 -c \"" + script + "\" '" + (fs::path(dir) / (name + ".png")).string() +
                "' 2>&1");
}

class ScreenFitProgram : public RealProgramTest, public ::testing::WithParamInterface<FitCase> {
 protected:
  // The window and its frame within the work area; the work area in the
  // program's pixels.
  ScreenRect expectWindowFits(const std::string& when) {
    const ScreenRect area = workArea();
    const WindowPlace place = placeOf(mainWindow());
    EXPECT_GT(area.width, 0) << "no work area";
    EXPECT_GT(place.frame.height, place.client.height) << when << ": the window manager draws a frame";
    EXPECT_TRUE(area.holds(place.frame)) << when << ": the window with its frame " << place.frame.text()
                                         << " (the window " << place.client.text() << ") leaves the work area "
                                         << area.text();
    return logical(area, GetParam().scale);
  }

  // Each of `ids` shows within the work area and the window (in the
  // program's pixels, as the screen reader reads them).
  void expectWithin(const std::vector<AccessibleNode>& tree, const std::vector<std::string>& ids,
                    const std::string& when) {
    const ScreenRect area = expectWindowFits(when);
    const ScreenRect window = logical(placeOf(mainWindow()).client, GetParam().scale);
    for (const auto& id : ids) {
      const AccessibleNode* node = showingWithId(tree, id);
      ASSERT_NE(node, nullptr) << when << ": " << id << " is not showing";
      ASSERT_TRUE(node->extents) << when << ": " << id << " has no place on the screen";
      EXPECT_TRUE(area.holds(*node->extents))
          << when << ": " << id << " at " << node->extents->text() << " leaves the work area " << area.text();
      EXPECT_TRUE(window.holds(*node->extents))
          << when << ": " << id << " at " << node->extents->text() << " leaves the window " << window.text();
    }
  }

  RtpSink rtp;
};

// The push buttons of the call's action rows that show.
std::vector<std::string> shownActions(const std::vector<AccessibleNode>& tree) {
  std::vector<std::string> ids;
  for (const auto& node : tree) {
    if (node.role == "push button" && node.has("showing") && node.id.rfind("callactions.", 0) == 0 &&
        node.id != "callactions.handle") {
      ids.push_back(node.id);
    }
  }
  return ids;
}

TEST_P(ScreenFitProgram, TheWindowFitsAndTheCallsMainActionsShow) {
  const FitCase& fit = GetParam();
  ASSERT_NO_FATAL_FAILURE(startUnderOpenbox(fit.desktop));
  const ScreenReader reader(program().pid());
  ASSERT_NE(showingWithId(reader.readWhenShowing("dialpad.field", 30s), "dialpad.field"), nullptr) << "the dial screen";
  std::this_thread::sleep_for(1s);  // the window manager's answers to the restored size
  expectWindowFits("at rest");
  keepShot(fit.name + "-rest");

  const int proxy = peers.kamailio.port();
  auto caller = startSipp(work.path(), "bob", stayingCaller("alice", proxy, rtp.port(), "Bob", "bob"), freePort(),
                          "127.0.0.1:" + std::to_string(proxy));
  auto tree = reader.readWhenShowing("callactions.answer");
  ASSERT_NE(showingWithId(tree, "callactions.answer"), nullptr) << "the call rings";
  std::this_thread::sleep_for(1500ms);  // the panel settles
  tree = reader.read();
  keepShot(fit.name + "-ringing");
  expectWithin(tree, {"callactions.answer", "callactions.hangup"}, "ringing");

  ASSERT_TRUE(reader.act("callactions.answer"));
  tree = reader.readWhen([](const auto& read) {
    const AccessibleNode* hangup = showingWithId(read, "callactions.hangup");
    return hangup && !showingWithId(read, "callactions.answer");
  });
  ASSERT_NE(showingWithId(tree, "callactions.hangup"), nullptr) << "the call is answered";
  std::this_thread::sleep_for(1500ms);
  tree = reader.read();
  keepShot(fit.name + "-call");
  const auto actions = shownActions(tree);
  EXPECT_GE(actions.size(), 8u) << "two rows of actions show";
  expectWithin(tree, actions, "in the call");

  // The keypad opens over the rows: its hang-up button under the keys,
  // which scroll where the screen is too low for them.
  ASSERT_TRUE(reader.act("callactions.dtmf"));
  tree = reader.readWhenShowing("callactions.pad_hangup");
  std::this_thread::sleep_for(1500ms);
  tree = reader.read();
  keepShot(fit.name + "-keypad");
  expectWithin(tree, {"callactions.pad_hangup", "dtmfpad.key_1"}, "with the keypad");

  EXPECT_EQ(reader.actOutput("callactions.pad_hangup"), "done\n");
  EXPECT_EQ(caller->wait(30s), 0) << "the call ended as the caller expects";
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, ScreenFitProgram,
    ::testing::Values(FitCase{"scale2_1024x768", desktopOf("1024x768x24", 0, 2), 2},
                      FitCase{"dpi96_800x600", desktopOf("800x600x24", 96, 1), 1},
                      FitCase{"dpi144_800x600", desktopOf("800x600x24", 144, 1), 1},
                      FitCase{"scale2_1920x1080", desktopOf("1920x1080x24", 0, 2), 2}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return info.param.name; });

}  // namespace
