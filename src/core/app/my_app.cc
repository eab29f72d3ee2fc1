#include "app/my_app.h"

#include <gtkmm/stylecontext.h>

#include "app/init_helper.h"
#include "app/my_app_events.h"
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
  platform_ = std::make_unique<PlatformBrightness>([this] { rebuild(); });
  LiveConfig::instance().registerVoidFor({this}, [this] { rebuild(); },
                                         {static_cast<int>(LiveCfgChange::useDarkMode)});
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
}

MyApp::~MyApp() {
  desktop::TrayIcon::instance().setMenuContext(nullptr);
  events_.reset();
  LiveConfig::instance().deregister({this});
  context_.setMounted(false);
  root_.remove(frame_);
  Gtk::StyleContext::remove_provider_for_screen(Gdk::Screen::get_default(), provider_);
}

void MyApp::rebuild() {
  frameBuilder();
  applyTheme();
}

void MyApp::frameBuilder() {
  Brightness brightness = platform_->current();
  Calors::setCurrentMode(brightness);
  bool dark = brightness == Brightness::dark;
  auto& live = LiveConfig::instance();
  if (live.useDarkMode() != dark) {
    kLog.info("[ThemeDiag] syncing LiveConfig().useDarkMode " + describe(live.useDarkMode()) + " -> " +
              describe(dark));
    live.setUseDarkMode(dark);
  }
  auto formats = initDateFormats(false);
  formats.ignoreError();
}

void MyApp::applyTheme() {
  // Absent follows the desktop; otherwise the stored choice.
  auto mode = LiveConfig::instance().useDarkMode();
  Brightness brightness = mode ? (*mode ? Brightness::dark : Brightness::light) : Calors::currentMode();
  std::string css = Calors::forBrightness(brightness).css();
  if (css == css_) return;
  css_ = std::move(css);
  provider_->load_from_data(css_);
}

MyApp* myApp() { return gApp.get(); }

void createMyApp(Gtk::Container& root) {
  registerViews();
  gApp = std::make_unique<MyApp>(root, [](const ViewContext& context) { return initAndReadLastTab(context); });
}
