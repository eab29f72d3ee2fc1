/*
 * Stands in for the SIP engine: the exported C functions are the engine's side, the functions in
 * the namespace are the test's side, and both meet in one State under one mutex. A request sent in
 * is recorded and matched to a rule by its "what". The rule's events go as a batch to toPlay, the
 * player thread moves them to events and calls fetch, and the reader then takes them one at a
 * time. Events of a failing init skip the player thread and land in events directly.
 */
#include "fake_wrapper.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

// C linkage keeps the plain names for a lookup at run time, and default visibility exports them
// even when the build hides symbols.
#define PJW_EXPORT extern "C" __attribute__((visibility("default")))

namespace fake_wrapper {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  void (*fetch)() = nullptr;
  InitCall init;
  std::optional<std::vector<std::string>> initFailure;  // the events of a failing init
  std::vector<Json> requests;
  std::map<std::string, Rule> rules;
  std::deque<std::string> events;
  // Work for the player thread: each entry is a batch of events (maybe empty).
  std::deque<std::vector<std::string>> toPlay;
  // Batches handed over and not finished, counting the one whose callback is running, which toPlay
  // no longer holds.
  std::size_t busy = 0;
  bool stopping = false;
  std::thread player;

  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (player.joinable()) player.join();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !toPlay.empty(); });
      // Tested before any work is taken, so batches still waiting when the State is destroyed are
      // dropped.
      if (stopping) return;
      auto batch = std::move(toPlay.front());
      toPlay.pop_front();
      for (auto& e : batch) events.push_back(std::move(e));
      // Copied under the lock, as an init may replace it. The call itself runs unlocked, because a
      // callback that reads events takes this same mutex.
      auto callback = fetch;
      lock.unlock();
      if (callback) callback();
      lock.lock();
      --busy;
      changed.notify_all();
    }
  }

  // Call with the mutex held.
  void enqueue(std::vector<std::string> batch) {
    if (!player.joinable()) player = std::thread([this] { run(); });
    toPlay.push_back(std::move(batch));
    ++busy;
    changed.notify_all();
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// Leaves fetch, toPlay and busy alone: a batch still waiting reaches events after the reset, so
// waitPlayed() comes first where that matters.
void reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.init = InitCall();
  s.initFailure.reset();
  s.requests.clear();
  s.rules.clear();
  s.events.clear();
}

void failInit(std::vector<std::string> events) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.initFailure = std::move(events);
}

InitCall initCall() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.init;
}

std::vector<Json> requests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.requests;
}

std::vector<Json> requestsNamed(const std::string& what) {
  std::vector<Json> named;
  for (auto& r : requests()) {
    if (r.value("what", "") == what) named.push_back(r);
  }
  return named;
}

void setRule(const std::string& what, Rule rule) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.rules[what] = std::move(rule);
}

void play(std::vector<std::string> events) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.enqueue(std::move(events));
}

void wakeUp() { play({}); }

std::size_t queued() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.events.size();
}

bool waitPlayed(std::chrono::milliseconds limit) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, limit, [&] { return s.busy == 0; });
}

Rule registerAnswer(int accId, const std::string& server) {
  return [accId, server](const Json&) {
    Json message = {{"method", "REGISTER"},
                    {"code", 200},
                    {"reason", "OK"},
                    {"headers", Json::array({Json{{"name", "Server"}, {"printed", "Server: " + server}},
                                             Json{{"name", "Expires"}, {"printed", "Expires: 600"}}})},
                    {"body", ""}};
    return std::vector<std::string>{
        Json{{"what", "accountAdded"}, {"accId", accId}, {"status", 0}}.dump(),
        Json{{"what", "onRegStarted"}, {"accId", accId}, {"renew", true}}.dump(),
        Json{{"what", "onRegState"}, {"accId", accId}, {"code", 200}, {"reason", "OK"}, {"expiration", 600},
             {"message", message}}
            .dump()};
  };
}

}  // namespace fake_wrapper

using fake_wrapper::Json;

PJW_EXPORT int pj_wrapper_init(void (*fetch)(), char* userAgent, char* second, int jitterBuffer,
                               int discardAlgorithm) {
  auto& s = fake_wrapper::state();
  std::lock_guard lock(s.mutex);
  s.fetch = fetch;
  // The new value is built before it is assigned, so count still reads the old number: 1 becomes
  // 2.
  s.init = {true, userAgent ? userAgent : "", second ? second : "", jitterBuffer, discardAlgorithm, s.init.count + 1};
  std::free(userAgent);
  std::free(second);
  if (!s.initFailure) return 0;
  for (const auto& e : *s.initFailure) s.events.push_back(e);
  return -1;
}

PJW_EXPORT void pj_wrapper_send(char* request) {
  if (!request) return;
  // With exceptions off, malformed text gives a discarded value, which is recorded too instead of
  // throwing through the C interface.
  Json decoded = Json::parse(request, nullptr, false);
  std::free(request);
  auto& s = fake_wrapper::state();
  std::lock_guard lock(s.mutex);
  s.requests.push_back(decoded);
  std::string what = decoded.is_object() ? decoded.value("what", "") : "";
  auto rule = s.rules.find(what);
  if (rule == s.rules.end()) return;
  // Runs with the mutex held, so a rule must return its events and not call play() or requests(),
  // which would lock again.
  auto answer = rule->second(decoded);
  if (!answer.empty()) s.enqueue(std::move(answer));
}

PJW_EXPORT int pj_wrapper_get_message(char* buffer, int size) {
  auto& s = fake_wrapper::state();
  std::lock_guard lock(s.mutex);
  if (s.events.empty()) return 0;
  const std::string& event = s.events.front();
  int length = static_cast<int>(event.size());
  // With size 256, an event of 300 bytes returns -300 and stays first. What is copied has no
  // closing zero: the returned length marks its end.
  if (length > size) return -length;
  std::memcpy(buffer, event.data(), event.size());
  s.events.pop_front();
  return length;
}

PJW_EXPORT int pj_wrapper_has_more_messages() {
  auto& s = fake_wrapper::state();
  std::lock_guard lock(s.mutex);
  return s.events.empty() ? 0 : 1;
}
