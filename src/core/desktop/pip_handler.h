#pragma once
// The application's side of picture-in-picture. The desktop has none: it
// is never active, and the runner answers "closePip" as not implemented,
// which is ignored.
#include "helper/value_notifier.h"
#include "runtime/task.h"

namespace desktop {

class PipHandler {
 public:
  // The main worker's flag, false until the runner reports a mode change.
  static ValueNotifier<bool>& pipActiveNotifier();
  static rt::Task<bool> isPipActive();
  // Asks the runner to close picture-in-picture. Errors of the runner are
  // logged FINE "failure close PiP: ..."; "not implemented" is ignored.
  static rt::Task<void> closePip();
  static void handlePipModeChanged(bool active);
};

}  // namespace desktop
