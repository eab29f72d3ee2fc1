#include "views/register_views.h"

#include "views/contacts/contacts_view.h"
#include "views/dial_screen/dial_screen_wrapper_view.h"
#include "views/call_log/call_log_view.h"
#include "views/main_page/my_home_page.h"
#include "views/messages/messages_view.h"
#include "views/registrar/registrar_config_view.h"
#include "views/setup/setup_page_view.h"
#include "views/screen_registry.h"
#include "views/top_bar/app_calls_view.h"
#include "views/top_bar/sidebar_view.h"
#include "views/top_bar/top_bar_view.h"

void registerViews() {
  auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registerMainPage();
  registerDialScreen(registry);
  registry.add(Screen::callLog, [] { return std::make_unique<CallLogView>(); });
  registry.addSlot(Slot::setupPage, [] { return std::make_unique<SetupPageView>(); });
  registry.add(Screen::regSettings, [] { return std::make_unique<RegistrarConfigView>(); });
  registry.addSlot(Slot::topBar, [] { return std::make_unique<topbar::TopBarView>(mainPageLink(), topbar::appCallsView()); });
  registry.addSlot(Slot::sidebar, [] { return std::make_unique<topbar::SidebarView>(mainPageLink(), topbar::appCallsView()); });
  registerContactsScreen(registry);
  registerMessagesScreen(registry);
}
