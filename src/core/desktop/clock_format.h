#pragma once
// Whether the desktop asks for the 24-hour clock. GNOME keeps it in
// GSettings (org.gnome.desktop.interface, key "clock-format": "24h" or
// "12h"); desktops without that schema have no such setting, which counts
// as false (the locale's own form decides).
#include <gio/gio.h>

namespace desktop {

bool desktopUses24HourClock();

// The same read from a given schema source and settings backend (tests);
// a null backend is the default one.
bool uses24HourClock(GSettingsSchemaSource* source, GSettingsBackend* backend);

}  // namespace desktop
