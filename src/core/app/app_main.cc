#include "app/app_main.h"

#include <gtkmm/container.h>
#include <gtkmm/main.h>

#include "app/init_helper.h"
#include "app/my_app.h"
#include "call_control/desktop_shell.h"
#include "channel/app_channel.h"
#include "connectivity/connectivity_manager.h"
#include "desktop/desktop_window.h"
#include "desktop/shell_window.h"
#include "helper/boot_timing.h"
#include "helper/hid_headset_controller.h"
#include "runtime/worker.h"
#include "sentry/sentry_manager.h"
#include "views/elements/defunct_accessibles.h"

rt::Task<void> mainStart(Gtk::Container& root) {
  BootTiming::instance().setStep("created");
  auto initializing = initAll(IsolateId::main);
  co_await initializing;
  BootTiming::instance().setStep("initAll");
  auto network = ConnectivityManager::waitForNetworkReady();
  co_await network;
  auto starting = initPjIsolate();
  auto worker = co_await starting;
  // The SIP worker lives until the process ends; it is never joined.
  static auto* sipWorker = new std::shared_ptr<rt::Worker>();
  *sipWorker = std::move(worker);
  BootTiming::instance().setStep("isolate");
  BootTiming::instance().setStep("mainReady");
  createMyApp(root);
}

void appMain(const CoreHost& host) {
  // The GTK main thread is the main worker; its loop is GTK's.
  rt::Worker::adoptCurrentThread("main");
  // The C++ bindings over the runner's GTK objects.
  Gtk::Main::init_gtkmm_internals();
  // Widgets gone while a screen reader still holds their objects answer it.
  elements::answerDefunctAccessibles();
  // Main-worker code reaches the runner (locale formats, click-to-dial key) through it.
  setAppChannel(host.channel);
  // The window is ours from here on: size, close requests, front.
  if (host.window) desktop::attachMainWindow(*Glib::wrap(host.window));
  desktop::installShellWindow();
  // The entry takes no arguments of its own; the runner's are accepted and unused.
  (void)host.arguments;
  // The services of other areas that the start-up and call control reach.
  sentry::SentryManager::installHooks();
  headset::HidHeadsetController::installHooks();
  call_control::DesktopShell::instance().ringtone = std::make_shared<call_control::ManagedRingtone>();
  static auto* start = new rt::Task<void>(mainStart(*Glib::wrap(host.root)));
  start->onDone([] {
    if (start->hasError()) {
      try {
        start->result();
      } catch (...) {
        reportUncaught("Start-up failed", std::current_exception());
      }
    }
  });
}
