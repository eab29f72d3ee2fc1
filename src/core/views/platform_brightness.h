#pragma once
// The desktop's light or dark setting, followed while running: the
// desktop portal's "color-scheme" when a session bus has it (1 dark, 2
// light), else GTK's own dark setting (gtk-application-prefer-dark-theme,
// or a theme name ending in "-dark" / ":dark").
#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "ui/app_colors.h"

class PlatformBrightness {
 public:
  explicit PlatformBrightness(std::function<void()> changed);
  ~PlatformBrightness();
  PlatformBrightness(const PlatformBrightness&) = delete;
  PlatformBrightness& operator=(const PlatformBrightness&) = delete;

  Brightness current() const;

 private:
  static void onSettingChanged(GtkSettings*, GParamSpec*, gpointer self);
  static void onPortalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                             GVariant* parameters, gpointer self);
  static void onPortalRead(GObject* source, GAsyncResult* result, gpointer self);
  void setPortalScheme(GVariant* value);

  std::function<void()> changed_;
  GtkSettings* settings_ = nullptr;
  gulong darkHandler_ = 0, themeHandler_ = 0;
  GDBusConnection* bus_ = nullptr;
  guint portalSignal_ = 0;
  GCancellable* cancel_ = nullptr;
  std::optional<Brightness> portal_;
};
