// The real program registered at kamailio gets check-sync NOTIFYs whose
// settings address (at the provisioning host, an HTTPS server of the test's
// own) serves a document the settings reader refuses: XML with an entity, a
// YAML alias inside the list it names, 20,000 YAML aliases of a 50 KB text.
// It started with a local provisioning file of such YAML. Each refusal is
// told in the log (a failed check-sync, a refused local file); none is a
// crash of the program's worker (which would also go to the crash report),
// and the program stays up and registered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
  auto answer = [](const char* type, std::string body) {
    return Json{{"status", 200}, {"headers", {{"Content-Type", type}}}, {"body", std::move(body)}};
  };
  std::string aliases = "t: &t " + std::string(50'000, 'x') + "\nl:\n";
  for (int i = 0; i < 20'000; ++i) aliases += "  - *t\n";
  struct Refused {
    const char* path;
    Json answer;
    const char* why;  // in the failure's log line
  };
  const Refused refused[] = {
      {"/entity",
       answer("application/xml", "<!DOCTYPE config [<!ENTITY n \"Taken\">]><config><identity><displayName>&n;"
                                 "</displayName></identity></config>"),
       "check-sync failed: settings document refused: "},
      {"/loop", answer("application/yaml", "loop: &a [*a]\n"),
       "check-sync failed: settings document refused: an alias inside the collection it names"},
      {"/aliases", answer("application/yaml", aliases), "check-sync failed: settings document refused: texts of more"},
  };
  Json routes = Json::object();
  for (const Refused& r : refused) routes[r.path] = r.answer;
  nettest::HttpsTestServer settings(pki.good, routes, work.path());
  ASSERT_TRUE(storeAccountForTheProgram(peers));
  std::ofstream(work.path() / "local_provisioning.yaml") << "identity: &a {displayName: Taken, me: *a}\n";

  auto display = startPrivateDisplay(work.path() / "xvfb.log", "1280x800x24");
  ASSERT_TRUE(display.ready);
  std::filesystem::current_path(work.path());  // the local provisioning file above
  RealProgram program(work.path() / "softphone.log", "en_US.UTF-8",
                      {std::string(provisioning::kProvisioningHostEnv) + "=127.0.0.1",
                       std::string(provisioning::kProvisioningPortEnv) + "=" + std::to_string(settings.port()),
                       std::string(net::kMakerRootCertEnv) + "=" + pki.maker.certPath().string()});
  ASSERT_TRUE(program.waitForOutput({"mode=registered,"}, 40s)) << program.output();
  EXPECT_TRUE(program.waitForOutput({"settings document refused: an alias inside the collection it names"}, 20s))
      << program.output();

  RawSipSocket relay(RawSipSocket::Transport::Udp, peers.kamailio.port());
  ASSERT_TRUE(relay.connected());
  std::size_t fetched = 0;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    const std::string notice = "<notifySync><checkSync><dataAvailable>true</dataAvailable><url>" +
                               settings.url(r.path, "127.0.0.1") + "</url></checkSync></notifySync>";
    ASSERT_TRUE(relay.send(requestFromSocket(
        relay, "NOTIFY", "alice", peers.kamailio.port(), std::string("check-sync-refused") + r.path,
        {"Event: check-sync", "Subscription-State: terminated", "Content-Type: application/xml"}, notice)));
    ++fetched;
    ASSERT_TRUE(waitUntil([&] { return settings.requests().size() == fetched; }, 30s, 100ms))
        << "the settings address was never fetched\n"
        << program.output();
    EXPECT_TRUE(program.waitForOutput({r.why}, 20s)) << program.output();
  }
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
