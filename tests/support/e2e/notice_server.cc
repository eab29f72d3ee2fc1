/*
 * Runs a mock notification daemon as a child process and talks to it over the session bus. The
 * process id that owns the bus name tells when this server is up and when it has gone. No notices
 * are kept here: a read fetches the daemon's whole call log and decodes it anew, and waiting polls
 * that read. A button press goes the other way, as a signal the daemon is asked to emit.
 */
#include "notice_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// Connected at the first call and kept for the process; a failed connection stays null, so callers
// test it first.
GDBusConnection* sessionBus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The process that owns the notification server's name; 0 when none does.
pid_t serverProcess() {
  if (!sessionBus()) return 0;
  // Asked of the bus daemon, not of the server, so a server that hangs is still found. A name
  // without an owner gives an error, hence a null reply.
  GVariant* reply = g_dbus_connection_call_sync(
      sessionBus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", kName), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace

bool Notified::hasAction(const std::string& id) const {
  // Ids and labels alternate: an id is at an even place.
  for (std::size_t i = 0; i < actions.size(); i += 2) {
    if (actions[i] == id) return true;
  }
  return false;
}

NoticeServer::NoticeServer(const std::filesystem::path& log)
    : process_(std::make_unique<PeerProcess>(
          std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", "-p",
                                   R"({"capabilities": "actions body"})"},
          log)) {}

NoticeServer::~NoticeServer() {
  // Read before the reset leaves process_ null; the loop needs it to tell this server from a
  // successor.
  const pid_t pid = process_->pid();
  process_.reset();
  // Gone from the bus too: the next server takes the name.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (serverProcess() == pid && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool NoticeServer::waitReady(std::chrono::milliseconds limit) {
  // This server, not one that is going away.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (serverProcess() == process_->pid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return serverProcess() == process_->pid();
}

std::vector<Notified> NoticeServer::notifies() const {
  std::vector<Notified> out;
  if (!sessionBus()) return out;
  GVariant* reply = g_dbus_connection_call_sync(sessionBus(), kName, kPath, "org.freedesktop.DBus.Mock", "GetCalls",
                                                nullptr, G_VARIANT_TYPE("(a(tsav))"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                nullptr, nullptr);
  if (!reply) return out;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  // Works out the ids the daemon gave: Notify calls replacing 0, 0, 1, 0 get 1, 2, 1, 3, as a
  // replacement uses up no number.
  uint32_t nextId = 1;
  for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
    GVariant* call = g_variant_get_child_value(calls, i);
    const gchar* method = nullptr;
    GVariant* args = nullptr;
    guint64 time = 0;
    // method points into call, so call must outlive it; args is a reference of its own.
    g_variant_get(call, "(t&s@av)", &time, &method, &args);
    // Notify's arguments begin with program name, replaced id, icon, summary, body and actions, so
    // arg(5) needs six.
    if (std::string(method) == "Notify" && g_variant_n_children(args) >= 6) {
      // Each argument sits in a variant box; the value taken out is a new reference for the caller
      // to release.
      auto arg = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      Notified notice;
      GVariant* replaces = arg(1);
      const uint32_t replacesId = g_variant_get_uint32(replaces);
      notice.serverId = replacesId ? replacesId : nextId++;
      GVariant* summary = arg(3);
      GVariant* body = arg(4);
      GVariant* actions = arg(5);
      notice.summary = g_variant_get_string(summary, nullptr);
      notice.body = g_variant_get_string(body, nullptr);
      for (gsize a = 0; a < g_variant_n_children(actions); ++a) {
        GVariant* item = g_variant_get_child_value(actions, a);
        notice.actions.emplace_back(g_variant_get_string(item, nullptr));
        g_variant_unref(item);
      }
      for (GVariant* v : {replaces, summary, body, actions}) g_variant_unref(v);
      out.push_back(std::move(notice));
    }
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(calls);
  g_variant_unref(reply);
  return out;
}

// skip counts from the start of the whole log, not from the last call. The log is read at least
// once, even with a limit of zero.
std::optional<Notified> NoticeServer::waitFor(std::size_t skip, const std::function<bool(const Notified&)>& wanted,
                                              std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    const auto all = notifies();
    for (std::size_t i = skip; i < all.size(); ++i) {
      if (wanted(all[i])) return all[i];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

bool NoticeServer::invokeAction(uint32_t serverId, const std::string& action) {
  if (!sessionBus()) return false;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&args, "v", g_variant_new_uint32(serverId));
  g_variant_builder_add(&args, "v", g_variant_new_string(action.c_str()));
  // "us" must match args: the id, then the action. g_variant_new consumes the builder, so it needs
  // no clearing. Success means the mock answered, not that the program has acted.
  GVariant* reply = g_dbus_connection_call_sync(
      sessionBus(), kName, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sssav)", kName, "ActionInvoked", "us", &args), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}
