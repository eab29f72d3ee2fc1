// The telephony settings page in the whole application, registered at
// kamailio: opened with a section and without, its rows stored in the real
// store and followed by the top bar.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/entry.h>
#include <gtkmm/expander.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include "app_e2e.h"
#include "ui/main_page/my_home_page_state.h"

namespace {

using namespace std::chrono_literals;

Gtk::Switch* switchOf(UiHarness& ui, const std::string& name) { return dynamic_cast<Gtk::Switch*>(ui.find(name)); }
Gtk::Expander* sectionOf(UiHarness& ui, const std::string& name) {
  return dynamic_cast<Gtk::Expander*>(ui.find("telsettings.section_" + name));
}

// How often `text` shows inside `root`: as a label or a field's placeholder.
int timesShown(Gtk::Widget& root, const std::string& text) {
  int count = 0;
  if (auto* label = dynamic_cast<Gtk::Label*>(&root); label && label->get_text() == text) count++;
  if (auto* entry = dynamic_cast<Gtk::Entry*>(&root); entry && entry->get_placeholder_text() == text) count++;
  if (auto* container = dynamic_cast<Gtk::Container*>(&root)) {
    for (auto* child : container->get_children()) count += timesShown(*child, text);
  }
  return count;
}

TEST(TelSettingsE2e, OpenedWithASectionItsRowsReachTheStoreAndTheTopBar) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register at kamailio";
  UiHarness& ui = app.ui();

  // Asked as the top bar's do-not-disturb button asks on a long press (its
  // input waits for a known state, which kamailio never gives): the page
  // opens with its reachability section.
  ScreenSwitchArgs asTopBar;
  asTopBar.telephonySubSection = OpenTelSection::incomingCalls;
  app.page()->switchToScreen(Screen::telSettings, asTopBar).ignoreError();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.dnd") != nullptr; }, 10s));
  EXPECT_EQ(app.page()->body().screen, Screen::telSettings);
  ASSERT_NE(sectionOf(ui, "incoming"), nullptr);
  EXPECT_TRUE(sectionOf(ui, "incoming")->get_expanded());
  EXPECT_FALSE(sectionOf(ui, "outgoing")->get_expanded());
  // Kamailio is no PBX: no web API, no feature-code state, the switch stays
  // insensitive and a tap on the line changes nothing.
  EXPECT_FALSE(ui.find("telsettings.dnd")->is_sensitive());
  ui.click("telsettings.dnd_line");
  app.settle(300ms);
  EXPECT_FALSE(switchOf(ui, "telsettings.dnd")->get_active());

  // Outgoing calls: the anonymous symbol option puts the toggle into the top bar.
  sectionOf(ui, "outgoing")->set_expanded(true);
  ASSERT_TRUE(ui.waitFor([&] { return switchOf(ui, "telsettings.anonymous") && switchOf(ui, "telsettings.anonymous")->is_sensitive(); }, 10s));
  EXPECT_EQ(ui.find("telsettings.dnd"), nullptr) << "reachability closed";
  EXPECT_EQ(ui.find("topbar.anonymous"), nullptr);
  ui.pressAndHold("telsettings.anonymous_line", 1000ms);
  ASSERT_TRUE(ui.waitFor([&] { return switchOf(ui, "telsettings.anonymous_show_icon") != nullptr; }, 5s));
  EXPECT_FALSE(switchOf(ui, "telsettings.anonymous")->get_active()) << "a long press is no tap";
  switchOf(ui, "telsettings.anonymous_show_icon")->set_active(true);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("topbar.anonymous") != nullptr; }, 10s));

  // A tap on the line stores the inverse; the switch shows what came back.
  ui.click("telsettings.anonymous_line");
  ASSERT_TRUE(ui.waitFor([&] { return switchOf(ui, "telsettings.anonymous")->get_active(); }, 10s));
  ui.click("telsettings.anonymous_line");
  ASSERT_TRUE(ui.waitFor([&] { return !switchOf(ui, "telsettings.anonymous")->get_active(); }, 10s));

  // Forwarding: each tile says what its field holds once, in the label
  // above it (no placeholder or hint repeating it), and names the field
  // with its forwarding (three fields, three names).
  sectionOf(ui, "outgoing")->set_expanded(false);
  sectionOf(ui, "forwarding")->set_expanded(true);
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.fwd_tile_busy") != nullptr; }, 10s));
  const std::pair<const char*, const char*> fields[] = {
      {"immediate", "Immediately: Call forwarding destination"},
      {"busy", "On busy: Call forwarding destination"},
      {"timeout", "On no reply: Call forwarding destination"}};
  for (const auto& [type, readerName] : fields) {
    auto* tile = ui.find(std::string("telsettings.fwd_tile_") + type);
    ASSERT_NE(tile, nullptr) << type;
    EXPECT_EQ(timesShown(*tile, "Call forwarding destination"), 1) << type;
    auto* field = ui.find(std::string("telsettings.fwd_target_") + type);
    ASSERT_NE(field, nullptr) << type;
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(field->gobj())), readerName) << type;
  }

  // Asked as the sidebar asks (no section), the page is made anew with
  // every section closed.
  app.page()->switchToScreen(Screen::dialNumber).ignoreError();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("telsettings.page") == nullptr; }, 10s));
  ScreenSwitchArgs asSidebar;
  asSidebar.telephonySubSection = OpenTelSection::none;
  app.page()->switchToScreen(Screen::telSettings, asSidebar).ignoreError();
  ASSERT_TRUE(ui.waitFor([&] { return sectionOf(ui, "outgoing") != nullptr; }, 10s));
  for (const char* name : {"incoming", "outgoing", "forwarding", "groups"}) {
    EXPECT_FALSE(sectionOf(ui, name)->get_expanded()) << name;
  }
  // Idle for a next test of the program.
  app.page()->switchToScreen(Screen::dialNumber).ignoreError();
  app.settle(300ms);
}

}  // namespace
