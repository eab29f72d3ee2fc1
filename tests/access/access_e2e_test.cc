// The whole application (tests/support/e2e) as a screen-reader user meets
// it, from the first-run setup page to every screen of the main window: no
// button that shows only an icon is announced by nothing or by its icon
// font's ligature, and a screen at rest does not wake the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/settings.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "accessible_buttons.h"
#include "app_e2e.h"
#include "https_test_server.h"
#include "l10n/s.h"
#include "provisioning/service_settings.h"
#include "shown_icons.h"
#include "ui/main_page/my_home_page_state.h"
#include "ui/screen.h"

namespace {

using namespace std::chrono_literals;

// Wake-ups of the main loop allowed over the 2 s a screen rests: a timer
// of its own once a second at most. A drawn animation wakes it 60 times a
// second.
constexpr int kRestingWakeUps = 4;

void expectAtRest(UiHarness& ui, const std::string& where) {
  // Frames drawn meanwhile, to tell drawing from timers.
  int frames = 0;
  GdkFrameClock* clock = nullptr;
  gulong painted = 0;
  if (auto* page = ui.find("mainPage.body") ? ui.find("mainPage.body") : ui.find("setup.page")) {
    clock = gtk_widget_get_frame_clock(GTK_WIDGET(page->get_toplevel()->gobj()));
    painted = g_signal_connect_swapped(clock, "paint", G_CALLBACK(+[](int* n) { ++*n; }), &frames);
  }
  // A screen whose late answers (a device list on a busy machine) land in
  // the first window gets two more; an animation wakes the loop in all three.
  const int wakeUps = ui.fewestWakeUps(2s, kRestingWakeUps);
  std::fprintf(stderr, "%s at rest: %d wake-ups in 2 s, %d frames drawn meanwhile\n", where.c_str(), wakeUps, frames);
  if (clock) g_signal_handler_disconnect(clock, painted);
  EXPECT_LE(wakeUps, kRestingWakeUps) << where << " wakes the main loop at rest";
}

TEST(AccessE2e, TheSetupPageNamesItsButtonsAndRests) {
  APP_E2E_WITH(app, AppE2eOptions::firstRun());
  auto& ui = app.ui();
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("setup.username") && ui.find("setup.username")->get_mapped(); }, 60s))
      << "the setup page shows";
  // The first empty field has the focus: its caret blinks for the desktop's
  // 10 s, not the page's doing.
  Gtk::Settings::get_default()->property_gtk_cursor_blink() = false;
  app.settle(1s);
  EXPECT_EQ(joinedNames(iconButtonsWithoutReadableName()), "");
  EXPECT_EQ(joinedNames(controlsWithoutReadableName()), "") << "on the setup page";
  expectAtRest(ui, "the setup page");

  // The chooser opened and cancelled with the real pointer, again and again:
  // no toolkit CRITICAL (the harness fails the test on one).
  for (int i = 0; i < 3; ++i) {
    ui.clickWithXdotool("setup.import_xml");
    ASSERT_TRUE(ui.answerFileChooser("", 10s)) << "no file chooser at opening " << i + 1;
    app.settle(300ms);
  }

  // Set up as the user does: the provisioning service names the account.
  nettest::TestPki pki;
  nettest::trustAsMakerRoot(pki.maker.certPath());
  Json identity = app.accountIdentity();
  nettest::HttpsTestServer provisioning(
      pki.good,
      Json{{"/provdata/",
            {{"status", 200},
             {"headers", {{"Content-Type", "application/json"}}},
             {"body", Json{{"identity", identity}}.dump()}}}},
      app.work());
  setenv(provisioning::kProvisioningHostEnv, "localhost", 1);
  setenv(provisioning::kProvisioningPortEnv, std::to_string(provisioning.port()).c_str(), 1);
  ui.type("setup.username", app.username());
  ui.type("setup.password", "provisioning-pw");
  ui.click("setup.submit");
  ASSERT_TRUE(app.waitRegistered(60s)) << "error \"" << ui.textOf("setup.error_text") << "\"";
  nettest::forgetMakerRoot();
}

