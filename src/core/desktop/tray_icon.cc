/*
 * Builds the tray menu from the PBX features and the window's state, picks the icon file, and
 * carries out clicks. initSystemTray sets the icon, the menu and the tooltip; later, each change a
 * TrayFeatureSource reports runs updateTrayIconMenu, which gives the facility a new list from
 * buildMenu. A click comes back through the handler set there into trayIconMenuExecute, which
 * tells the entries apart by their key, so the key strings in both methods must agree. Facility,
 * feature source, context getter and icon name are shared state of a per-thread instance.
 */
#include "desktop/tray_icon.h"

#include <filesystem>

#include "app/exit_dialog.h"
#include "desktop/window_facility.h"
#include "feature_handling/fwd_manager.h"
#include "feature_handling/pbx_web_api.h"
#include "feature_handling/switch_managers.h"
#include "helper/shown_text.h"
#include "l10n/s.h"
#include "logging/logger.h"

namespace desktop {

namespace {
const logging::Logger kLog("tray_icon");

using feature_handling::FwdType;

// Turning on already counts as on, so the tick appears before the change is complete; other
// states, fixedOn among them, show none.
bool onOrTurningOn(FeatureState state) { return state == FeatureState::on || state == FeatureState::turningOn; }

// A menu is as wide as its widest entry, and a tray host shows it whole:
// every label is shortened as the window's are.
std::string shortened(const std::string& label) { return helper::shortenLabelText(label, TrayIcon::kLabelChars); }

TrayMenuItem header(const std::string& label) {
  return {std::nullopt, TrayMenuItem::Type::normal, shortened(label), false, true};
}
TrayMenuItem separator() { return {std::nullopt, TrayMenuItem::Type::separator, "", false, true}; }
TrayMenuItem action(std::string key, const std::string& label) {
  return {std::move(key), TrayMenuItem::Type::normal, shortened(label), false, false};
}
TrayMenuItem checkbox(std::string key, const std::string& label, bool checked) {
  return {std::move(key), TrayMenuItem::Type::checkbox, shortened(label), checked, false};
}

class PbxFeatureSource : public TrayFeatureSource {
 public:
  ~PbxFeatureSource() override {
    // Nothing was registered before watch(), so there is nothing to take back.
    if (!watching_) return;
    feature_handling::PbxWebApi::instance().deregister({this});
    feature_handling::DndManager::instance().unregisterStatusChangeListener({this});
    feature_handling::CwManager::instance().unregisterStatusChangeListener({this});
    feature_handling::FwdStdManager::instance().unregisterStatusChangeListener({this});
  }
  bool pbxApiReady() const override { return feature_handling::PbxWebApi::instance().isReady(); }
  FeatureState dnd() const override { return feature_handling::DndManager::instance().status(); }
  FeatureState callWaiting() const override { return feature_handling::CwManager::instance().status(); }
  TrayForwarding forwarding(FwdType type) const override {
    const auto& setting = feature_handling::FwdStdManager::instance().get(type);
    return {setting.target, setting.state};
  }
  void toggleDnd() override { feature_handling::DndManager::instance().toggle(); }
  void toggleCallWaiting() override { feature_handling::CwManager::instance().toggle(); }
  void requestForwarding(FwdType type, TrayForwarding wanted) override {
    feature_handling::FwdStdManager::instance().requestChange(type, {wanted.target, wanted.state});
  }
  void watch(std::function<void()> changed) override {
    watching_ = true;
    // The four registrations use this object as their key, and the destructor passes the same key
    // to undo them: one added here needs its counterpart there, or the callback stays registered
    // after the source is gone.
    feature_handling::PbxWebApi::instance().registerVoid({this}, changed);
    feature_handling::DndManager::instance().registerStatusChangeListener({this}, [changed](FeatureState) { changed(); });
    feature_handling::CwManager::instance().registerStatusChangeListener({this}, [changed](FeatureState) { changed(); });
    feature_handling::FwdStdManager::instance().registerStatusChangeListener({this}, changed);
  }

