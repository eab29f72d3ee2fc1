#include "runtime/worker.h"

#include <cxxabi.h>

#include <stdexcept>
#include <sched.h>

#include "logging/logger.h"
#include "runtime/cpu_relax.h"

namespace rt {
namespace {
const logging::Logger kLog("worker");

// How long a spawned worker stays awake after a turn (see worker.h).
constexpr std::chrono::microseconds kAwakeAfterWork{25};

thread_local std::weak_ptr<Worker> tlCurrent;
thread_local Worker* tlCurrentRaw = nullptr;

void setCurrent(const std::shared_ptr<Worker>& worker) {
  tlCurrent = worker;
  tlCurrentRaw = worker.get();
}

void attachIdle(GMainContext* context, gint priority, GSourceFunc fn, gpointer data) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, fn, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
}
}  // namespace

std::string describeError(std::exception_ptr error) {
  if (!error) return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return std::string("exception of type ") + (type ? type->name() : "unknown");
  }
}

Worker::Worker(std::string name, GMainContext* context, bool ownsThread)
    : name_(std::move(name)), context_(context), ownsThread_(ownsThread) {}

Worker::~Worker() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  g_main_context_unref(context_);
}

std::shared_ptr<Worker> Worker::spawn(std::string name, Job entry) {
  std::shared_ptr<Worker> worker(new Worker(std::move(name), g_main_context_new(), true));
  if (entry) worker->post(std::move(entry));
  // The thread keeps the worker alive until its loop has ended.
  worker->thread_ = std::thread([self = worker]() mutable {
    self->threadMain({});
    self.reset();
  });
  return worker;
}

void Worker::threadMain(Job) {
  g_main_context_push_thread_default(context_);
  setCurrent(shared_from_this());
  // Not g_main_loop_run: a quit before the loop started would be lost.
  bool worked = false;
  while (!stopRequested_) {
    // While this thread watches its queue a sender's post only queues the
    // job and raises a flag: no source attached across threads, no wake-up.
    bool block = !(worked && awaitJobAwake(kAwakeAfterWork));
    worked = g_main_context_iteration(context_, block);
  }
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    queue_.clear();
    hasQueued_ = false;
  }
  microtasks_.clear();
  sendExitNotices();
  setCurrent(nullptr);
  g_main_context_pop_thread_default(context_);
}

