// The tray over libayatana-appindicator3: a StatusNotifierItem on the
// session bus with the menu exported over dbusmenu. The icon is named by
// its file: the file's folder becomes the icon theme path.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>

#include "desktop/tray_icon.h"
#include "desktop/xembed_tray_watch.h"
#include "logging/logger.h"

namespace desktop {

namespace {
const logging::Logger kLog("tray_icon");
constexpr const char* kIndicatorId = "de.tovrandel.softphone";
// The facility behind an indicator, for the indicator's stand-in.
constexpr const char* kFacilityKey = "softphone-tray-facility";

// Where no StatusNotifierItem host runs, the indicator stands in with an
// XEmbed icon (GtkStatusIcon). The library's own stand-in names the icon
// after GTK realized it; gtk_status_icon_set_name then unrealizes the
// embedded icon and shows it again, and GDK thaws the new window's updates
// once more than it froze them: "gdk_window_thaw_toplevel_updates:
// assertion ... failed" at most starts beside an XEmbed tray. This
// indicator makes its stand-in itself, without a name; the facility shows
// its icon, title and menu on it.
//
// The stand-in shows only while an XEmbed tray runs to embed it. Without
// one, GTK's icon is a top-level window of its own: 16x16, titled like the
// main window, framed by the window manager once anything maps it, given
// the focus when the main window is minimised (Return on it opened the
// menu, and the main window read as inactive while its twin had the keys).
// The minimised window stays reachable from the task bar.
struct StandInIndicator {
  AppIndicator parent;
};
struct StandInIndicatorClass {
  AppIndicatorClass parent_class;
};

GtkStatusIcon* makeStandIn(AppIndicator* indicator);
void dropStandIn(AppIndicator* indicator, GtkStatusIcon* icon);

void initStandInClass(gpointer klass, gpointer) {
  auto* indicatorClass = static_cast<AppIndicatorClass*>(klass);
  indicatorClass->fallback = makeStandIn;
  indicatorClass->unfallback = dropStandIn;
}

GType standInIndicatorType() {
  static const GType type = [] {
    GTypeInfo info{};
    info.class_size = sizeof(StandInIndicatorClass);
    info.class_init = initStandInClass;
    info.instance_size = sizeof(StandInIndicator);
    return g_type_register_static(APP_INDICATOR_TYPE, "SoftphoneStandInIndicator", &info, static_cast<GTypeFlags>(0));
  }();
  return type;
}

class AppIndicatorTray : public TrayFacility {
 public:
  explicit AppIndicatorTray(GDBusConnection* bus) : bus_(bus) {
    // As app_indicator_new makes it, of the stand-in's class.
    indicator_ = APP_INDICATOR(g_object_new(standInIndicatorType(), "id", kIndicatorId, "category", "Communications",
                                            "icon-name", "", nullptr));
    g_object_set_data(G_OBJECT(indicator_), kFacilityKey, this);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorTray() override {
    dropShown();
    trayWatch_.reset();
    g_object_set_data(G_OBJECT(indicator_), kFacilityKey, nullptr);
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
    g_object_unref(bus_);
  }

  void setIcon(const std::string& file) override {
    if (!g_file_test(file.c_str(), G_FILE_TEST_IS_REGULAR)) throw std::runtime_error("no icon file " + file);
    std::filesystem::path path(file);
    iconFile_ = file;
    app_indicator_set_icon_theme_path(indicator_, path.parent_path().c_str());
    app_indicator_set_icon_full(indicator_, path.stem().c_str(), path.stem().c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (shown_) gtk_status_icon_set_from_file(shown_, iconFile_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // The indicator stands in with an XEmbed icon (it keeps and later drops
  // the one returned); the icon shows while an XEmbed tray runs.
  GtkStatusIcon* makeStandIn() {
    if (!trayWatch_) trayWatch_ = std::make_unique<XEmbedTrayWatch>([this](bool present) { trayChanged(present); });
    standingIn_ = true;
    kLog.fine("no StatusNotifierItem host: an XEmbed tray icon stands in");
    if (trayWatch_->present()) {
      shown_ = shownIcon();
      return GTK_STATUS_ICON(g_object_ref(shown_));
    }
    // The indicator needs an icon: one that never shows (made, GTK's icon
    // shows at once; hidden, its window goes).
    return GTK_STATUS_ICON(g_object_new(GTK_TYPE_STATUS_ICON, "visible", FALSE, nullptr));
  }
  void dropStandIn() {
    standingIn_ = false;
    dropShown();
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
    title_ = text;
    app_indicator_set_title(indicator_, text.c_str());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (shown_) gtk_status_icon_set_title(shown_, text.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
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

  // An XEmbed icon that shows: the icon, the title, and the menu on a
  // click. Shown as it is made: GTK's icon shown again after it was hidden
  // thaws its window's updates once more than it froze them
  // ("gdk_window_thaw_toplevel_updates: assertion ... failed"), so every
  // coming of a tray gets an icon of its own.
  GtkStatusIcon* shownIcon() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = iconFile_.empty() ? gtk_status_icon_new() : gtk_status_icon_new_from_file(iconFile_.c_str());
    if (!title_.empty()) gtk_status_icon_set_title(icon, title_.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* self, gpointer tray) {
                       static_cast<AppIndicatorTray*>(tray)->popUp(self, 1, gtk_get_current_event_time());
                     }),
                     this);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* self, guint button, guint time, gpointer tray) {
                       static_cast<AppIndicatorTray*>(tray)->popUp(self, button, time);
                     }),
                     this);
    return icon;
  }
  // Hidden, GTK's icon has no window left.
  void dropShown() {
    if (!shown_) return;
    g_signal_handlers_disconnect_by_data(shown_, this);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(shown_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(shown_);
    shown_ = nullptr;
  }
  void trayChanged(bool present) {
    if (!present) {
      dropShown();
    } else if (standingIn_ && !shown_) {
      shown_ = shownIcon();
    }
  }

  void popUp(GtkStatusIcon* icon, guint button, guint32 time) {
    if (!menu_) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  // The session bus, held while the indicator lives: the indicator asks for
  // it and watches the tray host's name at once; made only then, the bus
  // can come after the host's name, which the indicator cannot take (it
  // then never shows).
  GDBusConnection* bus_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::shared_ptr<ClickHandler> onClick_;
  std::string iconFile_;
  std::string title_;
  // The indicator stands in with an XEmbed icon.
  bool standingIn_ = false;
  // The XEmbed icon that shows while a tray runs (a reference of ours).
  GtkStatusIcon* shown_ = nullptr;
  // Made with the first stand-in.
  std::unique_ptr<XEmbedTrayWatch> trayWatch_;
};

AppIndicatorTray* facilityOf(AppIndicator* indicator) {
  return static_cast<AppIndicatorTray*>(g_object_get_data(G_OBJECT(indicator), kFacilityKey));
}

GtkStatusIcon* makeStandIn(AppIndicator* indicator) {
  AppIndicatorTray* tray = facilityOf(indicator);
  return tray ? tray->makeStandIn() : nullptr;
}

void dropStandIn(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (AppIndicatorTray* tray = facilityOf(indicator)) tray->dropStandIn();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(icon);
}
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
