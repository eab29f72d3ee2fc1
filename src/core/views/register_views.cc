/*
 * Fills the screen registry with factories, so that the rest of the program can ask for a view by
 * its Screen or Slot value without knowing its class. Views with a plain constructor are entered
 * here directly, while some modules bring a register function of their own that is called in the
 * same pass. The lambdas capture nothing and construct their view only when they are run.
 */
#include "views/register_views.h"

#include "views/app_settings/app_settings_view.h"
#include "views/audio_setup/audio_setup_view.h"
#include "views/contacts/contacts_view.h"
#include "views/call_screens/call_screen_view.h"
#include "views/backup/import_export_view.h"
#include "views/dial_screen/dial_screen_wrapper_view.h"
#include "views/info/info_page_view.h"
#include "views/log_page/log_page_view.h"
#include "views/call_log/call_log_view.h"
#include "views/main_page/my_home_page.h"
#include "views/pbx/pbx_page_view.h"
#include "views/messages/messages_view.h"
#include "views/registrar/registrar_config_view.h"
#include "views/setup/setup_page_view.h"
#include "views/sync_accounts/sync_account_settings_view.h"
#include "views/tel_settings/tel_settings_view.h"
#include "views/voicemail/voicemail_widget_view.h"
#include "views/screen_registry.h"
#include "views/top_bar/app_calls_view.h"
#include "views/top_bar/sidebar_view.h"
#include "views/top_bar/top_bar_view.h"

// A new screen needs its header included above and an entry here, under a Screen value for a page
// or a Slot value for a part such as the top bar.
void registerViews() {
  auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registerMainPage();
  registerDialScreen(registry);
  // contactPageLink() is called inside the lambda, so the link is fetched when the view is made
  // and not at registration.
  registry.add(Screen::callLog, [] { return std::make_unique<CallLogView>(contactPageLink()); });
  registry.addSlot(Slot::setupPage, [] { return std::make_unique<SetupPageView>(); });
  registry.add(Screen::regSettings, [] { return std::make_unique<RegistrarConfigView>(); });
  // The top bar and the sidebar are separate views, but both get their link and calls view from
  // the same two functions.
  registry.addSlot(Slot::topBar, [] { return std::make_unique<topbar::TopBarView>(mainPageLink(), topbar::appCallsView()); });
  registry.addSlot(Slot::sidebar, [] { return std::make_unique<topbar::SidebarView>(mainPageLink(), topbar::appCallsView()); });
  registerContactsScreen(registry);
  registry.add(Screen::syncAccountSettings, [] { return std::make_unique<SyncAccountSettingsView>(); });
  registry.add(Screen::voicemail, [] { return std::make_unique<VoicemailWidgetView>(); });
  call_screens::registerCallScreen(registry);
  registry.add(Screen::pbx, [] { return std::make_unique<PbxPageView>(); });
  registry.add(Screen::importExportSettings, [] { return std::make_unique<ImportExportView>(); });
  registry.add(Screen::infoPage, [] { return std::make_unique<InfoPageView>(); });
  // The sidebar's About entry: the same information page.
  registry.add(Screen::about, [] { return std::make_unique<InfoPageView>(); });
  registry.add(Screen::log, [] { return std::make_unique<LogPageView>(); });
  registry.add(Screen::appSettings, [] { return std::make_unique<AppSettingsView>(); });
  registry.add(Screen::audioSetup, [] { return std::make_unique<AudioSetupView>(); });
  registerMessagesScreen(registry);
  // The section is asked for each time the factory runs, so the view starts with the value of that
  // moment.
  registry.add(Screen::telSettings, [] { return std::make_unique<TelSettingsView>(mainPageTelSection()); });
}
