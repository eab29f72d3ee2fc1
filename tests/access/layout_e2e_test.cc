// The whole application (tests/support/e2e): every text field of every
// screen, the telephony sections and the contact form is named for screen
// readers; in the narrowest window every screen shows its named controls
// whole, none cut at the side, and the drawer's button; the contact form's
// number field shows a whole phone number.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/bin.h>
#include <gtkmm/entry.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app_e2e.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"
#include "widget_extents.h"
#include "widget_walk.h"

namespace {

using namespace std::chrono_literals;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Named widgets ("<area>.<element>") shown in a window, cut at the side:
// wider than what the window or a clipping parent shows of them. A number
// field scrolls inside its own strip, to its cursor: not cut.
void collectCut(GtkWidget* window, std::vector<std::string>& out) {
  walkWidgets(window, [&](GtkWidget* widget) {
    const std::string name = gtk_widget_get_name(widget);
    if (!gtk_widget_get_mapped(widget) || endsWith(name, ".fieldScroll")) return Walk::past;
    if (name.find('.') != std::string::npos && name.rfind("gtkmm__", 0) != 0) {
      Gtk::Widget* w = Glib::wrap(widget);
      const extents::Rect full = extents::inWindow(*w);
      const extents::Rect seen = extents::visible(*w);
      if (full.width > 0 && seen.width < full.width) out.push_back(name + " " + full.text() + " shows " + seen.text());
    }
    return Walk::into;
  });
}

// How many characters of its text a one-line field shows without scrolling.
int shownCharacters(Gtk::Entry& entry) {
  GdkRectangle area{};
  gtk_entry_get_text_area(entry.gobj(), &area);
  PangoLayout* layout = gtk_entry_get_layout(entry.gobj());
  const std::string text = entry.get_text();
  int shown = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    PangoRectangle place{};
    pango_layout_index_to_pos(layout, static_cast<int>(i - 1), &place);
    if (PANGO_PIXELS(place.x + place.width) > area.width) break;
    shown = static_cast<int>(i);
  }
  return shown;
}

std::string cutWidgets(Gtk::Window& window) {
  std::vector<std::string> cut;
  collectCut(GTK_WIDGET(window.gobj()), cut);
  std::string text;
  for (const auto& c : cut) text += c + "\n";
  return text;
}

// Mapped text fields that a screen reader announces by nothing: no
// accessible name and no label tied to them.
void collectUnnamedFields(GtkWidget* widget, std::vector<std::string>& out) {
  if (GTK_IS_ENTRY(widget)) {
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    const char* got = atk_object_get_name(accessible);
    AtkRelationSet* relations = atk_object_ref_relation_set(accessible);
    const bool labelled = relations && atk_relation_set_contains(relations, ATK_RELATION_LABELLED_BY);
    if (relations) g_object_unref(relations);
    if ((!got || !*got) && !labelled) out.push_back(gtk_widget_get_name(widget));
  }
}

std::string unnamedFields() {
  std::vector<std::string> found;
  forEachShownWidget([&](GtkWidget* widget) { collectUnnamedFields(widget, found); });
  std::string text;
  for (const auto& f : found) text += (text.empty() ? "" : ", ") + f;
  return text;
}

TEST(LayoutE2e, EveryTextFieldIsNamedForScreenReaders) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  app.visitScreens([&](Screen, const std::string& name) {
    app.settle(500ms);
    EXPECT_EQ(unnamedFields(), "") << "on " << name;
  });
  // The telephony settings' sections, each opened as its tile does.
  for (std::size_t i = 1; i < EnumInfo<OpenTelSection>::names.size(); i++) {
    const auto section = static_cast<OpenTelSection>(i);
    SCOPED_TRACE(enumName(section));
    ScreenSwitchArgs args;
    args.telephonySubSection = section;
    auto switching = app.page()->switchToScreen(Screen::telSettings, args);
    switching.ignoreError();
    app.settle(700ms);
    EXPECT_EQ(unnamedFields(), "") << "in " << enumName(section);
  }
  // A new contact's form.
  ASSERT_TRUE(app.showScreen(Screen::contacts));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("contacts.add") && ui.find("contacts.add")->get_mapped(); }, 5s));
  ui.click("contacts.add");
  app.settle(700ms);
  EXPECT_TRUE(ui.find("details.videofeed") != nullptr) << "the contact form opens";
  EXPECT_EQ(unnamedFields(), "") << "in the contact form";
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.screen") != nullptr; }, 10s));
}

TEST(LayoutE2e, EveryScreenFitsTheNarrowestWindow) {
  APP_E2E(app);
  ASSERT_TRUE(app.waitRegistered()) << "the account did not register";
  auto& ui = app.ui();
  auto* window = dynamic_cast<Gtk::Window*>(ui.find("mainPage")->get_toplevel());
  ASSERT_NE(window, nullptr);
  app.visitScreens([&](Screen, const std::string& name) {
    EXPECT_TRUE(ui.waitFor([&] {
      if (window->get_allocated_width() != 400) window->resize(400, 800);
      return window->get_allocated_width() == 400 && ui.find("mainPage.drawer");
    }, 5s)) << "the window stays " << window->get_allocated_width() << " px wide";
    app.settle(700ms);
    // A busy machine lays a new page out late: judged once it settled.
    ui.waitFor([&] { return cutWidgets(*window).empty(); }, 3s);
    EXPECT_EQ(cutWidgets(*window), "") << "on " << name;
    // The drawer's button: the way to every other screen.
    auto* menu = ui.find("topbar.menu");
    ASSERT_TRUE(menu && menu->get_mapped()) << "no menu button for the drawer";
    EXPECT_EQ(extents::visible(*menu), extents::inWindow(*menu)) << extents::inWindow(*menu).text();
    auto* icon = dynamic_cast<Gtk::Bin*>(menu) ? dynamic_cast<Gtk::Bin*>(menu)->get_child() : nullptr;
    EXPECT_TRUE(icon && icon->get_mapped()) << "the menu button shows no icon";
    if (const char* dir = std::getenv("SOFTPHONE_LAYOUT_SHOTS")) saveWindowShots(dir, "narrow-" + name);
  });
  // A new contact's form, opened from the contacts at 400 px: its title and ✓.
  ASSERT_TRUE(app.showScreen(Screen::contacts));
  ASSERT_TRUE(ui.waitFor([&] {
    if (window->get_allocated_width() != 400) window->resize(400, 800);
    return window->get_allocated_width() == 400 && ui.find("contacts.add") && ui.find("contacts.add")->get_mapped();
  }, 5s));
  ui.click("contacts.add");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("details.done") && ui.find("details.done")->get_mapped(); }, 5s));
  app.settle(700ms);
  ui.waitFor([&] { return cutWidgets(*window).empty(); }, 3s);
  EXPECT_EQ(cutWidgets(*window), "") << "in the contact form";
  // Its number field shows a whole phone number beside the number's kind.
  auto* number = dynamic_cast<Gtk::Entry*>(ui.find("details.number"));
  ASSERT_NE(number, nullptr);
  number->set_text("0531123456789");
  app.settle(300ms);
  EXPECT_EQ(shownCharacters(*number), 13) << "the field is " << number->get_allocated_width() << " px wide";
  window->resize(1000, 760);
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.screen") != nullptr; }, 10s));
}

}  // namespace
