// The desktop's 24-hour clock setting read from GSettings: schemas of the
// test's own (compiled with glib-compile-schemas) and the memory backend.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "desktop/clock_format.h"
#include "temp_home.h"

namespace {

// Checks that desktop::uses24HourClock follows the clock-format key and returns false when the
// key, the schema or the whole source is missing. Each Schemas compiles one of these XML texts
// into its own directory and opens it as a source. setClockFormat writes through the same source
// and memory backend that the next check reads, so the user's own settings stay out of it.
constexpr const char* kWithKey = R"(<schemalist>
  <enum id="test.ClockFormat"><value nick="24h" value="0"/><value nick="12h" value="1"/></enum>
  <schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">
    <key name="clock-format" enum="test.ClockFormat"><default>'24h'</default></key>
  </schema>
</schemalist>)";

// The schema of an older desktop that has no clock setting yet.
constexpr const char* kWithoutKey = R"(<schemalist>
  <schema id="org.gnome.desktop.interface" path="/org/gnome/desktop/interface/">
    <key name="gtk-theme" type="s"><default>'Adwaita'</default></key>
  </schema>
</schemalist>)";

constexpr const char* kOtherSchema = R"(<schemalist>
  <schema id="org.example.other" path="/org/example/other/">
    <key name="clock-format" type="s"><default>'24h'</default></key>
  </schema>
</schemalist>)";

// A schema source of one compiled file.
struct Schemas {
  TempDir dir;
  GSettingsSchemaSource* source = nullptr;
  explicit Schemas(const char* xml) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // compiler reads it.
    std::ofstream(dir.path() / "test.gschema.xml") << xml;
    std::string command = "glib-compile-schemas " + dir.path().string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // With no parent source, a schema installed on the machine cannot fill in for one a test
    // leaves out.
    source = g_settings_schema_source_new_from_directory(dir.path().c_str(), nullptr, FALSE, nullptr);
    EXPECT_NE(source, nullptr);
  }
  ~Schemas() {
    if (source) g_settings_schema_source_unref(source);
  }
};

void setClockFormat(GSettingsSchemaSource* source, GSettingsBackend* backend, const char* value) {
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", FALSE);
  ASSERT_NE(schema, nullptr);
  GSettings* settings = g_settings_new_full(schema, backend, nullptr);
  // For an enum key the string must be one of its nicks, here "24h" or "12h".
  ASSERT_TRUE(g_settings_set_string(settings, "clock-format", value));
  g_object_unref(settings);
  g_settings_schema_unref(schema);
}

TEST(ClockFormat, TheDesktopsSettingDecides) {
  Schemas schemas(kWithKey);
  GSettingsBackend* backend = g_memory_settings_backend_new();
  EXPECT_TRUE(desktop::uses24HourClock(schemas.source, backend)) << "the schema's default, 24h";
  setClockFormat(schemas.source, backend, "12h");
  EXPECT_FALSE(desktop::uses24HourClock(schemas.source, backend));
  setClockFormat(schemas.source, backend, "24h");
  EXPECT_TRUE(desktop::uses24HourClock(schemas.source, backend));
  g_object_unref(backend);
}

// GSettings aborts the process on a missing schema or key, so returning at all matters here as
// much as the value.
TEST(ClockFormat, WithoutTheSchemaOrKeyTheLocaleDecides) {
  GSettingsBackend* backend = g_memory_settings_backend_new();
  Schemas withoutKey(kWithoutKey);
  EXPECT_FALSE(desktop::uses24HourClock(withoutKey.source, backend));
  Schemas other(kOtherSchema);
  EXPECT_FALSE(desktop::uses24HourClock(other.source, backend));
  EXPECT_FALSE(desktop::uses24HourClock(nullptr, backend));
  g_object_unref(backend);
}

}  // namespace