bool Worker::awaitJobAwake(std::chrono::microseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      scheduleDispatchLocked();
      return true;
    }
    watching_ = true;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (unsigned n = 1;; ++n) {
    if (hasQueued_.load(std::memory_order_acquire) || stopRequested_.load(std::memory_order_relaxed)) break;
    // After a short pure spin, give the core away on every round: the
    // sender we wait for was often woken onto this very core, and a spin
    // that holds it would only delay the message it waits for.
    if (n <= 64) {
      cpuRelax();
    } else {
      sched_yield();
    }
    if (n % 8 == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  std::lock_guard lock(mutex_);
  watching_ = false;
  if (!queue_.empty()) {
    // Attached from this thread, which owns the context: no wake-up write.
    scheduleDispatchLocked();
    return true;
  }
  return stopRequested_.load(std::memory_order_relaxed);
}

std::shared_ptr<Worker> Worker::adoptCurrentThread(std::string name) {
  if (auto existing = tlCurrent.lock()) return existing;
  GMainContext* context = g_main_context_ref_thread_default();
  std::shared_ptr<Worker> worker(new Worker(std::move(name), context, false));
  setCurrent(worker);
  // Adopted workers live until the thread ends; keep them from being dropped
  // while only the thread-local weak pointer refers to them.
  static thread_local std::shared_ptr<Worker> keepAlive;
  keepAlive = worker;
  return worker;
}

Worker* Worker::current() { return tlCurrentRaw; }
std::shared_ptr<Worker> Worker::currentShared() { return tlCurrent.lock(); }

bool Worker::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool Worker::post(Job job) {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  queue_.push_back(std::move(job));
  // A watching worker attaches the source itself when it sees the flag.
  if (!watching_) scheduleDispatchLocked();
  hasQueued_.store(true, std::memory_order_release);
  return true;
}

void Worker::scheduleDispatchLocked() {
  if (dispatchScheduled_) return;
  dispatchScheduled_ = true;
  // The source holds a reference to the worker until it has run.
  auto* ref = new std::shared_ptr<Worker>(shared_from_this());
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, dispatchOne, ref, [](gpointer p) { delete static_cast<std::shared_ptr<Worker>*>(p); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

gboolean Worker::dispatchOne(gpointer data) {
  Worker* self = static_cast<std::shared_ptr<Worker>*>(data)->get();
  Job job;
  {
    std::lock_guard lock(self->mutex_);
    if (self->queue_.empty() || !self->running_) {
      self->dispatchScheduled_ = false;
      self->hasQueued_.store(false, std::memory_order_relaxed);
      return G_SOURCE_REMOVE;
    }
    job = std::move(self->queue_.front());
    self->queue_.pop_front();
    self->hasQueued_.store(!self->queue_.empty(), std::memory_order_relaxed);
  }
  self->runTurn(job);
  std::lock_guard lock(self->mutex_);
  if (self->queue_.empty() || !self->running_) {
    self->dispatchScheduled_ = false;
    self->hasQueued_.store(false, std::memory_order_relaxed);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void Worker::runGuarded(const Job& job) {
  try {
    job();
  } catch (...) {
    reportUncaught(std::current_exception());
  }
}

void Worker::runTurn(const Job& job) {
  bool outer = !inTurn_;
  inTurn_ = true;
  runGuarded(job);
  if (outer) {
    drainMicrotasks();
    inTurn_ = false;
  }
}

void Worker::queueMicrotask(Job job) {
  microtasks_.push_back(std::move(job));
  if (!inTurn_ && !microtaskDrainScheduled_) {
    microtaskDrainScheduled_ = true;
    attachIdle(context_, G_PRIORITY_HIGH, drainMicrotasksIdle, this);
  }
}

gboolean Worker::drainMicrotasksIdle(gpointer data) {
  auto* self = static_cast<Worker*>(data);
  self->microtaskDrainScheduled_ = false;
  self->runTurn([] {});
  return G_SOURCE_REMOVE;
}

void Worker::drainMicrotasks() {
  while (!microtasks_.empty()) {
    Job task = std::move(microtasks_.front());
    microtasks_.pop_front();
    runGuarded(task);
  }
}

void Worker::stop() {
  {
    std::lock_guard lock(mutex_);
    if (!ownsThread_) {
      running_ = false;
      queue_.clear();
      hasQueued_ = false;
    }
  }
  if (ownsThread_) {
    stopRequested_ = true;
    g_main_context_wakeup(context_);
  } else {
    sendExitNotices();
  }
}

void Worker::join() {
  if (ownsThread_ && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::addExitNotice(const SendPort& port, Json message) {
  std::lock_guard lock(mutex_);
  exitNotices_.emplace_back(port, std::move(message));
}

void Worker::sendExitNotices() {
  std::vector<std::pair<SendPort, Json>> notices;
  {
    std::lock_guard lock(mutex_);
    notices.swap(exitNotices_);
  }
  for (auto& [port, message] : notices) port.send(std::move(message));
}

void Worker::setUncaughtErrorHandler(ErrorHandler handler) { errorHandler_ = std::move(handler); }

void Worker::reportUncaught(std::exception_ptr error) {
  try {
    if (errorHandler_) {
      errorHandler_(error);
      return;
    }
    kLog.severe("uncaught error in worker " + name_, describeError(error));
  } catch (...) {
    // The handler itself failed; there is nothing safer left to do than drop it.
  }
}

}  // namespace rt
