#pragma once
// Helpers for tests that run code on workers and wait for it with a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>

#include "runtime/task.h"
#include "runtime/worker.h"

constexpr std::chrono::seconds kTestWait{10};
// After kTestWait has failed the test, how long a slow job is still waited
// for: the job may use what its caller captured by reference, so the caller's
// frame must not go away while it runs.
constexpr std::chrono::minutes kTestGrace{5};

// Fails the test when `future` is not ready within `limit`; waits on
// through kTestGrace for the job to end, and ends the program if it never
// does (rather than let it run on over a frame that is gone).
template <typename Future>
void awaitBounded(Future& future, const char* what, std::chrono::seconds limit = kTestWait) {
  if (future.wait_for(limit) == std::future_status::ready) return;
  ADD_FAILURE() << what << " within " << limit.count() << " s";
  if (future.wait_for(kTestGrace) != std::future_status::ready) {
    std::fprintf(stderr, "%s within %lld min: ending the test program\n", what,
                 static_cast<long long>(kTestGrace.count()));
    std::abort();
  }
  throw std::runtime_error(what);
}

// Runs `fn` on `worker` and returns its result; fails the test after `limit`.
template <typename F>
auto runOn(const std::shared_ptr<rt::Worker>& worker, F fn, std::chrono::seconds limit = kTestWait)
    -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  worker->post([promise, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  awaitBounded(future, "worker did not answer", limit);
  return future.get();
}

// Starts the coroutine made by `makeTask` on `worker`; the future gives its result.
template <typename F>
auto startOn(const std::shared_ptr<rt::Worker>& worker, F makeTask) {
  using TaskT = std::invoke_result_t<F>;
  using R = typename TaskT::value_type;
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future().share();
  // The callable stays alive until its task completes: a coroutine lambda's
  // captures live in the lambda object, not in the coroutine frame.
  auto holder = std::make_shared<F>(std::move(makeTask));
  worker->post([promise, holder]() mutable {
    TaskT task = (*holder)();
    task.onDone([promise, task, holder] {
      try {
        if constexpr (std::is_void_v<R>) {
          task.result();
          promise->set_value();
        } else {
          promise->set_value(task.result());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  });
  return future;
}

// Starts the coroutine made by `makeTask` on `worker` and waits for its result.
template <typename F>
auto awaitOn(const std::shared_ptr<rt::Worker>& worker, F makeTask) {
  auto future = startOn(worker, std::move(makeTask));
  awaitBounded(future, "task did not complete");
  return future.get();
}

// Waits until `predicate` holds, asking it `every` so often; false after
// `limit`. Ask a costly predicate (one that starts a process, say) seldom.
template <typename P>
bool waitUntil(P predicate, std::chrono::milliseconds limit = kTestWait,
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(every);
  }
  return predicate();
}

// A spawned worker that is stopped and joined at the end of the test.
struct ScopedWorker {
  std::shared_ptr<rt::Worker> worker;
  explicit ScopedWorker(const char* name) : worker(rt::Worker::spawn(name)) {}
  ~ScopedWorker() {
    worker->stop();
    worker->join();
  }
  const std::shared_ptr<rt::Worker>& operator*() const { return worker; }
};
