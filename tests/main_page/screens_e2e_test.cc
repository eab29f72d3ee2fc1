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
#include "views/contacts/contacts_view.h"
#include "views/screen_registry.h"

namespace {

using namespace std::chrono_literals;

// One local contact; the menu hides contact editing.
AppE2eOptions screensOptions() {
  // The settings are filled in as a typed `Config` and then turned into JSON, so the sections have
  // the very shape the configuration writes. Only the two sections the tests depend on are handed
  // over.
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
  // The count comes from the enum's name table, so a new screen joins the tests by itself, as long
  // as the values run from 0 without gaps.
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

TEST(ScreensE2e, EveryScreenOpensItsRealView) {
  APP_E2E_WITH(app, screensOptions());
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  // All screens are checked here without stopping, so every missing registration is reported
  // before the walk below, which ends at its first screen that does not open.
  for (Screen screen : allScreens()) {
    EXPECT_TRUE(ScreenRegistry::instance().has(screen)) << enumName(screen) << " has no view registered";
  }

  for (Screen screen : allScreens()) {
    SCOPED_TRACE(std::string(enumName(screen)));
    ASSERT_TRUE(app.showScreen(screen)) << "the body did not change to the screen";
    app.settle(200ms);
    auto* view = app.bodyView();
    ASSERT_NE(view, nullptr);
    // This looks at the body alone; the next check covers the whole window, the sidebar and top
    // bar included.
    EXPECT_NE(view->get_name(), placeholderName(screen)) << "the body is the stand-in label";
    EXPECT_TRUE(placeholdersShown(ui).empty()) << "stand-ins in the window: " << joinedNames(placeholdersShown(ui));
  }
  // The About entry of the sidebar is the information page.
  auto opening = app.page()->switchToScreen(Screen::about);
  opening.ignoreError();
  // Both widgets are required: the page itself and the version it shows.
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("info.page") && ui.find("info.version"); }, 5s));

  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.screen") != nullptr; }, 10s));
}

// The contacts page inside `holder`, or the contacts screen's when null.
ContactsView* contactsPageIn(UiHarness& ui, Gtk::Widget* holder) {
  for (auto* widget : ui.findAll("contacts.page")) {
    auto* page = dynamic_cast<ContactsView*>(widget);
    // Pages that exist but are not on display are passed over, so a hidden contacts page is never
    // mistaken for the current one.
    if (!page || !page->get_mapped()) continue;
    bool inside = holder && page->is_ancestor(*holder);
    // With a holder only a page below it counts. With null the first mapped page is taken,
    // wherever it sits.
    if (holder ? inside : true) return page;
  }
  return nullptr;
}

// The same view class serves the dial screen's tab and the contacts screen with different options.
// The test moves the tab to its details and then checks that the contacts screen has neither those
// options nor that position.
TEST(ScreensE2e, TheDialScreensContactsTabIsAPageOfItsOwn) {
  APP_E2E_WITH(app, screensOptions());
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  auto& ui = app.ui();
  auto toDial = app.page()->switchToScreen(Screen::dialNumber);
  toDial.ignoreError();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("dialtabs.contacts") != nullptr; }, 10s));
  ui.click("dialtabs.contacts");
  ContactsView* tab = nullptr;
  // The wrapper is looked up again on each poll, and the page found is kept in `tab` for the
  // checks below.
  ASSERT_TRUE(ui.waitFor([&] { return (tab = contactsPageIn(ui, ui.find("dialtabs.wrapper"))) != nullptr; }, 10s))
      << "the dial screen's contacts tab is no contacts page";
  const auto& options = tab->model().options();
  EXPECT_EQ(options.embedding, contacts_page::Embedding::dialTab);
  EXPECT_FALSE(options.openMessages) << "the dial tab opens no message threads";
  // The options of this test switch contact editing off in the menu, so a true value here shows
  // that the tab does not follow it.
  EXPECT_TRUE(options.editAllowed) << "the menu's editContacts does not bind the dial tab";
  EXPECT_FALSE(options.createRequest.has_value());

  // Its details page is its own: the contacts screen opens on its list.
  ASSERT_TRUE(ui.waitFor([&] { return !tab->model().filtered().empty(); }, 10s)) << "the local contact is listed";
  // `front()` needs a list that is not empty, which the wait above ensures.
  tab->model().showContactDetails(tab->model().filtered().front());
  // Index 1 is the details page and index 0 the list. The edit button is awaited too, because it
  // belongs to the details' content.
  ASSERT_TRUE(ui.waitFor([&] { return tab->model().tabs().index() == 1 && ui.find("details.edit"); }, 5s))
      << "the dial tab's details allow editing";
  EXPECT_EQ(ui.find("details.message_0"), nullptr) << "no message button in the dial tab's details";

  auto toContacts = app.page()->switchToScreen(Screen::contacts);
  toContacts.ignoreError();
  ContactsView* screen = nullptr;
  // The dial tabs must be gone as well: with a null holder the search would accept the dial tab's
  // own page while that is still mapped.
  ASSERT_TRUE(ui.waitFor([&] {
    screen = contactsPageIn(ui, nullptr);
    return app.page()->body().screen == Screen::contacts && screen && !ui.find("dialtabs.wrapper");
  }, 10s));
  EXPECT_EQ(screen->model().options().embedding, contacts_page::Embedding::contactsScreen);
  EXPECT_FALSE(screen->model().options().editAllowed) << "the contacts screen follows the menu";
  EXPECT_TRUE(screen->model().options().openMessages);
  // Leaves time for a late change of tab, so that the index is read once the page has come to
  // rest.
  app.settle(300ms);
  EXPECT_EQ(screen->model().tabs().index(), 0) << "the contacts screen shows its list, not the dial tab's details";

  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dialtabs.wrapper") != nullptr; }, 10s));
}

}  // namespace
