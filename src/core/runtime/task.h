#pragma once
// Task<T>: the result of an asynchronous operation on one worker, and the
// coroutine type that produces it. A coroutine returning Task<T> starts at
// once and runs until its first co_await; whoever co_awaits the task resumes
// when it completes. Copies of a Task refer to the same result, and any
// number of coroutines may await it. An awaiter whose Task is the only one
// left of its result takes the result by move (no copy of a large answer);
// it is then gone, and awaiting or reading it again throws. Tasks belong to the worker that made
// them: complete and await them there (off-thread work goes through
// runBlocking, other workers through ports).
//
// A task that fails and whose error nobody ever awaits reports the error to
// its worker's uncaught-error handler when the last copy is dropped.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace rt {

void reportUncaughtOnCurrentWorker(std::exception_ptr error);

namespace detail {

template <typename T>
struct ValueHolder {
  std::optional<T> value;
  bool taken = false;
  void set(T v) { value.emplace(std::move(v)); }
  T get() const {
    if (taken) throw std::logic_error("task result already taken by its awaiter");
    return *value;
  }
  T take() {
    if (taken) throw std::logic_error("task result already taken by its awaiter");
    taken = true;
    return std::move(*value);
  }
};
template <>
struct ValueHolder<void> {
  void get() const {}
  void take() {}
};

template <typename T>
struct TaskState : ValueHolder<T> {
  std::exception_ptr error;
  bool done = false;
  bool observed = false;
  // Task objects that refer to this state (Completers do not count).
  std::size_t handles = 0;
  // Most tasks have one awaiter: it is kept without a vector of its own.
  std::function<void()> continuation;
  std::vector<std::function<void()>> moreContinuations;

  ~TaskState() {
    if (error && !observed) reportUncaughtOnCurrentWorker(error);
  }
  void finish() {
    done = true;
    auto first = std::move(continuation);
    continuation = nullptr;
    auto more = std::move(moreContinuations);
    moreContinuations.clear();
    if (first) first();
    for (auto& c : more) c();
  }
  void whenDone(std::function<void()> fn) {
    if (done) {
      fn();
    } else if (!continuation) {
      continuation = std::move(fn);
    } else {
      moreContinuations.push_back(std::move(fn));
    }
  }
};

template <typename T>
class PromiseCommon;
template <typename T>
class PromiseBase;

}  // namespace detail

template <typename T = void>
class Completer;

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::PromiseBase<T>;
  using value_type = T;

  Task() = default;  // an invalid task; assign a real one before use
  Task(const Task& other) : state_(other.state_) {
    if (state_) ++state_->handles;
  }
  Task(Task&& other) noexcept : state_(std::move(other.state_)) {}
  Task& operator=(Task other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Task() {
    if (state_) --state_->handles;
  }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  static Task fromValue(U value) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->set(std::move(value));
    st->done = true;
    return Task(st);
  }
  static Task done()
    requires std::is_void_v<T>
  {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->done = true;
    return Task(st);
  }
  static Task fromError(std::exception_ptr error) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->error = error;
    st->done = true;
    return Task(st);
  }

  bool isValid() const { return state_ != nullptr; }
  bool isDone() const { return state_ && state_->done; }
  bool hasError() const { return state_ && state_->done && state_->error; }

  // The result of a completed task (throws its error). Marks the error seen.
  T result() const {
    if (!state_->done) throw std::logic_error("task not completed");
    state_->observed = true;
    if (state_->error) std::rethrow_exception(state_->error);
    return state_->get();
  }
  // Calls `fn` when the task completes (at once when it already has).
  // It does not count as seeing an error.
  void onDone(std::function<void()> fn) const { state_->whenDone(std::move(fn)); }
  // Marks a possible error as seen so that it is not reported as uncaught.
  void ignoreError() const { state_->observed = true; }

  auto operator co_await() const noexcept {
    struct Awaiter {
      std::shared_ptr<detail::TaskState<T>> st;
      bool await_ready() const noexcept { return st->done; }
      void await_suspend(std::coroutine_handle<> h) const { st->whenDone([h] { h.resume(); }); }
      T await_resume() const {
        st->observed = true;
        if (st->error) std::rethrow_exception(st->error);
        // The awaited Task is alive until here: when it is the only one,
        // nobody else can read the result.
        if (st->handles == 1) return st->take();
        return st->get();
      }
    };
    return Awaiter{state_};
  }

 private:
  friend class detail::PromiseCommon<T>;
  friend class Completer<T>;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : state_(std::move(st)) {
    if (state_) ++state_->handles;
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

template <typename T>
class PromiseCommon {
 public:
  PromiseCommon() : state_(std::make_shared<TaskState<T>>()) {}
  Task<T> get_return_object() { return Task<T>(state_); }
  std::suspend_never initial_suspend() noexcept { return {}; }
  auto final_suspend() noexcept {
    struct FinalAwaiter {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept {
        // Free the frame first, then wake the awaiters.
        auto st = static_cast<PromiseCommon*>(promise)->state_;
        h.destroy();
        st->finish();
      }
      void await_resume() const noexcept {}
      PromiseCommon* promise;
    };
    return FinalAwaiter{this};
  }
  void unhandled_exception() { state_->error = std::current_exception(); }

 protected:
  std::shared_ptr<TaskState<T>> state_;
};

template <typename T>
class PromiseBase : public PromiseCommon<T> {
 public:
  template <typename U>
  void return_value(U&& v) {
    this->state_->set(T(std::forward<U>(v)));
  }
};

template <>
class PromiseBase<void> : public PromiseCommon<void> {
 public:
  void return_void() {}
};

}  // namespace detail

// Completes a task from a callback. Complete it on the task's worker.
template <typename T>
class Completer {
 public:
  Completer() : state_(std::make_shared<detail::TaskState<T>>()) {}
  Task<T> task() const { return Task<T>(state_); }
  bool isCompleted() const { return state_->done; }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void complete(U value) const {
    if (state_->done) return;
    state_->set(std::move(value));
    state_->finish();
  }
  void complete() const
    requires std::is_void_v<T>
  {
    if (state_->done) return;
    state_->finish();
  }
  void completeError(std::exception_ptr error) const {
    if (state_->done) return;
    state_->error = error;
    state_->finish();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace rt
