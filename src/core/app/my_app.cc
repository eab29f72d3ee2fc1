/*
 * Builds the root view and keeps its theme current. The constructor registers a CSS provider for
 * the screen, then the brightness and useDarkMode listeners, which both lead to rebuild. The home
 * route shows the splash, which runs the given phase and passes the resulting tab to the home
 * view. detach undoes the registrations, both on destruction and after a failed construction.
 */
#include "app/my_app.h"

#include <gtkmm/stylecontext.h>

#include <stdexcept>

#include "app/init_helper.h"
#include "app/my_app_events.h"
#include "desktop/clock_format.h"
#include "desktop/tray_icon.h"
#include "config/live_config.h"
#include "helper/time.h"
#include "logging/logger.h"
#include "views/register_views.h"
#include "views/screen_registry.h"
#include "views/splash_view.h"

namespace {
const logging::Logger kLog("main");
std::unique_ptr<MyApp> gApp;

std::string describe(std::optional<bool> value) { return value ? (*value ? "true" : "false") : "null"; }
}  // namespace

MyApp::MyApp(Gtk::Container& root, Phase phase)
    : root_(root), context_(navigatorKey()), frame_(navigatorKey()) {
  provider_ = Gtk::CssProvider::create();
  Gtk::StyleContext::add_provider_for_screen(Gdk::Screen::get_default(), provider_,
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // A build that fails half way must leave no listener that points at this
  // object: the caller only sees the exception, the destructor does not run.
  try {
    platform_ = std::make_unique<PlatformBrightness>([this] { rebuild(); });
    LiveConfig::instance().registerVoidFor({this}, [this] { rebuild(); },
                                           {static_cast<int>(LiveCfgChange::useDarkMode)});
    // The closure keeps its own copy of the phase, since the route's builder outlives the
    // constructor's parameter.
    frame_.addRoute(Navigator::kHome, [this, phase] {
      auto loader = [this, phase] { return phase(context_); };
      return std::make_unique<SplashView>(loader, [](std::optional<int> lastTab) {
        return ScreenRegistry::instance().createHome(lastTab);
      });
    });
    rebuild();
    root_.add(frame_);
    frame_.show_all();
    events_ = std::make_unique<MyAppEvents>(context_);
    desktop::TrayIcon::instance().setMenuContext([this]() -> ViewContext* { return &context_; });
  } catch (...) {
    detach();
    throw;
  }
}

MyApp::~MyApp() { detach(); }

// Also runs on a half-built object: resetting an empty pointer does nothing, and the frame is
// removed only if the root already holds it. The tray's context and the listeners go before the
// members they point to.
void MyApp::detach() {
  desktop::TrayIcon::instance().setMenuContext(nullptr);
  events_.reset();
  LiveConfig::instance().deregister({this});
  platform_.reset();
  context_.setMounted(false);
  if (frame_.get_parent() == &root_) root_.remove(frame_);
  Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), provider_);
}

void MyApp::rebuild() {
  // Must come first: applyTheme reads the mode and the setting that this step brings up to date.
  frameBuilder();
  applyTheme();
}

void MyApp::frameBuilder() {
  Brightness brightness = platform_->current();
  Calors::setCurrentMode(brightness);
  bool dark = brightness == Brightness::dark;
  auto& live = LiveConfig::instance();
  // An unset value differs from both true and false, so it is written too: on a dark desktop the
  // log shows null -> true.
  if (live.useDarkMode() != dark) {
    kLog.info("[ThemeDiag] syncing LiveConfig().useDarkMode " + describe(live.useDarkMode()) + " -> " +
              describe(dark));
    live.setUseDarkMode(dark);
  }
  auto formats = initDateFormats(desktop::desktopUses24HourClock());
  formats.ignoreError();
}

void MyApp::applyTheme() {
  // Absent follows the desktop; otherwise the stored choice.
  auto mode = LiveConfig::instance().useDarkMode();
  Brightness brightness = mode ? (*mode ? Brightness::dark : Brightness::light) : Calors::currentMode();
  loadCss(Calors::forBrightness(brightness).css());
}

bool MyApp::loadCss(std::string css) {
  // Rebuilds that leave the theme unchanged end here, without GTK parsing the sheet again.
  if (css == css_) return true;
  try {
    provider_->load_from_data(css);
  } catch (const Glib::Error& e) {
    // The window stays usable with the theme it had (or GTK's own).
    reportUncaught("The theme's style sheet was refused",
                   std::make_exception_ptr(std::runtime_error(e.what().raw())));
    return false;
  }
  // Recorded only after a successful load, so a refused sheet is tried again on the next call.
  css_ = std::move(css);
  return true;
}

MyApp* myApp() { return gApp.get(); }

void createMyApp(Gtk::Container& root) {
  registerViews();
  gApp = std::make_unique<MyApp>(root, [](const ViewContext& context) { return initAndReadLastTab(context); });
}
