/*
 * Runs the factory reset as a sequence of awaited steps and keeps a process-wide record of the one
 * in progress. app() binds the steps to the live services, and performFactoryReset() calls them in
 * a fixed order, with file removal moved off the caller through runBlocking.
 * RunningFactoryReset::start() wraps that in recordedReset(), which clears the record after the
 * last step.
 */
#include "ui/factory_reset/factory_reset.h"

#include <filesystem>
#include <system_error>

#include "call_control/call_control.h"
#include "config/live_config.h"
#include "contacts/contacts_manager.h"
#include "desktop/desktop_autostart.h"
#include "desktop/tray_icon.h"
#include "helper/path_helper.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "provisioning/contact_image_sweep.h"
#include "runtime/async.h"

namespace {

const logging::Logger kLog("factory_reset");

// Empty while no reset is recorded. The static inside the function is created on first use and
// shared by start(), current() and recordedReset().
std::optional<rt::Task<void>>& running() {
  static std::optional<rt::Task<void>> task;
  return task;
}

// Removes the folder itself (a link in its place is removed, never
// followed); links inside are removed, not followed either.
std::optional<std::string> removeFolder(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  // Examines the entry itself, so a link whose target is gone still counts as existing and is
  // removed. A missing folder is no failure.
  const auto status = fs::symlink_status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  fs::remove_all(path, error);
  if (error) return error.message();
  return std::nullopt;
}

}  // namespace

FactoryResetSteps FactoryResetSteps::app() {
  FactoryResetSteps steps;
  steps.accountRegistered = [] {
    auto& control = cc();
    return control.bootCompleted() && control.mode() == pj::Mode::registered;
  };
  steps.shutDownAccount = [] { return cc().exitRequested(false); };
  steps.configureAutoStart = [](bool on) { return desktop::configureAutoStart(on); };
  steps.clearBox = [](ZelvatBoxes box) { return ZelvatHelper::instance().clearZelvatBox(box); };
  steps.contactImageFolder = [] { return getBasePath(PathType::cachedFiles, provisioning::kContactImageFolder); };
  steps.clearLogs = [] { return LogCentral::instance().clearAll(); };
  steps.logFiles = [] {
    std::vector<std::string> files;
    for (IsolateId id : {IsolateId::main, IsolateId::callkeep, IsolateId::pj}) {
      std::string path = LogCentral::pathOf(id);
      // A bare name means the cache folder was not found: nothing of ours.
      if (std::filesystem::path(path).is_absolute()) files.push_back(std::move(path));
    }
    return files;
  };
  steps.resetTrayIcon = [] { return desktop::TrayIcon::instance().updateTrayIcon(); };
  steps.resetContacts = [] {
    if (contacts::ContactsManager* manager = contacts::ContactsManager::instance()) manager->reset();
  };
  steps.enableIdentity = [] { LiveConfig::instance().setEnableIdentity(true); };
  return steps;
}

rt::Task<void> performFactoryReset(FactoryResetSteps steps) {
  kLog.finer("factory reset started");
  // Without a registered account there is nothing to take down, and the reset goes straight on to
  // the stored data.
  if (steps.accountRegistered()) {
    auto shuttingDown = steps.shutDownAccount();
    co_await shuttingDown;
  }
  // Not awaited: the entry goes while the boxes are cleared.
  (void)steps.configureAutoStart(false);
  // Cleared one after another: each box is finished before the next one starts.
  for (ZelvatBoxes box : {ZelvatBoxes::calllog, ZelvatBoxes::config, ZelvatBoxes::messages,
                          ZelvatBoxes::pendingMessage}) {
    auto clearing = steps.clearBox(box);
    co_await clearing;
  }
  const std::string folder = steps.contactImageFolder();
  auto removing = rt::runBlocking([folder] { return removeFolder(folder); });
  std::optional<std::string> failure = co_await removing;
  // A folder that could not be removed is logged and does not stop the reset.
  if (failure) kLog.finer("Deleting " + folder + " caused exception: " + *failure);
  auto clearingLogs = steps.clearLogs();
  co_await clearingLogs;
  // Only this step may be left unset and then means no files; the other functions are called
  // unchecked, and an empty std::function throws when called.
  const std::vector<std::string> logFiles = steps.logFiles ? steps.logFiles() : std::vector<std::string>{};
  // The removals collect their errors as texts, which are logged after the wait. One file's
  // failure does not keep the next from being tried.
  auto deletingLogs = rt::runBlocking([logFiles] {
    std::vector<std::string> failures;
    for (const std::string& file : logFiles) {
      std::error_code error;
      // remove() takes a link itself, never what it points to.
      std::filesystem::remove(file, error);
      // A file that does not exist sets no error here, so it is not reported.
      if (error) failures.push_back("Deleting " + file + " caused exception: " + error.message());
    }
    return failures;
  });
  const std::vector<std::string> failures = co_await deletingLogs;
  for (const std::string& failure : failures) kLog.finer(failure);
  auto tray = steps.resetTrayIcon();
  co_await tray;
  steps.resetContacts();
  steps.enableIdentity();
  kLog.finer("factory reset done");
}

namespace {

// Starts running at once. If nothing in it has to wait, the clearing below happens before start()
// could store the task, which is why start() stores unfinished tasks only.
rt::Task<void> recordedReset(FactoryResetSteps steps) {
  auto resetting = performFactoryReset(std::move(steps));
  co_await resetting;
  running().reset();
}

}  // namespace

rt::Task<void> RunningFactoryReset::start(FactoryResetSteps steps) {
  // A second caller gets the task already under way, and the steps it passed are dropped.
  if (running()) return *running();
  rt::Task<void> task = recordedReset(std::move(steps));
  // A reset without waits has completed already: nothing runs.
  if (!task.isDone()) running() = task;
  return task;
}

std::optional<rt::Task<void>> RunningFactoryReset::current() { return running(); }
