// The host's connectivity: NetworkManager's "Connectivity" and
// "PrimaryConnectionType" on the system bus, followed by its property
// changes; without NetworkManager, GIO's network monitor and the interface
// list. Signals arrive on the worker that made the source.
#include <gio/gio.h>

#include "connectivity/connectivity_manager.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("ConnectivityManager");

constexpr guint32 kNmConnectivityNone = 1;

// An unlisted or empty type counts as other, so a connection of unknown type still ranks above
// none.
ConnectivityKind kindOfConnectionType(const std::string& type) {
  if (type == "802-3-ethernet") return ConnectivityKind::ethernet;
  if (type == "802-11-wireless") return ConnectivityKind::wifi;
  if (type == "gsm" || type == "cdma") return ConnectivityKind::mobile;
  if (type == "vpn" || type == "wireguard") return ConnectivityKind::vpn;
  if (type == "bluetooth") return ConnectivityKind::bluetooth;
  return ConnectivityKind::other;
}

// A GObject whose signal means "read again".
class SignalSource : public ConnectivitySource {
 public:
  // Takes over one reference to the object, which the destructor gives back. The signal name is
  // kept as a pointer, so it must outlive the source; the subclasses pass literals.
  SignalSource(gpointer object, const char* signal) : object_(object), signal_(signal) {}
  ~SignalSource() override {
    // Disconnect first: the handler carries this pointer, and the object may live on after the
    // unref if others hold it.
    cancel();
    g_object_unref(object_);
  }
  void subscribe(Listener listener) override {
    listener_ = std::move(listener);
    // Connected before the first read, so a change in between is not missed. The swapped form
    // passes this source as the handler's first argument. handler_ holds one connection, so a new
    // subscribe needs a cancel before it.
    handler_ = g_signal_connect_swapped(object_, signal_, G_CALLBACK(&SignalSource::onSignal), this);
    // The listener runs before subscribe returns.
    listener_(read());
  }
  void cancel() override {
    if (handler_) g_signal_handler_disconnect(object_, handler_);
    // Zero marks "not connected", so cancelling twice does nothing more.
    handler_ = 0;
    listener_ = nullptr;
  }
  rt::Task<ConnectivityList> check() override { co_return read(); }

 protected:
  virtual ConnectivityList read() const = 0;
  gpointer object_;

 private:
  static void onSignal(gpointer self) {
    auto* source = static_cast<SignalSource*>(self);
    if (source->listener_) source->listener_(source->read());
  }
  const char* signal_;
  gulong handler_ = 0;
  Listener listener_;
};

class NetworkManagerSource : public SignalSource {
 public:
  explicit NetworkManagerSource(GDBusProxy* proxy) : SignalSource(proxy, "g-properties-changed") {}

 private:
  // Reads the proxy's cached properties, without a call over the bus, and gives exactly one kind.
  // A missing or wrongly typed Connectivity stays 0, which is not none, so the connection type
  // decides. Each cached value comes with a reference that must be released.
  ConnectivityList read() const override {
    auto* proxy = G_DBUS_PROXY(object_);
    guint32 connectivity = 0;
    if (GVariant* value = g_dbus_proxy_get_cached_property(proxy, "Connectivity")) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) connectivity = g_variant_get_uint32(value);
      g_variant_unref(value);
    }
    if (connectivity == kNmConnectivityNone) return {ConnectivityKind::none};
    std::string type;
    if (GVariant* value = g_dbus_proxy_get_cached_property(proxy, "PrimaryConnectionType")) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) type = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    return {kindOfConnectionType(type)};
  }
};

// Without NetworkManager: a usable interface means "other".
class MonitorSource : public SignalSource {
 public:
  // The default monitor belongs to GIO, so a reference is added for the base destructor to drop.
  MonitorSource() : SignalSource(g_object_ref(g_network_monitor_get_default()), "network-changed") {}

 private:
  ConnectivityList read() const override {
    bool available = g_network_monitor_get_network_available(G_NETWORK_MONITOR(object_));
    bool interfaces = !ConnectivityManager::readyInterfaces().empty();
    // Both must hold: an available network without a usable interface address still gives none.
    return {available && interfaces ? ConnectivityKind::other : ConnectivityKind::none};
  }
};

}  // namespace

std::unique_ptr<ConnectivitySource> makeSystemConnectivity() {
  GError* error = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_sync(
      G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, "org.freedesktop.NetworkManager",
      "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", nullptr, &error);
  if (proxy) {
    // The proxy is made even when the service is not running, since auto-start is off; only a name
    // owner shows that it is there.
    gchar* owner = g_dbus_proxy_get_name_owner(proxy);
    bool present = owner != nullptr;
    g_free(owner);
    // The source now owns the proxy, so it is released here only on the other path.
    if (present) return std::make_unique<NetworkManagerSource>(proxy);
    g_object_unref(proxy);
    kLog.info("NetworkManager not running, following the network monitor");
  } else {
    kLog.info(std::string("no system bus, following the network monitor: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
  }
  return std::make_unique<MonitorSource>();
}
