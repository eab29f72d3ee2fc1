#include "desktop/clock_format.h"

#include <string>

namespace desktop {

namespace {
constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "clock-format";
}  // namespace

bool uses24HourClock(GSettingsSchemaSource* source, GSettingsBackend* backend) {
  if (!source) return false;
  // GSettings aborts the process on a schema or key it does not know: look first.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return false;
  bool is24 = false;
  if (g_settings_schema_has_key(schema, kKey)) {
    GSettings* settings = g_settings_new_full(schema, backend, nullptr);
    gchar* value = g_settings_get_string(settings, kKey);
    is24 = value && std::string(value) == "24h";
    g_free(value);
    g_object_unref(settings);
  }
  g_settings_schema_unref(schema);
  return is24;
}

bool desktopUses24HourClock() { return uses24HourClock(g_settings_schema_source_get_default(), nullptr); }

}  // namespace desktop
