// The real program with a stored account: it boots to the end on its own
// (the main page ends booting) and registers at kamailio. The program runs
// on an Xvfb of the test's own, in the private HOME of with_keyring.sh,
// under each desktop language with its real locale (German and Greek write
// numbers with a decimal comma), with glibc's heap checks on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app_e2e.h"
#include "real_program.h"
#include "temp_home.h"

namespace {

using namespace std::chrono_literals;

// Numbers as the language writes them (LC_NUMERIC cleared), and glibc's heap
// checks.
const std::vector<std::string> kNumbersAndHeapChecks = {"LC_NUMERIC=", "LD_PRELOAD=libc_malloc_debug.so.0",
                                                        "MALLOC_CHECK_=3", "MALLOC_PERTURB_=165"};

// What a start that went wrong leaves in the output: an error of the
// window's build or theme, an uncaught error, glibc's heap checks.
constexpr const char* kFaults[] = {"Start-up failed", "style sheet was refused", "Uncaught error", "Unexpected crash",
                                   "malloc", "free():", "Segmentation", "Gtk-CRITICAL"};

// GLib warnings of the program's own code (the toolkit's carry their
// domain): a start has nothing wrong to warn of, its steps go to the log.
constexpr const char* kOwnWarning = "): WARNING **";

class MainPageProgram : public testing::TestWithParam<const char*> {};

TEST_P(MainPageProgram, StoredAccountBootsToTheEndAndRegisters) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  MakerDomainPeers peers;
  ASSERT_TRUE(peers.kamailio.ready());
  TempDir work;

  // The account, stored where the program looks (the default folder).
  ASSERT_TRUE(storeAccountForTheProgram(peers));

  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1280x800x24");
  ASSERT_TRUE(display.ready);

  std::filesystem::current_path(work.path());  // no local provisioning file here
  RealProgram program(work.path() / "softphone.log", GetParam(), kNumbersAndHeapChecks);
  const bool registered = program.waitForOutput({"boot step provisioningDone", "mode=registered,"}, 40s);
  // Still running a while after booting: the damage of a failed start
  // showed only later, as an abort in another thread.
  std::this_thread::sleep_for(2s);
  const bool survived = program.running();
  program.stop();
  unsetenv("DISPLAY");
  const std::string text = program.output();
  EXPECT_TRUE(survived) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
  for (const char* fault : kFaults) {
    EXPECT_EQ(text.find(fault), std::string::npos) << fault << " in\n" << text;
  }
  EXPECT_EQ(text.find(kOwnWarning), std::string::npos) << text.substr(text.find(kOwnWarning), 300);
  EXPECT_NE(text.find("boot step initState"), std::string::npos);
  EXPECT_NE(text.find("boot step provisioningDone"), std::string::npos);
  EXPECT_NE(text.find("boot step bootCompleted"), std::string::npos);
  EXPECT_TRUE(registered) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
}

// A first start: nothing stored, so the main page sends the user to the
// setup page; the program stays up.
TEST_P(MainPageProgram, FirstStartReachesTheMainPageAndStaysUp) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  TempDir work;
  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1280x800x24");
  ASSERT_TRUE(display.ready);
  std::filesystem::current_path(work.path());  // no local provisioning file here
  const std::string folders = work.path().string();
  std::vector<std::string> environment = kNumbersAndHeapChecks;
  environment.insert(environment.end(), {"XDG_DATA_HOME=" + folders + "/data", "XDG_CONFIG_HOME=" + folders + "/config",
                                         "XDG_CACHE_HOME=" + folders + "/cache"});
  RealProgram program(work.path() / "softphone.log", GetParam(), environment);
  program.waitForOutput({"boot step initState"}, 40s);
  std::this_thread::sleep_for(3s);
  const bool survived = program.running();
  program.stop();
  unsetenv("DISPLAY");
  const std::string text = program.output();
  EXPECT_NE(text.find("boot step initState"), std::string::npos) << text;
  EXPECT_TRUE(survived) << text;
  for (const char* fault : kFaults) {
    EXPECT_EQ(text.find(fault), std::string::npos) << fault << " in\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(DesktopLanguages, MainPageProgram,
                         testing::Values("en_US.UTF-8", "de_DE.UTF-8", "el_GR.UTF-8"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).substr(0, 5);
                         });

}  // namespace
