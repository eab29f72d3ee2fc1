#pragma once
// Time and timers. All code reads the time and starts timers through the
// process-wide clock, so tests can install a VirtualClock and run delays of
// hours at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace rt {

class Worker;

using Duration = std::chrono::milliseconds;
using TimePoint = std::chrono::system_clock::time_point;
using Job = std::function<void()>;

namespace detail {
struct TimerState;
}

// A started timer. Copies refer to the same timer. Cancel it from its worker.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  void cancel();
  // True until a one-shot timer has fired or the timer was cancelled.
  bool isActive() const;
  // How often a periodic timer has fired.
  long tick() const;

 private:
  std::shared_ptr<detail::TimerState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  static Clock& instance();
  // Replaces the process-wide clock (tests: before they start workers).
  static void setInstance(std::shared_ptr<Clock> clock);

 protected:
  friend Timer startTimer(Duration, Job);
  friend Timer startPeriodicTimer(Duration, Job);
  virtual void schedule(const std::shared_ptr<detail::TimerState>& timer) = 0;
};

// Real time, timers on the worker's GLib context.
class SystemClock : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }

 protected:
  void schedule(const std::shared_ptr<detail::TimerState>& timer) override;
};

// Time that moves only when a test advances it. Due timers are posted to
// their workers in the order of their due times.
class VirtualClock : public Clock {
 public:
  explicit VirtualClock(TimePoint start = TimePoint(std::chrono::hours(24 * 365 * 50)));
  TimePoint now() const override;
  void advance(Duration by);
  // Number of timers waiting to fire.
  std::size_t pendingTimers() const;

 protected:
  void schedule(const std::shared_ptr<detail::TimerState>& timer) override;

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
  std::multimap<TimePoint, std::shared_ptr<detail::TimerState>> due_;
};

// Current time of the process-wide clock.
inline TimePoint now() { return Clock::instance().now(); }
// Milliseconds since the epoch on the process-wide clock.
std::int64_t nowMillis();

// Starts a timer on the calling worker; `job` runs there as its own turn.
Timer startTimer(Duration delay, Job job);
Timer startPeriodicTimer(Duration interval, Job job);

}  // namespace rt
