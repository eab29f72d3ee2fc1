#include "views/register_views.h"

#include "views/call_log/call_log_view.h"
#include "views/screen_registry.h"

void registerViews() {
  [[maybe_unused]] auto& registry = ScreenRegistry::instance();
  // One line per screen, e.g. registry.add(Screen::callLog, [] { ... });
  registry.add(Screen::callLog, [] { return std::make_unique<CallLogView>(); });
}
