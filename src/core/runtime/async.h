#pragma once
// Awaitable building blocks on top of Task: delays and timeouts on the
// process clock, work off the worker thread, an async mutex and a sequential
// queue.
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "runtime/ports.h"
#include "runtime/task.h"
#include "runtime/worker.h"

namespace rt {

class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(const std::string& what = "timeout") : std::runtime_error(what) {}
};

// Completes after `duration` on the process clock.
Task<void> delay(Duration duration);

// Completes on the worker's next turn (at once off a worker): what is
// queued meanwhile runs first.
Task<void> nextTurn();

// The task's result, or a TimeoutError when it takes longer than `limit`.
// The task itself goes on; its late result is dropped.
template <typename T>
Task<T> withTimeout(Task<T> task, Duration limit) {
  Completer<T> completer;
  Timer timer = startTimer(limit, [completer] {
    completer.completeError(std::make_exception_ptr(TimeoutError()));
  });
  task.onDone([completer, task, timer]() mutable {
    timer.cancel();
    if (completer.isCompleted()) {
      task.ignoreError();
      return;
    }
    try {
      if constexpr (std::is_void_v<T>) {
        task.result();
        completer.complete();
      } else {
        completer.complete(task.result());
      }
    } catch (...) {
      completer.completeError(std::current_exception());
    }
  });
  return completer.task();
}

// Runs `fn` on a thread of its own (blocking I/O, libraries without an
// asynchronous interface) and completes on the calling worker.
template <typename F>
auto runBlocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto worker = Worker::currentShared();
  if (!worker) throw std::logic_error("runBlocking outside a worker");
  Completer<R> completer;
  std::thread([worker, completer, fn = std::move(fn)]() mutable {
    std::function<void()> deliver;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        deliver = [completer] { completer.complete(); };
      } else {
        deliver = [completer, value = fn()]() mutable { completer.complete(std::move(value)); };
      }
    } catch (...) {
      deliver = [completer, error = std::current_exception()] { completer.completeError(error); };
    }
    worker->post(std::move(deliver));
  }).detach();
  return completer.task();
}

// Frees `value` on a thread of its own when called on a worker (at once
// elsewhere): a container of many small objects takes long to free, and a
// worker's loop may be the GTK thread's.
template <typename T>
void releaseOffWorker(T value) {
  if (!Worker::current()) return;
  auto releasing = runBlocking([value = std::move(value)]() mutable { T gone = std::move(value); });
  releasing.ignoreError();
}

// One holder at a time, granted in request order. Use on one worker.
class AsyncMutex {
 public:
  Task<void> lock();
  void unlock();
  bool isLocked() const { return locked_; }

  // Runs `fn` (returning Task<R>) under the lock; the lock is released also
  // when it fails.
  template <typename F>
  auto synchronized(F fn) -> std::invoke_result_t<F> {
    co_await lock();
    struct Release {
      AsyncMutex* m;
      ~Release() { m->unlock(); }
    } release{this};
    co_return co_await fn();
  }

 private:
  bool locked_ = false;
  std::deque<Completer<void>> waiters_;
};

// Runs added operations one after the other, each after the previous one
// has completed, whatever its outcome.
class SequentialTaskQueue {
 public:
  template <typename F>
  auto add(F fn) -> std::invoke_result_t<F> {
    return mutex_.synchronized(std::move(fn));
  }

 private:
  AsyncMutex mutex_;
};

// Registers `port` under `name`. When the name is taken, the old mapping is
// removed and registration is tried again after 200 ms. False when it is
// still taken then.
Task<bool> registerPortNameReplacing(SendPort port, std::string name);

}  // namespace rt
