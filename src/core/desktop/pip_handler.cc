/*
 * Keeps a picture-in-picture flag per thread, which handlePipModeChanged sets, and forwards the
 * close request to the runner.
 */
#include "desktop/pip_handler.h"

#include "channel/app_channel.h"
#include "logging/logger.h"

namespace desktop {

namespace {
const logging::Logger kLog("PiPHandler: ");
}

ValueNotifier<bool>& PipHandler::pipActiveNotifier() {
  thread_local ValueNotifier<bool> active(false);
  return active;
}

// Constant, whatever pipActiveNotifier() holds: a mode change does not reach this answer.
rt::Task<bool> PipHandler::isPipActive() { co_return false; }

rt::Task<void> PipHandler::closePip() {
  auto call = invokeRunnerMethod("closePip");
  MethodReply reply = co_await call;
  if (reply.kind == MethodReply::Kind::error) kLog.fine("failure close PiP: " + reply.errorMessage);
}

void PipHandler::handlePipModeChanged(bool active) { pipActiveNotifier().set(active); }

}  // namespace desktop
