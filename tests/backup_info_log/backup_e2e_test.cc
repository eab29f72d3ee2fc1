// The backup and log pages in the whole application registered at
// kamailio. HOME A: the account of a provisioning service (a real HTTPS
// server on 127.0.0.1, the test CA as the maker's root); the SIP worker's
// log view cleared and refreshed, then the settings saved by "backup.save".
// HOME B: a second run of this program (its own HOME, keyring and display)
// that starts without an account, imports that file on the setup page, is
// provisioned with the imported credentials and registers with A's identity
// at A's kamailio.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app_e2e.h"
#include "config/cfg_tools.h"
#include "config/config.h"
#include "https_test_server.h"
#include "provisioning/service_settings.h"
#include "store_test_util.h"
#include "logging/log_central.h"
#include "ui/main_page/my_home_page_state.h"
#include "views/log_page/log_page_view.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUser = "alice54";
constexpr const char* kDisplayName = "Alice Fiftyfour";
constexpr const char* kFileEnv = "SOFTPHONE_BACKUP_E2E_FILE";
constexpr const char* kCaEnv = "SOFTPHONE_BACKUP_E2E_CA";

std::string firstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(BackupE2e, TheSipLogViewAndASavedAccountRegisteringInAnEmptyHome) {
  // The provisioning service knows A's account; A starts with it and with
  // the credentials of the service.
  nettest::TestPki pki;
  nettest::trustAsMakerRoot(pki.maker.certPath());
  TempDir served;
  Json identity{{"username", kUser}, {"password", Kamailio::kPassword}, {"domain", AppE2e::domain()},
                {"port", 0}, {"secure", false}};
  Json routes{{"/provdata/",
               {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", ""}}}};
  std::unique_ptr<nettest::HttpsTestServer> provisioning;

  AppE2eOptions options;
  options.username = kUser;
  Config config;
  config.provisioning.username = "prov54";
  config.provisioning.password = "prov-pw";
  // The SIP worker writes its lines into "pj_log.log".
  config.generalSettings.logToFile = true;
  config.generalSettings.logPjToFile = true;
  options.sections = {{"generalSettings", config.toMap()["generalSettings"]},
                      {"provisioning", config.toMap()["provisioning"]}};
  APP_E2E_WITH(app, options);
  UiHarness& ui = app.ui();
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  identity["port"] = app.kamailio().port();
  routes["/provdata/"]["body"] = Json{{"identity", identity}}.dump();
  provisioning = std::make_unique<nettest::HttpsTestServer>(pki.good, routes, served.path());
  setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
  setenv(provisioning::kProvisioningPortEnv, std::to_string(provisioning->port()).c_str(), 1);

  // The log page's SIP view.
  (void)app.page()->switchToScreen(Screen::log);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("log.page") != nullptr; }, 10s));
  auto* page = dynamic_cast<LogPageView*>(ui.find("log.page"));
  ASSERT_NE(page, nullptr);
  page->tabs().animateTo(1);
  LogView& sip = page->view(IsolateId::pj);
  ASSERT_TRUE(ui.waitFor([&] { return sip.get_mapped() && !sip.model().lines().empty(); }, 10s))
      << "the SIP worker's lines arrive when the page opens";
  const fs::path file = LogCentral::pathOf(IsolateId::pj);
  ASSERT_TRUE(ui.waitFor([&] { return fs::exists(file); }, 10s)) << file;
  const std::string fileStart = firstLine(file);
  // A line from before the clear (a cleared log starts with the same first line).
  const std::string oldest = sip.model().lines().front();

  // Clear: both sides empty, the file deleted. The SIP worker goes on
  // logging (a new line starts a new file), so "empty" reads: no line from
  // before the clear is left.
  const std::size_t before = sip.model().lines().size();
  ui.click("log.pj.clear");
  ASSERT_TRUE(ui.waitFor([&] { return !holds(sip.model().lines(), oldest) && sip.model().lines().size() < before; },
                         10s))
      << sip.model().lines().size() << " lines, " << before << " before";
  EXPECT_TRUE(ui.waitFor([&] { return !fs::exists(file) || firstLine(file) != fileStart; }, 10s))
      << "pj_log.log still starts with " << fileStart;
  EXPECT_FALSE(holds(LogCentral::instance()[IsolateId::pj].lines(), oldest));
  EXPECT_EQ(store_test::fileText(file).find(oldest.substr(oldest.find(' '))), std::string::npos);

  // The SIP worker logs again (its account is set up anew for a new display
  // name); refresh brings those lines, none from before the clear.
  auto reading = Config::fromMemory();
  ASSERT_TRUE(ui.waitFor([&] { return reading.isDone(); }, 10s));
  Identity renamed = reading.result().identity;
  renamed.displayName = kDisplayName;
  auto storing = CfgTools::store(renamed);
  ASSERT_TRUE(ui.waitFor([&] { return storing.isDone(); }, 10s));
  app.settle(1s);
  const std::size_t shownBefore = sip.model().lines().size();
  ui.click("log.pj.refresh");
  ASSERT_TRUE(ui.waitFor([&] { return sip.model().lines().size() > shownBefore; }, 10s))
      << "refresh brought no new lines";
  EXPECT_FALSE(holds(sip.model().lines(), oldest));
  ASSERT_TRUE(app.waitRegistered(30s));

  // The settings saved by "backup.save" after the consent.
  const fs::path saved = app.work() / "settings-a.xml";
  (void)app.page()->switchToScreen(Screen::importExportSettings);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("backup.save") != nullptr; }, 10s));
  ui.click("backup.save");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialog.field") != nullptr; }, 10s));
  ui.type("dialog.field", "ok");
  ui.pressKey("dialog.field", GDK_KEY_Return);
  ASSERT_TRUE(ui.answerFileChooser(saved.string(), 10s)) << "no save dialog";
  ASSERT_TRUE(ui.waitFor([&] { return store_test::fileText(saved).find("</config>") != std::string::npos; }, 10s));
  EXPECT_NE(store_test::fileText(saved).find(kUser), std::string::npos);
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // HOME B: this program again, with its own HOME, keyring and display.
  setenv(kFileEnv, saved.c_str(), 1);
  setenv(kCaEnv, pki.maker.certPath().c_str(), 1);
  setenv("SOFTPHONE_KEYRING_TIMEOUT", "90", 1);
  const char* source = std::getenv("SOFTPHONE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path log = app.work() / "home-b.log";
  PeerProcess second({fs::path(source) / "tests/stored_records/with_keyring.sh", fs::read_symlink("/proc/self/exe"),
                      "--gtest_also_run_disabled_tests", "--gtest_filter=BackupE2e.DISABLED_HomeB*"},
                     log);
  EXPECT_EQ(second.wait(100s), 0) << store_test::fileText(log);
  EXPECT_NE(store_test::fileText(log).find("[       OK ] BackupE2e.DISABLED_HomeB"), std::string::npos) << store_test::fileText(log);
  ASSERT_EQ(provisioning->requests().size(), 1u) << "B was provisioned once";
  EXPECT_EQ(provisioning->requests()[0]["query"], "username=prov54&password=prov-pw");
  nettest::forgetMakerRoot();
}

// Run only by the test above, in a HOME of its own.
TEST(BackupE2e, DISABLED_HomeBImportsTheFileOnTheSetupPageAndRegisters) {
  const char* file = std::getenv(kFileEnv);
  if (!file || !std::getenv(kCaEnv)) GTEST_SKIP() << "started by the test of HOME A";
  nettest::trustAsMakerRoot(std::getenv(kCaEnv));
  AppE2eOptions options;
  options.provisionAccount = false;
  options.username = kUser;
  APP_E2E_WITH(app, options);
  UiHarness& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.import_xml") != nullptr; }, 40s)) << "the setup page shows";
  ui.click("setup.import_xml");
  ASSERT_TRUE(ui.answerFileChooser(file, 10s)) << "no file chooser";
  ASSERT_TRUE(app.waitRegistered(40s)) << "not registered with the imported account";
  // A's display name, which only the imported file holds.
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("sidebar.name_title") == kDisplayName; }, 10s))
      << "sidebar shows \"" << ui.textOf("sidebar.name_title") << "\"";
}

}  // namespace
