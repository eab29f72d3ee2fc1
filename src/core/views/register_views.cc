#include "views/register_views.h"

#include "views/main_page/my_home_page.h"
#include "views/screen_registry.h"
#include "views/top_bar/app_calls_view.h"
#include "views/top_bar/sidebar_view.h"
#include "views/top_bar/top_bar_view.h"

void registerViews() {
  [[maybe_unused]] auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registerMainPage();
  registry.addSlot(Slot::topBar, [] { return std::make_unique<topbar::TopBarView>(mainPageLink(), topbar::appCallsView()); });
  registry.addSlot(Slot::sidebar, [] { return std::make_unique<topbar::SidebarView>(mainPageLink(), topbar::appCallsView()); });
}
