#include "app/init_helper.h"

#include <glib.h>
#include <glibmm/exceptionhandler.h>

#include "app/license_registry.h"
#include "app/localized_messages.h"
#include "app/start_hooks.h"
#include "app/stored_data_notices.h"
#include "call_control/call_control.h"
#include "calllog/calllog_monitor.h"
#include "notifications/call_notices.h"
#include "config/config.h"
#include "config/pui_settings.h"
#include "desktop/headset_hook.h"
#include "desktop/tray_icon.h"
#include "feature_handling/pbx_web_api.h"
#include "helper/boot_timing.h"
#include "ui/view_context.h"
#include "helper/worker_config_init.h"
#include "l10n/s.h"
#include "logging/log_central.h"
#include "logging/logger.h"
#include "pj/isolated/isolate_interface_impl.h"
#include "runtime/async.h"

namespace {
const logging::Logger kRoot("");
const logging::Logger kLog("InitHelper");

thread_local bool tInitDone = false;
// The worker's one front, alive as long as the worker.
thread_local std::unique_ptr<pj::IsolateInterfaceImpl> tFront;

// The SIP worker's guard: everything its start-up does not catch.
void logCrash(std::exception_ptr error) {
  std::string text = rt::describeError(error);
  kRoot.severe("Unexpected crash: " + text, text);
  reportCrash(text, "");
}

}  // namespace

void reportUncaught(const char* where, std::exception_ptr error) {
  std::string text = rt::describeError(error);
  kLog.severe(std::string(where) + ": " + text, text);
  reportCrash(text, "");
}

void installErrorHooks(IsolateId id) {
  rt::Worker::current()->setUncaughtErrorHandler(
      [](std::exception_ptr error) { reportUncaught("Uncaught error in a worker job", error); });
  if (id == IsolateId::main) {
    // Exceptions that escape a gtkmm signal handler land here instead of
    // ending the process.
    Glib::add_exception_handler([] { reportUncaught("Uncaught error in a view handler", std::current_exception()); });
  }
}

bool initDone() { return tInitDone; }

std::string setupLocale() {
  const char* const* names = g_get_language_names();
  std::string name = names && names[0] ? names[0] : "C";
  // "de_DE.UTF-8" and "de_DE@euro" name the same language.
  name = name.substr(0, name.find_first_of(".@"));
  S::load(name);
  return S::currentLocaleName();
}

rt::Task<void> initAll(IsolateId id, std::optional<std::string> basePath, rt::Duration storageWait) {
  if (tInitDone) {
    kLog.fine("initAll quit, initDone was true");
    co_return;
  }
  const bool main = id == IsolateId::main;
  auto logStart = LogCentral::instance().init(id);
  co_await logStart;
  // The store hook runs before the worker's first box access; the SIP
  // worker's starts the storage worker, every other worker's waits for it.
  // The main worker tells the user of damaged stored data it hears of.
  if (main) installStoredDataNotices();
  initWorkerConfig(id, basePath, storageWait);
  installErrorHooks(id);
  kLog.finer("initAll was called!");
  addLicenses();
  if (main) {
    // The maker's root is trusted by the HTTPS client itself (net/tls_trust).
    setupLocale();
    if (appHooks().initSystemTray) {
      auto tray = appHooks().initSystemTray();
      co_await tray;
    } else {
      auto tray = desktop::TrayIcon::instance().initSystemTray();
      co_await tray;
    }
    (void)CalllogMonitor::instance().start();  // follows the user-interface section from now on
  }
  tInitDone = true;
}

rt::Task<void> pjIsolate(PjStartMessage start, std::optional<std::string> basePath) {
  rt::Worker::current()->setUncaughtErrorHandler(logCrash);
  try {
    S::load(start.languageCode, std::nullopt, start.countryCode);
    auto initializing = initAll(IsolateId::pj, basePath);
    co_await initializing;
    // The guard covers the whole worker, also after initAll's hooks.
    rt::Worker::current()->setUncaughtErrorHandler(logCrash);
    tFront = std::make_unique<pj::IsolateInterfaceImpl>();
    auto starting = tFront->init(S::current());
    co_await starting;
  } catch (...) {
    logCrash(std::current_exception());
  }
}

void stopPjIsolate() { tFront.reset(); }

PjStartMessage startMessageForCurrentLocale() {
  PjStartMessage start;
  std::string locale = S::currentLocaleName();
  auto underscore = locale.find('_');
  start.languageCode = locale.empty() ? "en" : locale.substr(0, underscore);
  if (underscore != std::string::npos) start.countryCode = locale.substr(underscore + 1);
  return start;
}

namespace {
// Spawns the SIP worker with the main worker's language and country.
std::shared_ptr<rt::Worker> spawnPjWorker(std::optional<std::string> basePath) {
  PjStartMessage start = startMessageForCurrentLocale();
  return rt::Worker::spawn("pj", [start, basePath] {
    // The task runs on: its steps resume on this worker.
    (void)pjIsolate(start, basePath);
  });
}
}  // namespace

rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(std::optional<std::string> basePath) {
  auto& control = cc();
  auto registering = control.registerPortName(control.port().sendPort(), "init");
  co_await registering;
  co_return spawnPjWorker(std::move(basePath));
}

rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(rt::SendPort callControlPort, std::optional<std::string> basePath) {
  while (true) {
    auto registering = rt::registerPortNameReplacing(callControlPort, "callControlPort");
    bool registered = co_await registering;
    kLog.fine(std::string("init: registered port name callControlPort ") + (registered ? "true" : "false"));
    if (registered) break;
  }
  co_return spawnPjWorker(std::move(basePath));
}

namespace {
void lateStep(const char* name, const std::function<void()>& step) {
  try {
    step();
  } catch (...) {
    reportUncaught(name, std::current_exception());
  }
}
}  // namespace

rt::Task<void> lateInit(const ViewContext& context) {
  BootTiming::instance().setStep("lateInit start");
  const S& texts = context.texts();
  BootTiming::instance().setStep("created locale");
  lateStep("lateInit: headset hook", [] {
    if (appHooks().createHeadsetHook) {
      appHooks().createHeadsetHook();
    } else {
      desktop::HeadsetHook::instance();
    }
  });
  lateStep("lateInit: USB headset", [] { callHook(appHooks().createHidHeadsetController, "USB headset"); });
  try {
    if (appHooks().initNotifications) {
      auto notifications = appHooks().initNotifications(getWithLocale(texts));
      co_await notifications;
    } else {
      auto notifications = notifications::initNotifications(texts);
      co_await notifications;
    }
  } catch (...) {
    reportUncaught("lateInit: notifications", std::current_exception());
  }
  lateStep("lateInit: PBX web API", [] { feature_handling::PbxWebApi::instance(); });
  lateStep("lateInit: crash reporter", [] { callHook(appHooks().createCrashReporterSwitch, "crash reporter"); });
}

rt::Task<std::optional<int>> initAndReadLastTab(const ViewContext& context) {
  auto section = Config::getSectionOrDefault(CfgCat::userInterface);
  auto late = lateInit(context);
  co_await late;
  std::optional<ConfigValue> value = co_await section;
  if (value) {
    if (const auto* pui = std::any_cast<PuiSettings>(&*value)) co_return pui->lastDialscreenTab;
  }
  co_return std::nullopt;
}
