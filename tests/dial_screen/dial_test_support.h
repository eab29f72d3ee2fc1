/*
 * Runs dial-screen test code against a real worker thread while the test scripts what that thread
 * sees. SetUp installs the virtual clock, spawns the worker and then, on the worker, hooks in the
 * log sink and the clipboard; TearDown removes the hooks, joins the worker and only then restores
 * the system clock. Tests reach the worker through on(), and settle() or advance() lets queued
 * work finish before a result is checked. Log lines and clipboard answers pass between the two
 * threads under a mutex.
 */
#pragma once
// Shared set-up of the dial-screen tests: a main worker on the virtual
// clock with the in-memory config box, a scripted clipboard and the
// worker's log lines.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact.h"
#include "logging/logger.h"
#include "ui/dial_screen/dial_screen_model.h"
#include "memory_config_box.h"
#include "runtime/clock.h"
#include "ui/dial_screen/clipboard_access.h"
#include "worker_test_util.h"

namespace dial_test {

// The clipboard's answers; a set error makes the read fail.
class ScriptedClipboard : public ClipboardAccess {
 public:
  rt::Task<bool> hasText() override {
    std::lock_guard lock(mutex);
    checks++;
    if (error) return rt::Task<bool>::fromError(std::make_exception_ptr(std::runtime_error(*error)));
    return rt::Task<bool>::fromValue(text.has_value());
  }
  rt::Task<std::optional<std::string>> readText() override {
    std::lock_guard lock(mutex);
    reads++;
    if (error) {
      return rt::Task<std::optional<std::string>>::fromError(std::make_exception_ptr(std::runtime_error(*error)));
    }
    return rt::Task<std::optional<std::string>>::fromValue(text);
  }
  // Replaces both answers at once, so set("x") also clears an earlier error, and set(std::nullopt,
  // "busy") makes both hasText() and readText() fail.
  void set(std::optional<std::string> value, std::optional<std::string> failure = std::nullopt) {
    std::lock_guard lock(mutex);
    text = std::move(value);
    error = std::move(failure);
  }

  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::string> error;
  int checks = 0;
  int reads = 0;
};

// A local contact of one number.
inline contacts::ContactPtr localContact(const std::string& name, const std::string& number, bool starred = false) {
  LocalContact local;
  local.name = name;
  local.number = number;
  local.starred = starred;
  return std::make_shared<contacts::Contact>(local);
}

// Contacts as the test sets them; the cache lookup compares numbers.
class ScriptedContacts : public dial_screen::DialContacts {
 public:
  bool isFetching() const override { return fetching; }
  std::vector<contacts::ContactPtr> getContacts() override { return all; }
  std::vector<contacts::ContactPtr> getStarred() override {
    if (starredFails) throw std::runtime_error("directory down");
    std::vector<contacts::ContactPtr> out;
    for (const auto& c : all) {
      if (c->isStarred()) out.push_back(c);
    }
    return out;
  }
  std::vector<contacts::ContactPtr> localContacts() override {
    std::vector<contacts::ContactPtr> out;
    for (const auto& c : all) {
      if (c->type() == ContactType::local) out.push_back(c);
    }
    return out;
  }
  contacts::ContactPtr getByNumber(const std::string& number) override {
    // The raw number is wrapped in a PhoneNumber so that both sides are compared in analysed form,
    // not as strings. The first match in the order of `all` wins.
    contacts::PhoneNumber wanted(std::nullopt, std::nullopt, number);
    for (const auto& c : all) {
      for (const auto& n : c->getNumbersPrioritized()) {
        if (n->analyzedNumber().matchesAnalyseNr(wanted.analyzedNumber())) return c;
      }
    }
    return nullptr;
  }
  contacts::ContactPtr getContactById(ContactType, const std::string&) override { return nullptr; }
  void listen(CallbackKey key, std::function<void()> onChange) override { listeners[key] = std::move(onChange); }
  void unlisten(CallbackKey key) override { listeners.erase(key); }
  void changed() {
    // Loops over a copy, since a listener may call listen() or unlisten() and change the map
    // meanwhile. A listener removed midway is still called this once.
    auto copy = listeners;
    for (auto& [key, l] : copy) l();
  }

  std::vector<contacts::ContactPtr> all;
  bool fetching = false;
  bool starredFails = false;
  std::map<CallbackKey, std::function<void()>> listeners;
};

// A derived fixture must destroy its worker-side objects through on() before it calls this
// TearDown, because on() needs a running worker.
class WorkerFixture : public ::testing::Test {
 protected:
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<ScriptedClipboard> clipboard = std::make_shared<ScriptedClipboard>();
  std::shared_ptr<rt::Worker> worker;
  std::mutex logMutex;
  std::vector<std::pair<logging::Level, std::string>> logLines;

  void SetUp() override {
    rt::Clock::setInstance(clock);
    worker = rt::Worker::spawn("main");
    installMemoryConfig(worker, store);
    on([this] {
      logging::setWorkerLevel(logging::Level::FINEST);
      // The sink captures this fixture, so stopWorker() has to take it out again before the
      // fixture is destroyed.
      logging::setWorkerRecordSink([this](const logging::LogRecord& r) {
        std::lock_guard lock(logMutex);
        logLines.emplace_back(r.level, r.message);
      });
      ClipboardAccess::install(clipboard);
    });
  }
  void TearDown() override {
    stopWorker();
    rt::Clock::setInstance(std::make_shared<rt::SystemClock>());
  }
  void stopWorker() {
    // Makes a second call do nothing: a test may stop the worker itself to play a restart, and
    // TearDown calls this again.
    if (!worker) return;
    on([] {
      ClipboardAccess::install(nullptr);
      logging::setWorkerRecordSink(nullptr);
    });
    worker->stop();
    worker->join();
    worker.reset();
  }

  template <typename F>
  auto on(F fn) -> std::invoke_result_t<F> {
    return runOn(worker, fn);
  }
  // Lets the worker run what is queued (jobs, then their microtasks).
  void settle() {
    // Several rounds, because a job may queue further jobs that one empty job would not wait for.
    // Longer chains than these rounds cover need another settle().
    for (int i = 0; i < 4; i++) on([] {});
  }
  // Moves the virtual time in small steps, letting the worker follow.
  void advance(std::chrono::milliseconds by, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    // Settles first so that timers requested by earlier jobs are set before time moves. With by =
    // 25 ms and a step of 10 the clock moves 10, 10 and 5; with by = 0 only this settle runs.
    settle();
    while (by.count() > 0) {
      auto d = std::min(by, step);
      clock->advance(d);
      settle();
      by -= d;
    }
  }
  int logged(logging::Level level, const std::string& message) {
    std::lock_guard lock(logMutex);
    int n = 0;
    for (const auto& [l, text] : logLines) n += (l == level && text == message);
    return n;
  }
  bool loggedStart(logging::Level level, const std::string& prefix) {
    std::lock_guard lock(logMutex);
    for (const auto& [l, text] : logLines) {
      // rfind with position 0 tests only the start of the text, which suits messages whose tail
      // varies.
      if (l == level && text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace dial_test
