#pragma once
// The exit road's end: the exit procedure, the dialog that asks first and
// then shows that the exit runs, and the end of the process.
//
// The exit-pending flag (ExitDialog::exitDialogOpen) is shared by the
// window's close handling and the tray's exit item, which set it before
// they show the dialog, and the dialog's "No", which clears it. The first
// shutdown handed to setExitPending is kept; the process ends when it
// completes, however often the exit is asked for again.
#include <functional>
#include <optional>

#include "runtime/task.h"
#include "ui/view_context.h"

class ExitDialog {
 public:
  // Main worker only.
  static bool exitDialogOpen;
  // The first shutdown under way, none before.
  static std::optional<rt::Task<void>>& pendingExit();
  static void setExitPending(rt::Task<void> shutdown);

  // Shows the dialog in `context`; a click beside it does not close it.
  // Without SIP active it runs performExit(false) at once and shows only
  // its second stage. Closes an open drop-down overlay.
  static void show(ViewContext& context);

  // An incoming call rings: an open question closes as if answered "No"
  // (the app stays) so the ringing screen is in front and usable. An exit
  // already under way is left alone.
  static void giveWayToCall();
};

// Booting has completed and the account is registered.
bool sipActive();

// Logs INFO "performExit() called." on "exit_dialog", withdraws all
// notifications and removes the downloaded voicemails; without SIP ends the
// process at once, else starts call control's shutdown and hands it to
// ExitDialog::setExitPending.
rt::Task<void> performExit(bool sipActive = true);

// Ends the process with status 0 once the storage worker has written what
// was queued to it. Static destructors do not run (other threads may still
// be running). Returns only when a test has set exitProcessHook.
void exitNow();

// Set by tests: exitNow calls it instead of ending the process; the other
// two stand for the account's state and call control's shutdown.
std::function<void()>& exitProcessHook();
std::function<bool()>& exitSipActiveHook();
std::function<rt::Task<void>()>& exitShutdownHook();
