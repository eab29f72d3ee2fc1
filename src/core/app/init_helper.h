#pragma once
// The start-up of each worker and the start of the SIP worker.
//
// initAll runs once per worker (the main worker and the SIP worker each for
// itself): its own log file, the store hook, the error hooks, the legal
// notices; on the main worker also the texts of the platform locale, the
// tray, Settings and the call-log monitor.
//
// The main worker has "callControlPort" registered and then spawns the SIP
// worker; the worker loads its texts, runs initAll, creates its front and
// awaits the front's init. An error that nothing else catches on the SIP
// worker is logged SEVERE "Unexpected crash: " and the worker goes on.
//
// The SIP worker needs no token from the main worker to reach the platform:
// paths come from the XDG variables through GLib and preferences from the
// store, both usable from any thread.
#include <memory>
#include <optional>
#include <string>

#include "helper/data_types.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "runtime/task.h"
#include "runtime/worker.h"

struct PjStartMessage {
  std::optional<std::string> countryCode;
  std::string languageCode;
};

// Initialises the calling worker once; a second call only logs FINE.
// `basePath`: the folder of the box files (the application-support folder
// when none); `storageWait`: how long the main worker's store hook waits for
// the storage worker.
rt::Task<void> initAll(IsolateId id, std::optional<std::string> basePath = std::nullopt,
                       rt::Duration storageWait = std::chrono::seconds(60));
// Whether initAll has completed on the calling worker.
bool initDone();

// Loads the calling worker's texts for the platform locale (LC_MESSAGES,
// LC_ALL or LANG) and answers the locale name.
std::string setupLocale();

// Logs an error that escaped a job or a view handler SEVERE on "InitHelper"
// and hands it to the crash reporter.
void reportUncaught(const char* where, std::exception_ptr error);
// The calling worker's error hooks (part of initAll): its error boundary
// and, on the main worker, exceptions escaping gtkmm signal handlers.
void installErrorHooks(IsolateId id);

// The SIP worker's entry; runs on that worker.
rt::Task<void> pjIsolate(PjStartMessage start, std::optional<std::string> basePath = std::nullopt);

// The start message for the calling worker's locale, in canonical form.
PjStartMessage startMessageForCurrentLocale();

// On the main worker: registers `callControlPort` under "callControlPort"
// (a taken name is freed and registration retried every 200 ms), then
// spawns the SIP worker with the main worker's language and country.
// Completes once the worker is spawned, not when it is ready.
rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(rt::SendPort callControlPort,
                                                   std::optional<std::string> basePath = std::nullopt);
// The same for call control (made by cc() when none exists): its port is
// registered with the tag "init" before the worker starts.
rt::Task<std::shared_ptr<rt::Worker>> initPjIsolate(std::optional<std::string> basePath = std::nullopt);

// Drops the SIP worker's front; run on that worker before it stops.
void stopPjIsolate();

class ViewContext;

// The second start-up phase behind the splash (main worker): the headset
// hook and call control, the USB headset, notifications in the user's
// language, the PBX web API, the crash reporter's switch. A step that fails
// is logged SEVERE, goes to the crash reporter, and the next step runs.
rt::Task<void> lateInit(const ViewContext& context);
// lateInit together with the read of the user-interface section: the
// dial-screen tab used last, none when unknown or without a box.
rt::Task<std::optional<int>> initAndReadLastTab(const ViewContext& context);
