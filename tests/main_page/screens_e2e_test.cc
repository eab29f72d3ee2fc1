// The screens of the assembled application, with every view registered as
// the program registers it: each screen of the main window opens a real
// view in the body, never a stand-in label.
#include <gtest/gtest.h>
#include <gtkmm/box.h>

#include <string>
#include <vector>

#include "app_e2e.h"
#include "config/config.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"
#include "views/screen_registry.h"

namespace {

using namespace std::chrono_literals;

// One local contact; the menu hides contact editing.
AppE2eOptions screensOptions() {
  Config config;
  LocalContact kai(std::string("33333333-aaaa-bbbb-cccc-000000000066"));
  kai.name = "Kai Tab";
  kai.number = "300";
  config.contacts.set(kai.uuid, kai);
  config.userInterface.visibleMenus->editContacts = false;
  const Json map = config.toMap();
  AppE2eOptions options;
  options.sections = {{"contacts", map["contacts"]}, {"userInterface", map["userInterface"]}};
  return options;
}

std::vector<Screen> allScreens() {
  std::vector<Screen> screens;
  for (std::size_t i = 0; i < EnumInfo<Screen>::names.size(); i++) screens.push_back(static_cast<Screen>(i));
  return screens;
}

// Every stand-in the registry can make: one per screen, slot and the home.
std::vector<std::string> placeholderNames() {
  std::vector<std::string> names = {"placeholder.mainPage"};
  for (Screen screen : allScreens()) names.push_back(placeholderName(screen));
  for (Slot slot : {Slot::sidebar, Slot::topBar, Slot::setupPage}) names.push_back("placeholder." + slotName(slot));
  return names;
}

std::vector<std::string> placeholdersShown(UiHarness& ui) {
  std::vector<std::string> shown;
  for (const auto& name : placeholderNames()) {
    if (!ui.findAll(name).empty()) shown.push_back(name);
  }
  return shown;
}

// The view the main page's body holds now.
Gtk::Widget* bodyView(UiHarness& ui) {
  auto* box = dynamic_cast<Gtk::Box*>(ui.find("mainPage.body"));
  if (!box) return nullptr;
  auto children = box->get_children();
  return children.empty() ? nullptr : children.front();
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST(ScreensE2e, EveryScreenOpensItsRealView) {
  APP_E2E_WITH(app, screensOptions());
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  for (Screen screen : allScreens()) {
    EXPECT_TRUE(ScreenRegistry::instance().has(screen)) << enumName(screen) << " has no view registered";
  }

  for (Screen screen : allScreens()) {
    SCOPED_TRACE(std::string(enumName(screen)));
    Gtk::Widget* before = bodyView(ui);
    auto switching = app.page()->switchToScreen(screen);
    switching.ignoreError();
    ASSERT_TRUE(ui.waitFor([&] {
      auto* now = bodyView(ui);
      return app.page()->body().screen == screen && now && now != before;
    }, 10s)) << "the body did not change to the screen";
    app.settle(200ms);
    auto* view = bodyView(ui);
    ASSERT_NE(view, nullptr);
    EXPECT_NE(view->get_name(), placeholderName(screen)) << "the body is the stand-in label";
    EXPECT_TRUE(placeholdersShown(ui).empty()) << "stand-ins in the window: " << joined(placeholdersShown(ui));
  }
  // The About entry of the sidebar is the information page.
  auto opening = app.page()->switchToScreen(Screen::about);
  opening.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("info.page") && ui.find("info.version"); }, 5s));

  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.screen") != nullptr; }, 10s));
}

}  // namespace