TEST(AccessE2e, EveryScreenNamesItsButtonsAndRests) {
  APP_E2E_WITH(app, AppE2eOptions::firstRun());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  // A focused field's caret blinks for the desktop's 10 s after the last
  // key: not the screen's doing.
  Gtk::Settings::get_default()->property_gtk_cursor_blink() = false;
  app.visitScreens([&](Screen, const std::string& name) {
    app.settle(2s);
    EXPECT_EQ(joinedNames(iconButtonsWithoutReadableName()), "") << "on " << name;
    EXPECT_EQ(joinedNames(controlsWithoutReadableName()), "") << "on " << name;
    EXPECT_EQ(joinedNames(missingIcons()), "") << "on " << name;
    expectAtRest(ui, "the screen " + name);
  });
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.screen") != nullptr; }, 10s));
}

// The parts that open only from a screen: every telephony section as its
// tile opens it, and a new contact's form, in the test's language.
TEST(AccessE2e, EverySectionAndTheContactFormNameTheirControls) {
  APP_E2E_WITH(app, AppE2eOptions::firstRun());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  for (std::size_t i = 1; i < EnumInfo<OpenTelSection>::names.size(); i++) {
    const auto section = static_cast<OpenTelSection>(i);
    ScreenSwitchArgs args;
    args.telephonySubSection = section;
    auto switching = app.page()->switchToScreen(Screen::telSettings, args);
    switching.ignoreError();
    app.settle(700ms);
    EXPECT_EQ(joinedNames(controlsWithoutReadableName()), "") << "in " << enumName(section);
  }
  ASSERT_TRUE(app.showScreen(Screen::contacts));
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("contacts.add") && ui.find("contacts.add")->get_mapped(); }, 5s));
  ui.click("contacts.add");
  ASSERT_TRUE(ui.waitFor([&] { return ui.find("details.done") && ui.find("details.done")->get_mapped(); }, 5s));
  app.settle(500ms);
  EXPECT_EQ(joinedNames(controlsWithoutReadableName()), "") << "in the contact form";
  // The kind of a new contact, in the test's language.
  EXPECT_EQ(ui.textOf("details.contactType"), S::current().contactTypeName("local"));
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return ui.find("dial.screen") != nullptr; }, 10s));
}

// The window's width as the user left it: the content's minimum widens it.
int windowWidth(UiHarness& ui) {
  auto* page = ui.find("mainPage");
  return page ? page->get_toplevel()->get_allocated_width() : -1;
}

TEST(AccessE2e, TheWindowNarrowsToItsMinimumWithTheSidebarAsADrawer) {
  APP_E2E_WITH(app, AppE2eOptions::firstRun());
  ASSERT_TRUE(app.waitRegistered());
  auto& ui = app.ui();
  auto* window = dynamic_cast<Gtk::Window*>(ui.find("mainPage")->get_toplevel());
  ASSERT_NE(window, nullptr);
  for (std::size_t i = 0; i < EnumInfo<Screen>::names.size(); i++) {
    const auto screen = static_cast<Screen>(i);
    const std::string name(enumName(screen));
    SCOPED_TRACE(name);
    window->resize(1280, 800);
    auto switching = app.page()->switchToScreen(screen);
    switching.ignoreError();
    ASSERT_TRUE(ui.waitFor([&] { return app.page()->body().screen == screen; }, 10s));
    app.settle(300ms);
    // Asked again and again, as a user's drag does: the narrow layout
    // follows the first step below 600 px.
    EXPECT_TRUE(ui.waitFor([&] {
      if (windowWidth(ui) != 400) window->resize(400, 800);
      return windowWidth(ui) == 400 && ui.find("mainPage.drawer");
    }, 5s))
        << name << ": the window stays " << windowWidth(ui) << " px wide";
  }
  window->resize(1280, 800);
  auto back = app.page()->switchToScreen(Screen::dialNumber);
  back.ignoreError();
  EXPECT_TRUE(ui.waitFor([&] { return windowWidth(ui) == 1280 && ui.find("dial.screen") != nullptr; }, 10s));
}

}  // namespace