 private:
  bool watching_ = false;
};

// Drops the task's handle: the callers include plain callbacks, which cannot await.
void fireAndForget(rt::Task<void> task) { (void)task; }
}  // namespace

std::shared_ptr<TrayFeatureSource> pbxFeatureSource() { return std::make_shared<PbxFeatureSource>(); }

TrayIcon& TrayIcon::instance() {
  thread_local TrayIcon tray;
  return tray;
}

void TrayIcon::setFeatureSource(std::shared_ptr<TrayFeatureSource> source) {
  // Stored before watch(), so a callback that runs during registration finds this source in
  // features() and does not make another.
  features_ = std::move(source);
  if (features_) features_->watch([this] { fireAndForget(updateTrayIconMenu()); });
}

TrayFeatureSource& TrayIcon::features() {
  // Without a source set earlier, the first buildMenu() lands here and so also starts the
  // watching.
  if (!features_) setFeatureSource(pbxFeatureSource());
  return *features_;
}

std::string TrayIcon::iconFile(const std::string& name, Brightness theme) {
  std::string suffix = theme == Brightness::dark ? "_light" : "_dark";
  return (std::filesystem::path(SOFTPHONE_DEFAULT_ASSETS_DIR) / "images" / "tray_icons" /
          ("tray_" + name + suffix + ".png"))
      .string();
}

rt::Task<void> TrayIcon::initSystemTray() {
  // A facility set beforehand is kept. makeSystemTray() may give null; the two updates below then
  // only store the icon name, and the check after them ends the method.
  if (!facility_) setFacility(makeSystemTray());
  auto icon = updateTrayIcon();
  co_await icon;
  auto menu = updateTrayIconMenu();
  co_await menu;
  if (!facility_) co_return;
  try {
    facility_->setToolTip(S::current().title());
  } catch (const TooltipUnsupported&) {
    kLog.fine("can not show tooltip, it is not supported");
  }
}

rt::Task<void> TrayIcon::updateTrayIcon(std::string icon) {
  // Kept before the facility check and the load, so refreshTrayIcon() has the name even when
  // nothing was shown.
  icon_ = std::move(icon);
  std::string file = iconFile(icon_, Calors::currentMode());
  kLog.finer("Trying to load icon from " + file);
  if (!facility_) co_return;
  try {
    facility_->setIcon(file);
  } catch (...) {
    kLog.info("failed to set tray icon");
  }
}

rt::Task<void> TrayIcon::refreshTrayIcon() {
  // Same name, file chosen anew: after a switch from dark to light, tray_online_light.png gives
  // way to tray_online_dark.png.
  auto updating = updateTrayIcon(icon_);
  co_await updating;
}

std::vector<TrayMenuItem> TrayIcon::buildMenu() {
  const S& s = S::current();
  auto& window = windowFacility();
  const bool visible = window.isVisible();
  const bool minimized = window.isMinimized();
  std::vector<TrayMenuItem> items;
  auto& source = features();
  // With the web API ready this block adds nine items (two headers, two checkboxes, three
  // forwardings, two separators); a visible window that is not minimized then adds four, 13 in
  // all.
  if (source.pbxApiReady()) {
    items.push_back(header(s.telephonySettingsIncomingCalls()));
    items.push_back(checkbox("dnd_toggle", s.doNotDisturb(), onOrTurningOn(source.dnd())));
    items.push_back(checkbox("cw_toggle", s.callWaiting(), onOrTurningOn(source.callWaiting())));
    items.push_back(separator());
    items.push_back(header(s.callForwarding()));
    const std::pair<FwdType, std::pair<const char*, std::string>> forwardings[] = {
        {FwdType::immediate, {"fwd_immediate_toggle", s.callForwardingImmediate()}},
        {FwdType::busy, {"fwd_busy_toggle", s.callForwardingOnBusy()}},
        {FwdType::timeout, {"fwd_timeout_toggle", s.callForwardingOnNoAnswer()}},
    };
    for (const auto& [type, keyAndLabel] : forwardings) {
      TrayForwarding fwd = source.forwarding(type);
      // Without a target there is nothing to switch on, so the entry becomes a keyless, disabled
      // header instead of a checkbox.
      if (fwd.target && !fwd.target->empty()) {
        // Fixed on by the PBX: shown unchecked.
        items.push_back(checkbox(keyAndLabel.first, keyAndLabel.second + ": " + *fwd.target, onOrTurningOn(fwd.state)));
      } else {
        items.push_back(header(keyAndLabel.second));
      }
    }
    items.push_back(separator());
  }
  // Visibility comes first: a hidden window gets "show_window" even if it is also minimized.
  if (!visible) {
    items.push_back(action("show_window", s.showWindow()));
  } else if (minimized) {
    items.push_back(action("restore_window", s.restoreWindow()));
  } else {
    items.push_back(action("hide_window", s.hideWindow()));
    items.push_back(action("minimize_window", s.minimizeWindow()));
  }
  items.push_back(separator());
  items.push_back(action("exit_app", s.closeWindow()));
  return items;
}

rt::Task<void> TrayIcon::updateTrayIconMenu() {
  if (!facility_) co_return;
  std::vector<TrayMenuItem> items = buildMenu();
  facility_->setMenu(items, [this](const TrayMenuItem& item) {
    // The context is fetched at the click, not when the menu is built, since it may have changed
    // in between. The item is passed by value, so the task has its own copy.
    ViewContext* context = menuContext_ ? menuContext_() : nullptr;
    fireAndForget(trayIconMenuExecute(item, context, context && context->mounted()));
  });
}

rt::Task<void> TrayIcon::trayIconMenuExecute(TrayMenuItem item, ViewContext* context, bool mounted) {
  const std::string key = item.key.value_or("");
  kLog.finer("trayIconMenuExecute: " + key);
  const std::pair<const char*, FwdType> forwardKeys[] = {
      {"fwd_immediate_toggle", FwdType::immediate},
      {"fwd_busy_toggle", FwdType::busy},
      {"fwd_timeout_toggle", FwdType::timeout},
  };
  if (key == "dnd_toggle") {
    features().toggleDnd();
  } else if (key == "cw_toggle") {
    features().toggleCallWaiting();
  } else if (key == "show_window" || key == "restore_window") {
    auto front = showAndFocusWindow();
    co_await front;
  } else if (key == "hide_window") {
    windowFacility().hide();
  } else if (key == "minimize_window") {
    windowFacility().minimize();
  } else if (key == "exit_app") {
    // The window is brought to the front before the exit dialog opens.
    auto front = showAndFocusWindow();
    co_await front;
    if (!sipActive()) {
      // Nothing to unregister.
      exitNow();
      co_return;
    }
    // A second click while the dialog is open exits without asking again.
    if (ExitDialog::exitDialogOpen) {
      fireAndForget(performExit());
      co_return;
    }
    ExitDialog::exitDialogOpen = true;
    if (mounted && context) ExitDialog::show(*context);
  } else {
    // An unknown or empty key matches nothing here, so the click has no effect.
    for (const auto& [forwardKey, type] : forwardKeys) {
      if (key != forwardKey) continue;
      TrayForwarding current = features().forwarding(type);
      const bool on = current.state == FeatureState::on || current.state == FeatureState::fixedOn ||
                      current.state == FeatureState::turningOn;
      // Keeps the target and flips the state: target 200 in state off is asked for as 200 on, and
      // in state turningOn as 200 off.
      features().requestForwarding(type, {current.target, on ? FeatureState::off : FeatureState::on});
    }
  }
}

}  // namespace desktop
