#pragma once
// The tray icon and its menu (main worker). The icon shows the account's
// state ("default", "online", "offline") in a file that contrasts with the
// panel; the menu is built from scratch from the current state every time
// it can change: the PBX features while the web API is ready, the window's
// items by its visibility, and "Terminate". A click runs
// trayIconMenuExecute. There is no click on the icon itself, so the menu is
// rebuilt on every change of what it shows.
//
// The platform's tray is a TrayFacility (StatusNotifierItem over D-Bus,
// appindicator_tray.h); the features come from a TrayFeatureSource (the
// PBX feature managers; tests give a scripted one).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feature_handling/fwd_type.h"
#include "helper/data_types.h"
#include "runtime/task.h"
#include "ui/app_colors.h"
#include "ui/view_context.h"

namespace desktop {

struct TrayMenuItem {
  enum class Type { normal, checkbox, separator };
  // None for headers and separators.
  std::optional<std::string> key;
  Type type = Type::normal;
  std::string label;
  bool checked = false;
  bool disabled = false;
  // Given by the facility; 0 until then.
  int id = 0;
  bool operator==(const TrayMenuItem&) const = default;
};

// The tray facility does not show tooltips.
class TooltipUnsupported : public std::runtime_error {
 public:
  TooltipUnsupported() : std::runtime_error("tooltips are not supported") {}
};

class TrayFacility {
 public:
  using ClickHandler = std::function<void(const TrayMenuItem&)>;
  virtual ~TrayFacility() = default;
  // Shows the icon file; throws when it cannot.
  virtual void setIcon(const std::string& file) = 0;
  // Replaces the whole menu.
  virtual void setMenu(const std::vector<TrayMenuItem>& items, ClickHandler onClick) = 0;
  // Throws TooltipUnsupported when the tray has no tooltips.
  virtual void setToolTip(const std::string& text) = 0;
};

// The forwarding of one type as the tray shows it.
struct TrayForwarding {
  std::optional<std::string> target;
  FeatureState state = FeatureState::unknown;
};

// What the tray reads and switches of the PBX features.
class TrayFeatureSource {
 public:
  virtual ~TrayFeatureSource() = default;
  virtual bool pbxApiReady() const = 0;
  virtual FeatureState dnd() const = 0;
  virtual FeatureState callWaiting() const = 0;
  virtual TrayForwarding forwarding(feature_handling::FwdType type) const = 0;
  virtual void toggleDnd() = 0;
  virtual void toggleCallWaiting() = 0;
  // Asks for the forwarding of `type` with the target and state given.
  virtual void requestForwarding(feature_handling::FwdType type, TrayForwarding wanted) = 0;
  // `changed` runs whenever something the tray shows changes.
  virtual void watch(std::function<void()> changed) = 0;
};

// The PBX web API and the feature managers of the main worker.
std::shared_ptr<TrayFeatureSource> pbxFeatureSource();

class TrayIcon {
 public:
  // Characters of a menu entry at most ("…" where cut): a forwarding target
  // from the PBX has any length, and the host shows the menu as wide as its
  // widest entry (300 digits made it twice as wide as the screen).
  static constexpr std::size_t kLabelChars = 60;

  static TrayIcon& instance();

  // The platform's tray; none drops what would be shown.
  void setFacility(std::shared_ptr<TrayFacility> facility) { facility_ = std::move(facility); }
  TrayFacility* facility() const { return facility_.get(); }
  // Made on first need from pbxFeatureSource() when none is set.
  void setFeatureSource(std::shared_ptr<TrayFeatureSource> source);
  // The view context for a click in the tray's menu (the main page's,
  // else the root frame's); none shows no exit dialog.
  void setMenuContext(std::function<ViewContext*()> context) { menuContext_ = std::move(context); }

  // Icon "default", the menu, the tooltip (the localized title).
  rt::Task<void> initSystemTray();
  rt::Task<void> updateTrayIcon(std::string icon = "default");
  rt::Task<void> refreshTrayIcon();
  rt::Task<void> updateTrayIconMenu();
  rt::Task<void> trayIconMenuExecute(TrayMenuItem item, ViewContext* context, bool mounted);

  // The menu for the current state.
  std::vector<TrayMenuItem> buildMenu();
  const std::string& iconName() const { return icon_; }
  // "assets/images/tray_icons/tray_" + name + "_light" on a dark theme, else "_dark".
  static std::string iconFile(const std::string& name, Brightness theme);

 private:
  TrayIcon() = default;
  TrayFeatureSource& features();

  std::shared_ptr<TrayFacility> facility_;
  std::shared_ptr<TrayFeatureSource> features_;
  std::function<ViewContext*()> menuContext_;
  std::string icon_ = "default";
};

// The tray over StatusNotifierItem on the session bus; null without a
// session bus or display.
std::shared_ptr<TrayFacility> makeSystemTray();

}  // namespace desktop
