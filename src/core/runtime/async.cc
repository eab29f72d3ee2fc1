#include "runtime/async.h"

namespace rt {

void reportUncaughtOnCurrentWorker(std::exception_ptr error) {
  if (Worker* worker = Worker::current()) {
    worker->reportUncaught(error);
  }
}

Task<void> delay(Duration duration) {
  Completer<void> completer;
  startTimer(duration, [completer] { completer.complete(); });
  return completer.task();
}

Task<void> nextTurn() {
  Completer<void> turn;
  Worker* worker = Worker::current();
  if (!worker || !worker->post([turn] { turn.complete(); })) turn.complete();
  return turn.task();
}

Task<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    return Task<void>::done();
  }
  Completer<void> waiter;
  waiters_.push_back(waiter);
  return waiter.task();
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter. Wake it as a microtask so a
  // long line of waiters does not nest on the stack.
  Completer<void> next = waiters_.front();
  waiters_.pop_front();
  if (Worker* worker = Worker::current()) {
    worker->queueMicrotask([next] { next.complete(); });
  } else {
    next.complete();
  }
}

Task<bool> registerPortNameReplacing(SendPort port, std::string name) {
  if (registerPortWithName(port, name)) co_return true;
  removePortNameMapping(name);
  co_await delay(Duration(200));
  co_return registerPortWithName(port, name);
}

}  // namespace rt
