// The real program registered at kamailio gets a check-sync NOTIFY whose
// settings address (at the provisioning host, an HTTPS server of the test's
// own) serves a document the settings reader refuses. The refusal is told
// in the log as a failed check-sync; it is no crash of the program's worker
// (which would also go to the crash report), and the program stays up and
// registered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_e2e.h"
#include "https_test_server.h"
#include "maker_domain_peers.h"
#include "net/tls_trust.h"
#include "provisioning/service_settings.h"
#include "raw_sip.h"
#include "real_program.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kFaults[] = {"Unexpected crash", "Uncaught error", "Segmentation"};

TEST(CheckSyncProgram, ARefusedSettingsDocumentIsAFailedCheckSyncNotACrash) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
  MakerDomainPeers peers;
  ASSERT_TRUE(peers.kamailio.ready());
  TempDir work;
  nettest::TestPki pki;
  const Json settingsAnswer = {
      {"status", 200},
      {"headers", {{"Content-Type", "application/xml"}}},
      {"body", "<!DOCTYPE config [<!ENTITY n \"Taken\">]><config><identity><displayName>&n;</displayName>"
               "</identity></config>"}};
  nettest::HttpsTestServer settings(pki.good, {{"/settings", settingsAnswer}}, work.path());
  ASSERT_TRUE(storeAccountForTheProgram(peers));

  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1280x800x24");
  ASSERT_TRUE(display.ready);
  std::filesystem::current_path(work.path());  // no local provisioning file here
  RealProgram program(work.path() / "softphone.log", "en_US.UTF-8",
                      {std::string(provisioning::kProvisioningHostEnv) + "=127.0.0.1",
                       std::string(provisioning::kProvisioningPortEnv) + "=" + std::to_string(settings.port()),
                       std::string(net::kMakerRootCertEnv) + "=" + pki.maker.certPath().string()});
  ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output();

  RawSipSocket relay(RawSipSocket::Transport::Udp, peers.kamailio.port());
  ASSERT_TRUE(relay.connected());
  const std::string notice = "<notifySync><checkSync><dataAvailable>true</dataAvailable><url>" +
                             settings.url("/settings", "127.0.0.1") + "</url></checkSync></notifySync>";
  ASSERT_TRUE(relay.send(requestFromSocket(
      relay, "NOTIFY", "alice", peers.kamailio.port(), "check-sync-refused",
      {"Event: check-sync", "Subscription-State: terminated", "Content-Type: application/xml"}, notice)));
  ASSERT_TRUE(waitUntil([&] { return !settings.requests().empty(); }, 30s, 100ms))
      << "the settings address was never fetched\n"
      << program.output();
  EXPECT_TRUE(program.waitForOutput({"check-sync failed: "}, 20s)) << program.output();
  std::this_thread::sleep_for(2s);
  const bool survived = program.running();
  program.stop();
  unsetenv("DISPLAY");
  const std::string text = program.output();
  EXPECT_TRUE(survived) << text;
  for (const char* fault : kFaults) {
    EXPECT_EQ(text.find(fault), std::string::npos) << fault << " in\n" << text;
  }
}

}  // namespace
