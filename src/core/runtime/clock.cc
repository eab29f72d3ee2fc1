/*
 * Runs timers as shared states that a clock schedules and that fire on the worker which started
 * them. startTimer and startPeriodicTimer bind a TimerState to the calling worker and hand it to
 * the installed clock. SystemClock turns it into a GLib source on that worker's context, while
 * VirtualClock queues it by due time until advance posts it. Handles and clock share the state, so
 * cancelling also stops a firing that is already queued.
 */
#include "runtime/clock.h"

#include <glib.h>

#include <stdexcept>

#include "runtime/worker.h"

namespace rt {
namespace detail {
struct TimerState {
  std::weak_ptr<Worker> worker;
  Job job;
  Duration interval{0};
  bool periodic = false;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> fired{false};
  std::atomic<long> ticks{0};
  std::mutex mutex;
  GSource* source = nullptr;  // SystemClock only

  // Runs on the timer's worker.
  void fire() {
    // Checked here too, because a posted firing may be cancelled while it waits in the worker's
    // queue.
    if (cancelled) return;
    ticks++;
    // Set before the job runs, so a one-shot timer is already inactive inside its own job.
    if (!periodic) fired = true;
    job();
  }
};
}  // namespace detail

using detail::TimerState;

namespace {
std::mutex gClockMutex;
std::shared_ptr<Clock> gClock;

void postFire(const std::shared_ptr<TimerState>& timer) {
  if (auto worker = timer->worker.lock()) {
    worker->post([timer] { timer->fire(); });
  }
}
}  // namespace

void Timer::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  std::lock_guard lock(state_->mutex);
  if (state_->source) {
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
    // Cleared so that neither a second cancel nor the source's callback releases the same
    // reference again.
    state_->source = nullptr;
  }
}

bool Timer::isActive() const { return state_ && !state_->cancelled && !state_->fired; }
long Timer::tick() const { return state_ ? state_->ticks.load() : 0; }

Clock& Clock::instance() {
  std::lock_guard lock(gClockMutex);
  if (!gClock) gClock = std::make_shared<SystemClock>();
  return *gClock;
}

// instance() hands out plain references that do not keep a clock alive, so replace it only while
// nobody is using the previous one.
void Clock::setInstance(std::shared_ptr<Clock> clock) {
  std::lock_guard lock(gClockMutex);
  gClock = std::move(clock);
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

namespace {
std::shared_ptr<TimerState> makeTimerState(Duration delay, Job job, bool periodic) {
  auto worker = Worker::currentShared();
  if (!worker) throw std::logic_error("timer started outside a worker");
  auto state = std::make_shared<TimerState>();
  state->worker = worker;
  state->job = std::move(job);
  // A negative delay becomes 0; cast to the unsigned guint in SystemClock it would turn into a
  // very long wait.
  state->interval = delay < Duration(0) ? Duration(0) : delay;
  state->periodic = periodic;
  return state;
}
}  // namespace

Timer startTimer(Duration delay, Job job) {
  auto state = makeTimerState(delay, std::move(job), false);
  Clock::instance().schedule(state);
  return Timer(state);
}

Timer startPeriodicTimer(Duration interval, Job job) {
  auto state = makeTimerState(interval, std::move(job), true);
  Clock::instance().schedule(state);
  return Timer(state);
}

void SystemClock::schedule(const std::shared_ptr<TimerState>& timer) {
  auto worker = timer->worker.lock();
  if (!worker) return;
  GSource* source = g_timeout_source_new(static_cast<guint>(timer->interval.count()));
  // The source owns this heap copy, which keeps the state alive without any Timer handle; the
  // destroy callback below deletes it.
  auto* ref = new std::shared_ptr<TimerState>(timer);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto timer = *static_cast<std::shared_ptr<TimerState>*>(data);
        if (timer->cancelled) return G_SOURCE_REMOVE;
        if (auto w = timer->worker.lock()) w->runTurn([&] { timer->fire(); });
        if (timer->periodic && !timer->cancelled) return G_SOURCE_CONTINUE;
        // Locked only after fire() has returned, since the job may call cancel(), which takes the
        // same mutex.
        std::lock_guard lock(timer->mutex);
        if (timer->source) {
          g_source_unref(timer->source);
          timer->source = nullptr;
        }
        return G_SOURCE_REMOVE;
      },
      ref, [](gpointer data) { delete static_cast<std::shared_ptr<TimerState>*>(data); });
  {
    std::lock_guard lock(timer->mutex);
    timer->source = source;  // keeps the reference g_timeout_source_new gave us
  }
  g_source_attach(source, worker->context());
}

VirtualClock::VirtualClock(TimePoint start) : now_(start) {}

TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::schedule(const std::shared_ptr<TimerState>& timer) {
  if (!timer->periodic && timer->interval.count() == 0) {
    // Due now: it needs no advance of time.
    postFire(timer);
    return;
  }
  std::lock_guard lock(mutex_);
  // Equal due times keep their insertion order in the multimap, so such timers are posted in the
  // order they were scheduled.
  due_.emplace(now_ + timer->interval, timer);
}

// Steps from one due time to the next, up to and including the target. From 0, advance(250) with a
// periodic timer of 100 posts it at 100 and 200, leaves it queued for 300 and ends at 250. Jobs
// are only posted here, outside the lock.
void VirtualClock::advance(Duration by) {
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  while (true) {
    std::shared_ptr<TimerState> timer;
    {
      std::lock_guard lock(mutex_);
      auto it = due_.begin();
      if (it == due_.end() || it->first > target) {
        now_ = target;
        return;
      }
      now_ = it->first;
      timer = it->second;
      due_.erase(it);
      if (timer && !timer->cancelled && timer->periodic) {
        // A periodic timer of interval 0 would never let time move on.
        Duration step = timer->interval.count() > 0 ? timer->interval : Duration(1);
        due_.emplace(now_ + step, timer);
      }
    }
    if (timer && !timer->cancelled) postFire(timer);
  }
}

std::size_t VirtualClock::pendingTimers() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [due, timer] : due_) {
    // Cancelling leaves the entry queued until its due time is reached, so cancelled timers are
    // skipped here.
    if (!timer->cancelled) count++;
  }
  return count;
}

}  // namespace rt
