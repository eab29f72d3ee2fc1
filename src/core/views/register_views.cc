#include "views/register_views.h"

#include "views/dial_screen/dial_screen_wrapper_view.h"
#include "views/main_page/my_home_page.h"
#include "views/screen_registry.h"

void registerViews() {
  [[maybe_unused]] auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registerMainPage();
  registerDialScreen(registry);
}
