#pragma once
// The application settings page (screen appSettings): a title, the eight
// switches, the contact sort order
// and the factory reset. Draws an AppSettingsModel of its own;
// the controls stay insensitive until the settings have loaded. Names
// "appsettings.<row>".
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/switch.h>

#include <array>

#include "ui/app_settings/app_settings_model.h"
#include "ui/navigator.h"

class AppSettingsView : public Gtk::ScrolledWindow {
 public:
  explicit AppSettingsView(AppSettingsPlatform platform = AppSettingsPlatform::desktop());
  ~AppSettingsView() override;

  AppSettingsModel& model() { return model_; }

 private:
  void redraw();
  Gtk::Switch& control(AppSwitch which) { return switches_[static_cast<std::size_t>(which)]; }

  NavigatorContext context_{navigatorKey()};
  AppSettingsModel model_;
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label title_;
  std::array<Gtk::Switch, kAppSwitches.size()> switches_;
  Gtk::ComboBoxText sort_;
  Gtk::Button factoryReset_;
  bool filling_ = false;
  bool stale_ = false;
};
