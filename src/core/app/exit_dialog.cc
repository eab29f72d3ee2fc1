/*
 * Runs the end of the application: it asks the user where needed, withdraws notifications and
 * voicemail downloads, waits for call control to shut down and then ends the process. A request
 * enters through the dialog, which goes straight to the progress stage when SIP is inactive or a
 * shutdown is already stored. The stored shutdown task and the open question's closer are
 * function-local statics shared by the steps. The paths meet in exitNow, which lets the storage
 * worker catch up before the process ends.
 */
#include "app/exit_dialog.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

#include "call_control/call_control.h"
#include "feature_handling/voicemail_download.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "notifications/notification.h"
#include "ui/overlay_helper.h"
#include "zelvat_ce/isolate/storage_worker_start.h"

namespace {
const logging::Logger kLog("exit_dialog");
constexpr auto kStorageDrainLimit = std::chrono::seconds(2);

void showSecondStage(ViewContext& context) {
  const S& s = context.texts();
  DialogRequest request{s.exitDialogTitleSecondStage(), s.performingExit(), {}, {}};
  request.dismissible = false;
  request.busy = true;
  context.showDialog(std::move(request));
}

// Port messages are jobs of the storage worker's queue: a job posted now
// runs after every write queued before it.
void drainStorageWorker() {
  auto worker = zelvat::runningStorageWorker();
  if (!worker) return;
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership matters here: after a timeout this function returns while the job may still
  // be queued, and the job then needs a live mutex and flag.
  auto done = std::make_shared<Done>();
  bool posted = worker->post([done] {
    std::lock_guard lock(done->mutex);
    done->done = true;
    done->cv.notify_all();
  });
  if (!posted) return;
  std::unique_lock lock(done->mutex);
  // The predicate covers a job that finished before the wait began, as well as spurious wakeups. A
  // job done after 0.1 s ends the wait then; one still stuck after 2 s no longer holds up the
  // exit.
  done->cv.wait_for(lock, kStorageDrainLimit, [&] { return done->done; });
}

// Closes the open question, if any; set while it is shown.
std::shared_ptr<std::function<void()>>& questionCloser() {
  static std::shared_ptr<std::function<void()>> closer;
  return closer;
}
}  // namespace

bool ExitDialog::exitDialogOpen = false;

std::optional<rt::Task<void>>& ExitDialog::pendingExit() {
  static std::optional<rt::Task<void>> pending;
  return pending;
}

void ExitDialog::setExitPending(rt::Task<void> shutdown) {
  auto& pending = pendingExit();
  // With a second request the first task stays stored and the new one is not kept; the callback
  // below attaches to the first.
  if (!pending) pending = std::move(shutdown);
  // Every request waits for the first shutdown.
  pending->onDone([] { exitNow(); });
}

void ExitDialog::show(ViewContext& context) {
  OverlayHelper::instance().removeOverlay();
  if (pendingExit()) {
    showSecondStage(context);
    return;
  }
  if (!sipActive()) {
    showSecondStage(context);
    auto exiting = performExit(false);
    (void)exiting;
    return;
  }
  const S& s = context.texts();
  // The answer callback keeps this pointer, so the context must outlive the dialog.
  ViewContext* where = &context;
  auto closer = std::make_shared<std::function<void()>>();
  questionCloser() = closer;
  DialogRequest request{s.exitDialogTitle(), s.exitDialogMessage(), {s.yes(), s.no()},
                        [where, closer](std::optional<int> answer) {
                          // Clears the slot only if it still holds this question's closer, so a
                          // late answer cannot drop that of a newer question.
                          if (questionCloser() == closer) questionCloser().reset();
                          if (answer == 0) {
                            auto exiting = performExit();
                            (void)exiting;
                            showSecondStage(*where);
                          } else if (answer == 1) {
                            exitDialogOpen = false;
                          }
                        }};
  request.dismissible = false;
  // Escape answers "No": the window stays.
  request.escapeButton = 1;
  // The function is still empty here, which is why giveWayToCall tests it before calling.
  request.closer = closer;
  context.showDialog(std::move(request));
}

void ExitDialog::giveWayToCall() {
  if (pendingExit()) return;
  // Emptying the slot before the call means an answer callback triggered by closing finds no match
  // there.
  auto closing = std::move(questionCloser());
  questionCloser().reset();
  if (!exitDialogOpen && !closing) return;
  kLog.info("incoming call: the exit question gives way");
  exitDialogOpen = false;
  if (closing && *closing) (*closing)();
}

bool sipActive() {
  if (auto& hook = exitSipActiveHook()) return hook();
  auto* control = call_control::CallControl::existing();
  return control && control->bootCompleted() && control->mode() == pj::Mode::registered;
}

rt::Task<void> performExit(bool sipActive) {
  kLog.info("performExit() called.");
  notifications::NotificationManager::instance().dismissAll();
  auto voicemails = feature_handling::VoicemailDownloadManager::instance().onExit();
  co_await voicemails;
  auto* control = call_control::CallControl::existing();
  auto& shutdownHook = exitShutdownHook();
  // Without SIP, or with neither call control nor a hook to supply a shutdown, there is nothing to
  // wait for.
  if (!sipActive || (!control && !shutdownHook)) {
    exitNow();
    co_return;
  }
  ExitDialog::setExitPending(shutdownHook ? shutdownHook() : control->exitRequested());
}

std::function<void()>& exitProcessHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<bool()>& exitSipActiveHook() {
  static std::function<bool()> hook;
  return hook;
}

std::function<rt::Task<void>()>& exitShutdownHook() {
  static std::function<rt::Task<void>()> hook;
  return hook;
}

void exitNow() {
  drainStorageWorker();
  // _exit does not flush stdio buffers, so buffered output would be lost without this.
  std::fflush(nullptr);
  if (auto& hook = exitProcessHook()) {
    hook();
    return;
  }
  // Threads of the SIP engine and the store may still run: no static
  // destructors, no atexit handlers.
  ::_exit(0);
}
