#pragma once
// A worker is a thread with its own GLib main context and loop. Workers share
// no mutable objects: they talk through ports (ports.h) by copied messages.
// The GTK main thread becomes the main worker with adoptCurrentThread().
//
// One turn of a worker's loop runs one job (a posted job, a port message or a
// timer) and then the microtasks that job queued. An exception that escapes a
// job or a microtask is handed to the worker's uncaught-error handler (by
// default logged as SEVERE) and the worker goes on serving.
//
// A spawned worker that has just run a turn stays awake for a short while
// (25 us) watching its queue before it sleeps in poll: a reply or
// the next request of a conversation between workers usually follows within
// microseconds, and the wake-up of a sleeping thread on an idle core costs
// tens of them. A worker with nothing to do sleeps.
#include <glib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/json.h"
#include "runtime/ports.h"

namespace rt {

using Job = std::function<void()>;
using ErrorHandler = std::function<void(std::exception_ptr)>;

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Starts a new thread with its own context; `entry` runs as its first job.
  static std::shared_ptr<Worker> spawn(std::string name, Job entry = {});
  // Makes the calling thread a worker on its thread-default context (the
  // global default context on the GTK main thread). Whoever runs that
  // context (the GTK main loop) serves the worker. Calling it again on the
  // same thread returns the existing worker.
  static std::shared_ptr<Worker> adoptCurrentThread(std::string name);
  // The worker of the calling thread, or null outside workers.
  static Worker* current();
  static std::shared_ptr<Worker> currentShared();

  const std::string& name() const { return name_; }
  GMainContext* context() const { return context_; }
  bool isCurrent() const { return current() == this; }
  bool isRunning() const;

  // Thread-safe. Queues a job for its own turn; false once the worker stopped.
  bool post(Job job);
  // On the worker only: runs `job` right after the running job, before the
  // next turn. Outside a turn (e.g. inside a GTK signal) it runs as soon as
  // the loop is idle at high priority.
  void queueMicrotask(Job job);

  // Ends the loop after the running job; queued jobs are dropped. Exit
  // notices are sent from the worker's thread as it ends.
  void stop();
  // Waits for the worker's thread to end (no-op for adopted threads).
  void join();
  // Sends `message` to `port` when the worker ends.
  void addExitNotice(const SendPort& port, Json message);

  void setUncaughtErrorHandler(ErrorHandler handler);
  // Hands an error to the worker's handler (never throws).
  void reportUncaught(std::exception_ptr error);

  // Runs one job as a turn: the job, then its microtasks, inside the error
  // boundary. Timers and port deliveries use it.
  void runTurn(const Job& job);

 private:
  Worker(std::string name, GMainContext* context, bool ownsThread);
  static gboolean dispatchOne(gpointer self);
  static gboolean drainMicrotasksIdle(gpointer self);
  void drainMicrotasks();
  void runGuarded(const Job& job);
  void threadMain(Job entry);
  // Watches the queue for up to `limit`; true when a job came (it is then
  // ready to dispatch) or a stop was asked for.
  bool awaitJobAwake(std::chrono::microseconds limit);
  // With the lock held: makes sure an idle source will run the queue.
  void scheduleDispatchLocked();
  void sendExitNotices();

  std::string name_;
  GMainContext* context_;
  std::atomic<bool> stopRequested_{false};
  bool ownsThread_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::deque<Job> queue_;
  bool dispatchScheduled_ = false;
  // The worker watches hasQueued_ instead of sleeping in poll: senders leave
  // the source to the worker itself, since attaching one to a context owned
  // by another thread always writes its wake-up fd.
  bool watching_ = false;
  // Mirrors !queue_.empty(), for the watch without the lock.
  std::atomic<bool> hasQueued_{false};
  bool running_ = true;
  std::vector<std::pair<SendPort, Json>> exitNotices_;

  // Touched on the worker's thread only.
  std::deque<Job> microtasks_;
  bool inTurn_ = false;
  bool microtaskDrainScheduled_ = false;
  ErrorHandler errorHandler_;
};

// Text of an exception for log lines.
std::string describeError(std::exception_ptr error);

}  // namespace rt
