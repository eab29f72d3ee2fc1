// The whole application (tests/support/e2e) under LANG=de_DE.UTF-8 or
// el_GR.UTF-8 (the real locales, decimal comma included), registered at
// kamailio: the settings pages as the user reaches them from
// the sidebar, then the factory reset from the application settings page
// back to the first-run setup, and a setup as another user that registers.
#include <gtest/gtest.h>
#include <gtkmm/entry.h>
#include <gtkmm/switch.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "app_e2e.h"
#include "config/cfg_tools.h"
#include "config/config.h"
#include "config/general_settings.h"
#include "desktop/desktop_autostart.h"
#include "helper/path_helper.h"
#include "https_test_server.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "provisioning/service_settings.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The text of `key` in the language file of the desktop's language (LANG).
std::string localized(const std::string& key) {
  const char* lang = std::getenv("LANG");
  const std::string language = lang && std::strlen(lang) >= 2 ? std::string(lang, 2) : "en";
  std::ifstream in(std::string(SOFTPHONE_SOURCE_DIR) + "/src/core/l10n/data/" + language + ".json");
  const Json table = Json::parse(in, nullptr, false);
  return table.is_object() && table.contains(key) ? table[key].get<std::string>() : "";
}

// Opens a settings entry of the sidebar as the user does: the group first.
void openFromSidebar(UiHarness& ui, const std::string& entry) {
  auto shown = [&](const std::string& name) { return ui.find(name) && ui.find(name)->get_mapped(); };
  ASSERT_TRUE(ui.waitFor([&] { return shown("sidebar.settings"); }, 20s)) << "the sidebar shows";
  if (!shown(entry)) ui.click("sidebar.settings");
  ASSERT_TRUE(ui.waitFor([&] { return shown(entry); }, 20s)) << entry;
  ui.click(entry);
}

void flipOn(UiHarness& ui, const std::string& name) {
  ASSERT_TRUE(ui.waitFor([&] { return ui.find(name) && ui.find(name)->is_sensitive(); }, 20s)) << name;
  auto& control = dynamic_cast<Gtk::Switch&>(*ui.find(name));
  if (!control.get_active()) control.set_active(true);
  ui.pump();
}

// Every regular file under `root` whose bytes contain `text`.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

TEST(AppAudioResetE2e, TheSettingsPagesSpeakTheDesktopsLanguageAndTheAudioPageOpensFromTheSidebar) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  ASSERT_NO_FATAL_FAILURE(openFromSidebar(ui, "sidebar.appSettings"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("appsettings.title") != nullptr; }, 20s));
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"appsettings.title", "appSettingsTitle"},
           {"appsettings.auto_start.title", "autoStartTitle"},
           {"appsettings.factory_reset", "factoryReset"}}) {
    ASSERT_FALSE(localized(key).empty()) << key;
    EXPECT_EQ(ui.textOf(name), localized(key)) << name;
  }

  ASSERT_NO_FATAL_FAILURE(openFromSidebar(ui, "sidebar.audio"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("audio.title") != nullptr; }, 20s)) << "the audio page opens";
  EXPECT_EQ(ui.textOf("audio.title"), localized("audioSetupPageTitle"));
  EXPECT_EQ(ui.textOf("audio.ringtone_add"), localized("RingtoneAdd"));
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("audio.ignore_hid_events")->is_sensitive(); }, 20s));
  EXPECT_EQ(app.page()->body().screen, Screen::audioSetup);
}

