#pragma once
// The fixture of tests that start the real program (real_program.h) as a
// user does, on a desktop of the test's own:
//
//   class Calls : public RealProgramTest {};
//   TEST_F(Calls, RingWhileMinimised) {
//     ASSERT_NO_FATAL_FAILURE(startUnderOpenbox());
//     ... notices().waitFor(...), program().pid(), mainWindow() ...
//   }
//
// Register such tests with softphone_add_program_test() (cmake): they run
// through with_keyring.sh, and are skipped outside it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_e2e.h"
#include "maker_domain_peers.h"
#include "notice_server.h"
#include "real_program.h"
#include "sip_peers.h"
#include "temp_home.h"

// How startUnderOpenbox() sets the desktop up.
struct ProgramDesktop {
  std::string language = "en_US.UTF-8";  // the desktop language (LANG)
  // A notification server that records every notice, started before the
  // program (which asks it what it can show when it starts).
  bool noticeRecorder = true;
  // The screen ("<width>x<height>x<depth>", device pixels).
  std::string screen = "1024x768x24";
  // The desktop's font resolution (the X resource Xft.dpi), 0: none set.
  int xftDpi = 0;
  // Further variables of the program's environment ("GDK_SCALE=2").
  std::vector<std::string> environment = {};
};

// The account stored where the program looks, at the kamailio of `peers`,
// and the working folder `work`, the current folder during the test (the
// program writes beside it).
class RealProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Stops what startUnderOpenbox() started; out of the working folder
  // before it goes.
  void TearDown() override;

  // The program on an Xvfb of its own (1024x768 unless the desktop says
  // otherwise) under openbox: registered within 40 s, its main window found
  // within 10 s.
  void startUnderOpenbox(const ProgramDesktop& desktop = {});

  // What startUnderOpenbox() started (an exception, failing the test, when
  // it was not).
  RealProgram& program() { return program_.value(); }
  NoticeServer& notices() { return notices_.value(); }
  const std::string& mainWindow() const { return window_; }

  MakerDomainPeers peers;
  TempDir work;

 private:
  std::optional<PrivateDisplay> display_;
  std::optional<PeerProcess> windowManager_;
  std::optional<NoticeServer> notices_;
  std::optional<RealProgram> program_;
  std::string window_;
};
