#pragma once
// The secret service on the session bus of with_keyring.sh, for the tests
// that stop, restart or replace its gnome-keyring: whether it runs and its
// process, asked of the bus itself.
#include <gio/gio.h>
#include <sys/types.h>

namespace session_secrets {

constexpr const char* kSecrets = "org.freedesktop.secrets";

inline GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

// A method of the bus itself; its reply of `replyType` (any reply when
// null), null when it failed. The caller unrefs the reply.
inline GVariant* busCall(const char* method, GVariant* args, const char* replyType) {
  return g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     method, args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                     G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

// Whether a secret service owns its name on the bus.
inline bool secretsOwned() {
  GVariant* reply = busCall("NameHasOwner", g_variant_new("(s)", kSecrets), "(b)");
  if (!reply) return false;
  gboolean owned = false;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The process of the secret service, 0 when none runs.
inline pid_t secretsPid() {
  GVariant* reply = busCall("GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets), "(u)");
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace session_secrets