TEST(AppAudioResetE2e, FactoryResetEndsAtTheSetupPageAndAnotherUserRegisters) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  const fs::path home = std::getenv("HOME");

  // What a used installation has: autostart and file logging on, a cached contact picture.
  ASSERT_NO_FATAL_FAILURE(openFromSidebar(ui, "sidebar.appSettings"));
  flipOn(ui, "appsettings.auto_start");
  const fs::path entry = desktop::autostartEntryPath();
  ASSERT_TRUE(ui.waitFor([&] { return fs::exists(entry); }, 20s)) << entry;
  const fs::path images = getBasePath(PathType::cachedFiles, "contact_img");
  fs::create_directories(images);
  std::ofstream(images / "0b8f5e52-1111-4222-8333-944455556666") << "jpeg";
  // File logging comes from an import or provisioning; stored here as they store it.
  // The switch writes the entry first and then stores the setting.
  GeneralSettings general;
  ASSERT_TRUE(ui.waitFor([&] {
    auto reading = Config::getSectionOrDefault(CfgCat::generalSettings);
    if (!ui.waitFor([&] { return reading.isDone(); }, 20s)) return false;
    general = std::any_cast<GeneralSettings>(*reading.result());
    return general.autoStart;
  }, 20s)) << "auto start is stored";
  general.logToFile = true;
  auto storing = CfgTools::store(general);
  ASSERT_TRUE(ui.waitFor([&] { return storing.isDone(); }, 20s));
  const fs::path mainLog = LogCentral::pathOf(IsolateId::main);
  ASSERT_TRUE(ui.waitFor([&] { return fs::exists(mainLog) && fs::file_size(mainLog) > 0; }, 20s)) << mainLog;

  ASSERT_NO_FATAL_FAILURE(openFromSidebar(ui, "sidebar.appSettings"));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("appsettings.factory_reset") != nullptr; }, 20s));
  ui.click("appsettings.factory_reset");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("factoryreset.yes") != nullptr; }, 20s));
  ui.click("factoryreset.yes");
  // The busy stage (no buttons), then the setup page.
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("factoryreset.yes") == nullptr; }, 5s));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.username") != nullptr; }, 150s)) << "the setup page shows";

  EXPECT_FALSE(app.page()->registered());
  EXPECT_FALSE(fs::exists(entry)) << "the autostart entry is gone";
  EXPECT_FALSE(fs::exists(images)) << "the contact pictures are gone";
  EXPECT_FALSE(fs::exists(mainLog)) << "the log file is gone";
  EXPECT_EQ(filesHolding(home, Kamailio::kPassword), std::vector<fs::path>{}) << "no file holds the old password";

  // A setup as another user: the provisioning service names bob's account.
  nettest::TestPki pki;
  nettest::trustAsMakerRoot(pki.maker.certPath());
  Json identity{{"username", "bob"},
                {"password", Kamailio::kPassword},
                {"domain", AppE2e::domain()},
                {"port", app.kamailio().port()},
                {"secure", false}};
  nettest::HttpsTestServer provisioning(
      pki.good,
      Json{{"/provdata/",
            {{"status", 200},
             {"headers", {{"Content-Type", "application/json"}}},
             {"body", Json{{"identity", identity}}.dump()}}}},
      app.work());
  setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
  setenv(provisioning::kProvisioningPortEnv, std::to_string(provisioning.port()).c_str(), 1);
  // The page settles after the emptied settings have been read again: typed
  // until the text stays.
  auto typedAndKept = [&] {
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"setup.username", "bob"},
                                     std::pair<std::string, std::string>{"setup.password", "provisioning-pw"}}) {
      auto* entry = dynamic_cast<Gtk::Entry*>(ui.find(name));
      if (!entry || !entry->get_mapped()) return false;
      if (entry->get_text() != text) {
        entry->set_text("");
        ui.type(name, text);
      }
    }
    app.settle(500ms);
    return ui.textOf("setup.username") == "bob" && ui.textOf("setup.password") == "provisioning-pw";
  };
  ASSERT_TRUE(ui.waitFor(typedAndKept, 30s)) << "user \"" << ui.textOf("setup.username") << "\"";
  ui.click("setup.submit");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.username") == nullptr; }, 30s))
      << "the setup page closes; requests " << provisioning.requests().size() << ", error \""
      << ui.textOf("setup.error_text") << "\", user \"" << ui.textOf("setup.username") << "\", submit "
      << (ui.find("setup.submit") && ui.find("setup.submit")->is_sensitive());
  EXPECT_TRUE(ui.waitFor([&] { return app.page() && !app.page()->booting() && app.page()->registered(); }, 40s))
      << "bob registers without a restart";
  EXPECT_TRUE(ui.waitFor([&] { return ui.textOf("sidebar.name_title") == "bob"; }, 20s))
      << "sidebar shows \"" << ui.textOf("sidebar.name_title") << "\"";
  nettest::forgetMakerRoot();
}

}  // namespace
