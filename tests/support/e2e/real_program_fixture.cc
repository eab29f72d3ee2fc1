/*
 * Brings up a desktop in layers and takes it down in reverse: display, window manager,
 * notification server, program. SetUp only stores the account and enters the working folder; the
 * test itself calls startUnderOpenbox().
 */
#include "real_program_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "command_output.h"
#include "program_windows.h"
#include "worker_test_util.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void RealProgramTest::SetUp() {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  ASSERT_TRUE(peers.kamailio.ready()) << "kamailio did not start";
  ASSERT_TRUE(storeAccountForTheProgram(peers)) << "the account was not stored";
  fs::current_path(work.path());
}

void RealProgramTest::TearDown() {
  // The display is created first, so without it nothing else was started. After a start that
  // failed halfway, resetting an empty member does nothing.
  if (display_) {
    program_.reset();
    notices_.reset();
    windowManager_.reset();
    display_.reset();
    unsetenv("DISPLAY");
  }
  // The process must not stand in work's folder when that is removed.
  fs::current_path(fs::temp_directory_path());
}

void RealProgramTest::startUnderOpenbox(const ProgramDesktop& desktop) {
  display_.emplace(startPrivateDisplay(work.path() / "xvfb.log", desktop.screen));
  ASSERT_TRUE(display_->ready) << "Xvfb did not start";
  if (desktop.xftDpi > 0) {
    // Where the desktop keeps it: the X resources, read by GTK as it opens the display.
    const std::string resources = "Xft.dpi:\t" + std::to_string(desktop.xftDpi);
    // The echo runs only if xprop succeeded, so "set" proves the property was written.
    ASSERT_EQ(commandOutput("timeout 10 xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER '" + resources +
                            "' && echo set"),
              "set\n");
  }
  windowManager_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, work.path() / "openbox.log");
  if (desktop.noticeRecorder) {
    notices_.emplace(work.path() / "notification_daemon.log");
    ASSERT_TRUE(notices_->waitReady()) << "the notification server did not start";
  }
  program_.emplace(work.path() / "softphone.log", desktop.language, desktop.environment);
  ASSERT_TRUE(program_->waitForOutput({"mode=registered,"}, 40s)) << program_->output().substr(0, 20000);
  // The condition also stores the window's id, which mainWindow() returns later.
  ASSERT_TRUE(waitUntil([&] { return !(window_ = programMainWindow(program_->pid())).empty(); }, 10s, 200ms))
      << "no main window shown";
}
