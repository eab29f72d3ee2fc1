// The application settings page in the program's window on a private X
// display managed by openbox (with_openbox.sh): the switches act on the
// window through the stored section at once. Window state is read with xprop
// and xwininfo.
#include <gtest/gtest.h>
#include <gtkmm/switch.h>
#include <gtkmm/window.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "app/my_app_events.h"
#include "command_output.h"
#include "desktop/desktop_window.h"
#include "desktop/window_facility.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "recording_context.h"
#include "temp_home.h"
#include "ui_harness.h"
#include "views/app_settings/app_settings_view.h"

// After gtkmm: Xlib's macros clash with its headers.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

// A command run beside the GTK loop, which keeps serving X.
std::string run(UiHarness& ui, const std::string& command) {
  // The command is captured by value because the lambda runs on a second thread. Its error output
  // is dropped, so a failing tool shows up as text without the word the caller looks for.
  auto output = std::async(std::launch::async, [command] { return commandOutput(command + " 2>/dev/null"); });
  ui.waitFor([&] { return output.wait_for(0ms) == std::future_status::ready; }, 10000ms);
  // A command that is not done within ten seconds yields the empty text. The future comes from
  // std::async, so its destructor still waits for the command to end before the function returns.
  return output.wait_for(0ms) == std::future_status::ready ? output.get() : "";
}

TEST(AppSettingsWm, AlwaysOnTopActsAtOnceAndStartHiddenLeavesTheWindowShown) {
  // The variable serves as the sign that the script started the test. On a display without the
  // window manager nothing would act on the request to keep a window above others.
  if (!std::getenv("SNI_ITEMS_FILE")) GTEST_SKIP() << "runs under with_openbox.sh";
  UI_HARNESS(ui);
  TempHome home;
  auto store = std::make_shared<MemoryConfigStore>();
  installMemoryConfigHere(store);
  S::load("en_US");

  AppSettingsPlatform platform;
  platform.configureAutoStart = [](bool) { return rt::Task<bool>::fromValue(true); };
  auto* page = new AppSettingsView(platform);
  GtkWidget* raw = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  Gtk::Window* window = Glib::wrap(GTK_WINDOW(raw));
  window->set_title("Marivelt SoftPhone 2");
  // The managed page belongs to the window from here on and is destroyed with it, which is why it
  // is created with new and never deleted in this test.
  window->add(*Gtk::manage(page));
  window->show_all();
  // The X window behind the widget must exist before its id can be asked for in the next step;
  // waiting for the mapping ensures that.
  ASSERT_TRUE(ui.waitFor([&] { return window->get_mapped(); }));
  const unsigned long xid = gdk_x11_window_get_xid(window->get_window()->gobj());
  // The window is attached before the events object is made and detached after that object is
  // gone, so the object has a window to act on for its whole life.
  desktop::attachMainWindow(*window);
  RecordingContext context;
  auto events = std::make_unique<MyAppEvents>(context);
  ASSERT_TRUE(ui.waitFor([&] { return events->ready().isDone() && page->model().loaded(); }));
  const std::string xidText = std::to_string(xid);
  // Starts a fresh xprop at every call. The window manager keeps this property, so the answer
  // tells what really happened to the window and not merely what GTK asked for.
  auto above = [&] { return run(ui, "xprop -id " + xidText + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; };
  auto viewable = [&] { return run(ui, "xwininfo -id " + xidText).find("IsViewable") != std::string::npos; };
  ASSERT_TRUE(ui.waitFor(viewable));
  EXPECT_FALSE(above());

  // Inverts whatever the switch shows, so two calls with the same name turn it on and then off
  // again.
  auto flip = [&](const std::string& name) {
    auto& control = dynamic_cast<Gtk::Switch&>(*ui.find(name));
    control.set_active(!control.get_active());
    ui.pump();
  };
  flip("appsettings.always_on_top");
  EXPECT_TRUE(ui.waitFor(above, 5000ms)) << "on top without a restart";
  flip("appsettings.always_on_top");
  EXPECT_TRUE(ui.waitFor([&] { return !above(); }, 5000ms));

  flip("appsettings.start_hidden");
  // The stored value is awaited first; otherwise the window could still be visible merely because
  // the change had not yet been handled.
  ASSERT_TRUE(ui.waitFor([&] {
    auto value = store->get("generalSettings");
    return value && std::any_cast<GeneralSettings>(*value).startHidden;
  }));
  // The condition is never true, so this serves the GTK loop for the full 500 ms. A window hidden
  // too early would have that time to disappear before the check.
  ui.waitFor([] { return false; }, 500ms);
  EXPECT_TRUE(viewable()) << "start hidden acts at the next start only";

  events.reset();
  desktop::setWindowFacility(nullptr);
  gtk_widget_destroy(raw);
}

}  // namespace
