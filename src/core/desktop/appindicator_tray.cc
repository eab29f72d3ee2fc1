// The tray over libayatana-appindicator3: a StatusNotifierItem on the
// session bus with the menu exported over dbusmenu. The icon is named by
// its file: the file's folder becomes the icon theme path.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>

#include "desktop/tray_icon.h"
#include "logging/logger.h"

namespace desktop {

namespace {
const logging::Logger kLog("tray_icon");
constexpr const char* kIndicatorId = "de.tovrandel.softphone";

class AppIndicatorTray : public TrayFacility {
 public:
  explicit AppIndicatorTray(GDBusConnection* bus) : bus_(bus) {
    indicator_ = app_indicator_new(kIndicatorId, "", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorTray() override {
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
    g_object_unref(bus_);
  }

  void setIcon(const std::string& file) override {
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) throw std::runtime_error("no icon file " + file);
    std::filesystem::path path(file);
    app_indicator_set_icon_theme_path(indicator_, path.parent_path().c_str());
    app_indicator_set_icon_full(indicator_, path.stem().c_str(), path.stem().c_str());
  }

  void setMenu(const std::vector<TrayMenuItem>& items, ClickHandler onClick) override {
    onClick_ = std::make_shared<ClickHandler>(std::move(onClick));
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.type) {
        case TrayMenuItem::Type::separator: widget = gtk_separator_menu_item_new(); break;
        case TrayMenuItem::Type::checkbox:
          widget = gtk_check_menu_item_new_with_label(item.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case TrayMenuItem::Type::normal: widget = gtk_menu_item_new_with_label(item.label.c_str()); break;
      }
      gtk_widget_set_sensitive(widget, !item.disabled);
      if (item.key && !item.disabled) {
        auto* click = new Click{onClick_, item};
        g_signal_connect_data(widget, "activate", G_CALLBACK(&AppIndicatorTray::activated), click,
                              [](gpointer data, GClosure*) { delete static_cast<Click*>(data); }, GConnectFlags(0));
      }
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // A new menu every time: the old one goes with its items.
    g_object_ref_sink(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
  }

  void setToolTip(const std::string& text) override {
    // StatusNotifierItem hosts show the title where a tooltip would be.
    app_indicator_set_title(indicator_, text.c_str());
  }

 private:
  struct Click {
    std::weak_ptr<ClickHandler> handler;
    TrayMenuItem item;
  };

  static void activated(GtkMenuItem*, gpointer data) {
    auto* click = static_cast<Click*>(data);
    auto handler = click->handler.lock();
    if (handler && *handler) (*handler)(click->item);
  }

  // The session bus, held while the indicator lives: the indicator asks for
  // it and watches the tray host's name at once; made only then, the bus
  // can come after the host's name, which the indicator cannot take (it
  // then never shows).
  GDBusConnection* bus_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::shared_ptr<ClickHandler> onClick_;
};
}  // namespace

std::shared_ptr<TrayFacility> makeSystemTray() {
  // No session bus (a test, a bare X session): no tray; never start a bus.
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address || !gdk_display_get_default()) {
    kLog.fine("no session bus or display: no tray icon");
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    kLog.fine(std::string("no session bus: no tray icon: ") + (error ? error->message : ""));
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::make_shared<AppIndicatorTray>(bus);
}

}  // namespace desktop
