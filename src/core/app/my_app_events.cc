#include "app/my_app_events.h"

#include <algorithm>

#include "app/exit_dialog.h"
#include "config/general_settings.h"
#include "config/live_config.h"
#include "desktop/desktop_autostart.h"
#include "desktop/tray_icon.h"
#include "helper/app_state.h"
#include "helper/preferences.h"
#include "logging/logger.h"

namespace {
const logging::Logger kLog("main");
constexpr const char* kWidthKey = "windowWidth";
constexpr const char* kHeightKey = "windowHeight";

desktop::WindowSize storedSize() {
  return {Preferences::getDouble(kWidthKey).value_or(MyAppEvents::kDefaultSize.width),
          Preferences::getDouble(kHeightKey).value_or(MyAppEvents::kDefaultSize.height)};
}

// The tray shows the window's items: rebuild it, without waiting.
void rebuildTrayMenu() {
  auto rebuilding = desktop::TrayIcon::instance().updateTrayIconMenu();
  (void)rebuilding;
}
}  // namespace

std::optional<desktop::WindowSize> windowRoom() {
  auto& window = desktop::windowFacility();
  auto area = window.workArea();
  if (!area) return std::nullopt;
  const desktop::WindowSize frame = window.frameSize();
  return desktop::WindowSize{std::max(0.0, area->width - frame.width), std::max(0.0, area->height - frame.height)};
}

desktop::WindowSize minimumWindowSize() {
  desktop::WindowSize minimum = MyAppEvents::kMinimumSize;
  // A window whose frame leaves the work area cannot be reached at the bottom.
  if (auto room = windowRoom()) {
    minimum.width = std::min(minimum.width, room->width);
    minimum.height = std::min(minimum.height, room->height);
  }
  return minimum;
}

desktop::WindowSize restoredWindowSize() {
  desktop::WindowSize size = storedSize();
  if (auto room = windowRoom()) {
    size.width = std::min(size.width, room->width);
    size.height = std::min(size.height, room->height);
  }
  // What the window manager makes of a smaller one.
  desktop::WindowSize minimum = minimumWindowSize();
  size.width = std::max(size.width, minimum.width);
  size.height = std::max(size.height, minimum.height);
  return size;
}

rt::Task<void> restoreWindowSize(bool hidden, desktop::WindowSize size) {
  auto& window = desktop::windowFacility();
  kLog.finer("restoreWindowSize(): " + desktop::describe(size));
  window.setMinimumSize(minimumWindowSize());
  window.setSize(size);
  if (hidden) {
    window.hide();
  } else {
    window.show();
    window.focus();
  }
  co_return;
}

rt::Task<void> saveWindowSize() {
  auto& window = desktop::windowFacility();
  desktop::WindowSize current = window.size();
  if (storedSize() != current) {
    kLog.finer("saveWindowSize(): " + desktop::describe(current));
    if (!Preferences::setDouble(kWidthKey, current.width) || !Preferences::setDouble(kHeightKey, current.height)) {
      throw std::runtime_error("cannot write " + Preferences::path());
    }
  }
  window.setMinimumSize(minimumWindowSize());
  co_return;
}

MyAppEvents::MyAppEvents(ViewContext& context) : context_(context) {
  auto& window = desktop::windowFacility();
  AppState::instance().setWindowSeen(window.isSeen());
  window.setPreventClose(true);
  window.addListener(this, {[this](const std::string& name) { onWindowEvent(name); }, [this] { onWindowResize(); },
                            [this] { onWindowClose(); }});
  auto listening = startCfgListening({CfgCat::generalSettings});
  ready_ = [](MyAppEvents* self, rt::Task<void> listening) -> rt::Task<void> {
    co_await listening;
    self->onNewConfig(CfgCat::generalSettings, ConfigValue(self->getGeneralSettings()));
  }(this, listening);
}

MyAppEvents::~MyAppEvents() {
  auto stopping = stopCfgListening();
  (void)stopping;
  desktop::windowFacility().removeListener(this);
}

void MyAppEvents::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::generalSettings || !context_.mounted()) return;
  const auto* general = std::any_cast<GeneralSettings>(&section);
  if (!general) return;
  startHidden_ = general->startHidden;
  exitToTray_ = general->exitToTray;
  desktop::windowFacility().setAlwaysOnTop(general->appAlwaysOnTop.value_or(false));
  // The entry follows the stored value, also one that an import or a
  // provisioning brought; a failure is logged there.
  auto configuring = desktop::configureAutoStart(general->autoStart);
  (void)configuring;
  if (!windowSizeRestored_) {
    windowSizeRestored_ = true;
    desktop::WindowSize wanted = restoredWindowSize();
    if (desktop::windowFacility().size() != wanted) restoringTo_ = wanted;
    auto restoring = restoreWindowSize(startHidden_, wanted);
    (void)restoring;
  }
}

void MyAppEvents::onWindowEvent(const std::string& name) {
  const std::string line = "[NotifDiag] onWindowEvent: " + name;
  if (name == "hide" || name == "restore" || name == "show" || name == "minimize") {
    kLog.info(line);
    LiveConfig::instance().setAppIsVisible(name == "restore" || name == "show");
    rebuildTrayMenu();
  } else if (name == "focus" || name == "blur") {
    kLog.info(line);
    AppState::instance().setHasFocus(name == "focus");
  } else if (name == "seen" || name == "unseen") {
    kLog.info(line);
    AppState::instance().setWindowSeen(name == "seen");
  } else if (name == "frame") {
    kLog.finer(line);
    if (windowSizeRestored_) fitWindowIntoRoom();
  } else if (name != "resize" && name != "move") {
    kLog.finer(line);
  }
}

void MyAppEvents::fitWindowIntoRoom() {
  auto& window = desktop::windowFacility();
  window.setMinimumSize(minimumWindowSize());
  auto room = windowRoom();
  if (!room) return;
  // A restore under way fits too: its size is the one the window gets next.
  const desktop::WindowSize current = restoringTo_.value_or(window.size());
  const desktop::WindowSize fitting{std::min(current.width, room->width), std::min(current.height, room->height)};
  if (fitting == current) return;
  kLog.finer("fitWindowIntoRoom(): " + desktop::describe(fitting));
  if (restoringTo_) restoringTo_ = fitting;
  window.setSize(fitting);
}

void MyAppEvents::onWindowResize() {
  // Sizes the window has before the stored one is applied would overwrite it.
  if (!windowSizeRestored_) return;
  // Until the window has the restored size, the sizes it reports are the
  // window manager's late answers to the first map and to the new minimum:
  // saving them would lose the stored size. A window manager that never
  // gives that size (a tiling one) leaves the stored size as it was.
  if (restoringTo_) {
    if (desktop::windowFacility().size() != *restoringTo_) return;
    restoringTo_.reset();
  }
  auto saving = saveWindowSize();
  saving.onDone([saving] {
    try {
      saving.result();
    } catch (const std::exception& e) {
      kLog.warning(std::string("saveWindowSize failed: ") + e.what());
    }
  });
}

void MyAppEvents::onWindowClose() {
  auto& window = desktop::windowFacility();
  if (exitToTray_) {
    window.hide();
    return;
  }
  if (ExitDialog::exitDialogOpen) {
    // A second close while the exit runs: end now, without waiting for it.
    auto exiting = performExit();
    (void)exiting;
    window.destroy();
    return;
  }
  ExitDialog::exitDialogOpen = true;
  ExitDialog::show(context_);
}
