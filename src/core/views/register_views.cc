#include "views/register_views.h"

#include "views/backup/import_export_view.h"
#include "views/dial_screen/dial_screen_wrapper_view.h"
#include "views/info/info_page_view.h"
#include "views/log_page/log_page_view.h"
#include "views/call_log/call_log_view.h"
#include "views/main_page/my_home_page.h"
#include "views/registrar/registrar_config_view.h"
#include "views/setup/setup_page_view.h"
#include "views/screen_registry.h"

void registerViews() {
  auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registerMainPage();
  registerDialScreen(registry);
  registry.add(Screen::callLog, [] { return std::make_unique<CallLogView>(); });
  registry.addSlot(Slot::setupPage, [] { return std::make_unique<SetupPageView>(); });
  registry.add(Screen::regSettings, [] { return std::make_unique<RegistrarConfigView>(); });
  registry.add(Screen::importExportSettings, [] { return std::make_unique<ImportExportView>(); });
  registry.add(Screen::infoPage, [] { return std::make_unique<InfoPageView>(); });
  registry.add(Screen::log, [] { return std::make_unique<LogPageView>(); });
}
