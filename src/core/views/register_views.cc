#include "views/register_views.h"

#include "views/call_screens/call_screen_view.h"
#include "views/dial_screen/dial_screen_wrapper_view.h"
#include "views/main_page/my_home_page.h"
#include "views/registrar/registrar_config_view.h"
#include "views/setup/setup_page_view.h"
#include "views/screen_registry.h"

void registerViews() {
  auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registerMainPage();
  registerDialScreen(registry);
  registry.addSlot(Slot::setupPage, [] { return std::make_unique<SetupPageView>(); });
  registry.add(Screen::regSettings, [] { return std::make_unique<RegistrarConfigView>(); });
  call_screens::registerCallScreen(registry);
}
