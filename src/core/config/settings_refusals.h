#pragma once
// Settings that were not stored are told to the person who asked for them:
// a star, a contact, an account or a page's setting refused because the
// settings would be beyond what their readers take (config/settings_bounds.h)
// is a failure the window shows with its reason, not only a log line. Each
// worker that stores settings may install a teller (the main worker's shows
// a banner in the main window, app/stored_data_notices.h).
#include <functional>

#include "config/settings_bounds.h"

using SettingsRefusalTeller = std::function<void(const SettingsRefusal&)>;

// Installs the calling worker's teller; an empty one removes it.
void setSettingsRefusalTeller(SettingsRefusalTeller teller);

// Logs the refusal (WARNING "settings not stored: <reason>", logger
// "ConfigTools") and hands it to the calling worker's teller, if any.
void tellSettingsRefusal(const SettingsRefusal& refusal);
