/*
 * Keeps track of whether the desktop is light or dark from two sources, GTK's settings and the
 * desktop portal. The constructor subscribes to both and asks the portal once for its present
 * value; the answer and later signals both end in setPortalScheme, which stores the scheme and
 * reports a change. current() prefers the stored portal value and works out GTK's answer on each
 * call. The static callbacks get the object as a raw pointer, so the destructor has to detach
 * them.
 */
#include "views/platform_brightness.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

namespace {
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsIface = "org.freedesktop.portal.Settings";

// "Read" wraps the value in one or two variants, depending on the portal's age.
GVariant* unwrap(GVariant* value) {
  // Takes over the caller's reference and returns one that the caller must drop. The inner value
  // has its own reference, so the outer can go first. A number wrapped twice takes two rounds;
  // null comes back as null.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  return value;
}
}  // namespace

PlatformBrightness::PlatformBrightness(std::function<void()> changed) : changed_(std::move(changed)) {
  settings_ = gtk_settings_get_default();
  if (settings_) {
    darkHandler_ = g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme",
                                    G_CALLBACK(onSettingChanged), this);
    themeHandler_ = g_signal_connect(settings_, "notify::gtk-theme-name", G_CALLBACK(onSettingChanged), this);
  }
  // Only an existing session bus: no bus is started for this.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  if (bus_) {
    // Subscribed before the read below, so a change made between the two is not missed. The match
    // on the first argument lets through only signals of the appearance namespace, which is why
    // onPortalSignal does not compare ns.
    portalSignal_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettingsIface, "SettingChanged", kPortalPath,
                                                       "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
                                                       onPortalSignal, this, nullptr);
    cancel_ = g_cancellable_new();
    g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettingsIface, "Read",
                           g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 2000, cancel_, onPortalRead, this);
  }
}

PlatformBrightness::~PlatformBrightness() {
  if (cancel_) {
    // A read still under way ends with an error, and onPortalRead then returns before it uses the
    // object.
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (portalSignal_) g_dbus_connection_signal_unsubscribe(bus_, portalSignal_);
    g_object_unref(bus_);
  }
  if (settings_) {
    // The settings object belongs to GTK and outlives this one: it is not unreferenced, but its
    // handlers must go, as they hold a pointer to this.
    g_signal_handler_disconnect(settings_, darkHandler_);
    g_signal_handler_disconnect(settings_, themeHandler_);
  }
}

Brightness PlatformBrightness::current() const {
  if (portal_) return *portal_;
  if (!settings_) return Brightness::light;
  gboolean preferDark = FALSE;
  gchar* theme = nullptr;
  // g_object_get hands out a copy of the theme name, hence the g_free below.
  g_object_get(settings_, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  auto endsWith = [&](const char* tail) {
    std::string t(tail);
    // The size check comes first because the subtraction would wrap for a name shorter than the
    // tail. "Adwaita-dark" has 12 characters, so the last 5 are compared with "-dark" and match.
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  return preferDark || endsWith("-dark") || endsWith(":dark") ? Brightness::dark : Brightness::light;
}

void PlatformBrightness::onSettingChanged(GtkSettings*, GParamSpec*, gpointer self) {
  auto* me = static_cast<PlatformBrightness*>(self);
  // Reported even while a portal value is held, so current() may give the same answer as before.
  if (me->changed_) me->changed_();
}

// Takes over the reference to value. A number other than 1 or 2, or another type, clears the
// stored scheme and hands the decision back to GTK's settings; changed_ runs only if the stored
// scheme differs.
void PlatformBrightness::setPortalScheme(GVariant* value) {
  value = unwrap(value);
  if (!value) return;
  std::optional<Brightness> scheme;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    guint32 v = g_variant_get_uint32(value);
    if (v == 1) scheme = Brightness::dark;
    if (v == 2) scheme = Brightness::light;
  }
  g_variant_unref(value);
  if (scheme == portal_) return;
  portal_ = scheme;
  if (changed_) changed_();
}

void PlatformBrightness::onPortalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        GVariant* parameters, gpointer self) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // ns and key point into parameters and are not freed, while value is a new reference:
  // setPortalScheme drops it, or the branch below does for other keys.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(key, "color-scheme") == 0) {
    static_cast<PlatformBrightness*>(self)->setPortalScheme(value);
  } else if (value) {
    g_variant_unref(value);
  }
}

void PlatformBrightness::onPortalRead(GObject* source, GAsyncResult* result, gpointer self) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  // No portal, or cancelled because the owner is gone: GTK's setting holds.
  if (!reply) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  static_cast<PlatformBrightness*>(self)->setPortalScheme(value);
}
