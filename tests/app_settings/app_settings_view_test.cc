// The application settings page's view on the test run's X display with the
// in-memory config box: texts, sensitivity and the stored field of a click.
#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/switch.h>

#include <cstdlib>
#include <fstream>

#include "app/init_helper.h"
#include "helper/json.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "views/app_settings/app_settings_view.h"
#include "views/register_views.h"
#include "views/screen_registry.h"

namespace {

// The name must belong to a widget that is already on show, because the result of find is
// dereferenced at once. A widget of another type ends the test with std::bad_cast instead of a
// null pointer.
Gtk::Switch& switchOf(UiHarness& ui, const std::string& name) { return dynamic_cast<Gtk::Switch&>(*ui.find(name)); }

class AppSettingsViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // The in-memory store is put in place before a test builds its page, so what the page loads
    // and saves can be read back through store_.
    installMemoryConfigHere(store_);
    S::load("en_US");
  }
  // Hands out a copy of the section as it stands in the store, not as the page shows it. A test
  // must have put the section first, since an empty result is dereferenced here.
  GeneralSettings general() { return std::any_cast<GeneralSettings>(*store_->get("generalSettings")); }
  TempHome home_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
};

TEST_F(AppSettingsViews, RowsShowTheStoredValuesAndAClickStoresItsField) {
  UI_HARNESS(ui);
  GeneralSettings stored;
  // The click below does not concern these two fields. Finding them unchanged in the store
  // afterwards shows that storing one switch keeps the rest of the section.
  stored.logToFile = true;
  stored.sortContactsBy = "lastname";
  store_->put("generalSettings", stored);
  AppSettingsPlatform platform;
  platform.configureAutoStart = [](bool) { return rt::Task<bool>::fromValue(true); };
  AppSettingsView page(platform);
  ui.show(page);
  // Both conditions are needed: the model can have its section before the widgets have followed,
  // and the texts and switch states below are read from the widgets.
  ASSERT_TRUE(ui.waitFor([&] { return page.model().loaded() && ui.find("appsettings.always_on_top")->is_sensitive(); }));
  EXPECT_EQ(ui.textOf("appsettings.title"), S::current().appSettingsTitle());
  EXPECT_EQ(ui.textOf("appsettings.auto_start.title"), S::current().autoStartTitle());
  EXPECT_EQ(ui.textOf("appsettings.always_on_top.subtitle"), S::current().appAlwaysOnTopSubTitle());
  EXPECT_TRUE(switchOf(ui, "appsettings.show_quick_access_bar").get_active());
  EXPECT_FALSE(switchOf(ui, "appsettings.always_on_top").get_active());
  EXPECT_EQ(dynamic_cast<Gtk::ComboBoxText&>(*ui.find("appsettings.sort_contacts_by")).get_active_id(), "lastname");

  // The user flips the switch (its animated toggle ends in the same change of "active").
  switchOf(ui, "appsettings.always_on_top").set_active(true);
  ui.pump();
  ASSERT_TRUE(ui.waitFor([&] { return general().appAlwaysOnTop == true; }));
  EXPECT_EQ(general().logToFile, true);
  EXPECT_EQ(general().sortContactsBy, "lastname");
  // The switch is looked at again after the store has the new value, so a stored section coming
  // back to the page must not flip it to its old position.
  EXPECT_TRUE(ui.waitFor([&] { return switchOf(ui, "appsettings.always_on_top").get_active(); }));
}

// The text of `key` in the language file of `language` (l10n/data/<language>.json).
std::string tableText(const std::string& language, const std::string& key) {
  std::ifstream in(std::string(SOFTPHONE_SOURCE_DIR) + "/src/core/l10n/data/" + language + ".json");
  // With the third argument false a missing or malformed file throws nothing but yields a
  // discarded value. That is no object, so the result is the empty text, which the caller's
  // ASSERT_FALSE reports together with the key.
  const auto table = Json::parse(in, nullptr, false);
  return table.is_object() && table.contains(key) ? table[key].get<std::string>() : "";
}

TEST_F(AppSettingsViews, ThePageSpeaksTheLanguageOfTheEnvironment) {
  UI_HARNESS(ui);
  // Pairs an environment language with the table whose texts must appear. French stands for a
  // language without a table of its own here: fr_FR.UTF-8 must show the English texts.
  struct Case {
    const char* lang;
    const char* table;
  } cases[] = {{"de_DE.UTF-8", "de"}, {"el_GR.UTF-8", "el"}, {"fr_FR.UTF-8", "en"}};
  // These variables take precedence over LANG when messages are chosen. Left set by the machine
  // running the tests, they would hide the values that the loop sets.
  for (const char* other : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(other);
  for (const auto& c : cases) {
    // The last argument 1 overwrites the value of the previous round; with 0 the first language
    // would stay for all cases.
    setenv("LANG", c.lang, 1);
    setupLocale();  // what the application's start does
    AppSettingsPlatform platform;
    platform.configureAutoStart = [](bool) { return rt::Task<bool>::fromValue(true); };
    AppSettingsView page(platform);
    ui.show(page);
    for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
             {"appsettings.title", "appSettingsTitle"},
             {"appsettings.auto_start.title", "autoStartTitle"},
             {"appsettings.always_on_top.subtitle", "appAlwaysOnTopSubTitle"},
             {"appsettings.factory_reset", "factoryReset"}}) {
      // The expected text comes straight from the JSON table and not from S, so a wrongly chosen
      // language cannot make both sides of the comparison agree.
      const std::string expected = tableText(c.table, key);
      ASSERT_FALSE(expected.empty()) << key;
      EXPECT_EQ(ui.textOf(name), expected) << c.lang << " " << name;
    }
  }
  // Loaded texts outlive the page, so English is put back after the French round for whatever runs
  // next in this process.
  S::load("en_US");
}

TEST_F(AppSettingsViews, TheScreenIsRegistered) {
  UI_HARNESS(ui);
  registerViews();
  EXPECT_TRUE(ScreenRegistry::instance().has(Screen::appSettings));
  auto view = ScreenRegistry::instance().create(Screen::appSettings);
  // A dynamic_cast of a null pointer is null too, so this one check covers both a factory that
  // made nothing and one that made another view.
  ASSERT_NE(dynamic_cast<AppSettingsView*>(view.get()), nullptr);
}

}  // namespace
