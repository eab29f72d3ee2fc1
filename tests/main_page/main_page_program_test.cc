// The real program with a stored account: it boots to the end on its own
// (the main page ends booting) and registers at kamailio. The program runs
// on an Xvfb of the test's own, in the private HOME of with_keyring.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app_e2e.h"
#include "config/cfg_tools.h"
#include "config/identity.h"
#include "helper/worker_config_init.h"
#include "maker_domain_peers.h"
#include "sip_peers.h"
#include "store_test_util.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MainPageProgram, StoredAccountBootsToTheEndAndRegisters) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  MakerDomainPeers peers;
  ASSERT_TRUE(peers.kamailio.ready());
  TempDir work;

  // The account, stored where the program looks (the default folder).
  store_test::stopStorageWorker();
  {
    ScopedWorker pj("pj");
    runOn(*pj, [] { initWorkerConfig(IsolateId::pj); });
    int port = peers.kamailio.port();
    ASSERT_TRUE(awaitOn(*pj, [port] {
      Identity identity;
      identity.username = "alice";
      identity.password = Kamailio::kPassword;
      identity.domain = MakerDomainPeers::kDomain;
      identity.port = port;
      identity.secure = false;
      return CfgTools::store(identity);
    }));
  }
  store_test::stopStorageWorker();

  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1280x800x24");
  ASSERT_TRUE(display.ready);

  std::filesystem::current_path(work.path());  // no local provisioning file here
  const auto log = work.path() / "softphone.log";
  PeerProcess program({std::string(std::getenv("SOFTPHONE_BINARY_DIR")) + "/bin/softphone"}, log);

  auto until = std::chrono::steady_clock::now() + 40s;
  bool registered = false;
  std::string text;
  while (std::chrono::steady_clock::now() < until && !registered) {
    std::this_thread::sleep_for(200ms);
    text = readAll(log);
    registered = text.find("boot step provisioningDone") != std::string::npos &&
                 text.find("mode=registered,") != std::string::npos;
  }
  program.stop();
  unsetenv("DISPLAY");
  EXPECT_NE(text.find("boot step initState"), std::string::npos);
  EXPECT_NE(text.find("boot step provisioningDone"), std::string::npos);
  EXPECT_NE(text.find("boot step bootCompleted"), std::string::npos);
  EXPECT_TRUE(registered) << text.substr(text.size() > 20000 ? text.size() - 20000 : 0);
}

}  // namespace
