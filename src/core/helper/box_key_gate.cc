/*
 * Runs key lookups on detached threads and lets callers wait for them with a time limit. fetch()
 * joins or starts an Ask, run() fills it in and wakes the waiters, and setState() records the
 * outcome and tells the listeners. One mutex guards all the shared fields and is released before a
 * lookup or a listener runs.
 */
#include "helper/box_key_gate.h"

#include <thread>

#include "logging/logger.h"

namespace {
const logging::Logger kLog("BoxKeyGate");
}

BoxKeyGate& BoxKeyGate::instance() {
  // Process-wide on purpose: the prompt belongs to the process, not to a worker.
  static BoxKeyGate* gate = new BoxKeyGate();
  return *gate;
}

BoxKeyGate::BoxKeyGate() : lookup_(lookupOrCreateBoxKey) {}

std::vector<uint8_t> BoxKeyGate::fetch(const std::string& folder, const std::string& box, bool mayCreate,
                                       std::chrono::milliseconds wait) {
  std::shared_ptr<Ask> ask;
  bool started = false;
  {
    std::unique_lock lock(mutex_);
    if (state_ == BoxKeyState::refused) throw SecretServiceUnavailable(reason_);
    // The newline keeps pairs apart: "a" with "bc" and "ab" with "c" would otherwise both give
    // "abc".
    const std::string id = folder + '\n' + box;
    auto it = asks_.find(id);
    if (it != asks_.end()) {
      ask = it->second;
    } else {
      ask = std::make_shared<Ask>();
      asks_[id] = ask;
      started = true;
    }
  }
  if (started) {
    setState(BoxKeyState::asking, "");
    // Detached: a prompt the user leaves open must not hold up the caller's
    // worker or the end of the process.
    std::thread([this, ask, folder, box, mayCreate] { run(ask, folder, box, mayCreate); }).detach();
  }
  std::unique_lock lock(mutex_);
  // The thread and the waiters share ownership of the Ask, so a caller that gives up here leaves
  // it valid for run().
  if (!answered_.wait_for(lock, wait, [&] { return ask->done; })) {
    const bool first = !waitingForUser_;
    waitingForUser_ = true;
    // notifyListeners() locks the same non-recursive mutex, so holding it here would deadlock.
    lock.unlock();
    if (first) notifyListeners();
    throw BoxKeyPending("The secret service has not answered yet (its prompt may be open).");
  }
  if (ask->error) std::rethrow_exception(ask->error);
  return ask->key;
}

void BoxKeyGate::run(std::shared_ptr<Ask> ask, std::string folder, std::string box, bool mayCreate) {
  Lookup lookup;
  {
    // The lookup is copied so that it runs unlocked; state() and other fetches must not block
    // while a prompt is open.
    std::lock_guard lock(mutex_);
    lookup = lookup_;
  }
  std::vector<uint8_t> key;
  std::exception_ptr error;
  BoxKeyState next = BoxKeyState::available;
  std::string reason;
  try {
    key = lookup(folder, box, mayCreate);
  } catch (const SecretServiceUnavailable& e) {
    // An exception leaving a detached thread would end the process, so it is kept here and
    // rethrown in fetch() by each caller still waiting.
    error = std::current_exception();
    next = BoxKeyState::refused;
    reason = e.message();
  } catch (...) {
    // A key gone or malformed: asking again prompts nobody, so it stays allowed.
    error = std::current_exception();
    next = BoxKeyState::unknown;
  }
  {
    std::lock_guard lock(mutex_);
    ask->key = std::move(key);
    ask->error = error;
    ask->done = true;
    // With the entry gone, the next fetch() for this box starts a new ask instead of reading this
    // finished one.
    asks_.erase(folder + '\n' + box);
    waitingForUser_ = false;
    // An ask that may create a key found the box without sealed values.
    storedValuesBehind_ = next == BoxKeyState::refused && !mayCreate;
  }
  answered_.notify_all();
  if (next == BoxKeyState::refused) {
    kLog.warning("the secret service failed; it is asked again only when the user tries again", reason);
  }
  setState(next, reason);
}

BoxKeyState BoxKeyGate::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string BoxKeyGate::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

void BoxKeyGate::allowAsking() {
  {
    std::lock_guard lock(mutex_);
    // Only a refusal is lifted; an ask under way keeps its state.
    if (state_ != BoxKeyState::refused) return;
  }
  kLog.info("asking the secret service again (the user tried again)");
  setState(BoxKeyState::unknown, "");
}

bool BoxKeyGate::storedValuesBehind() const {
  std::lock_guard lock(mutex_);
  return storedValuesBehind_;
}

bool BoxKeyGate::waitingForUser() const {
  std::lock_guard lock(mutex_);
  return waitingForUser_;
}

void BoxKeyGate::setState(BoxKeyState state, std::string reason) {
  {
    std::lock_guard lock(mutex_);
    // No change, no call: a second box's ask that starts while the state is already asking tells
    // the listeners nothing.
    if (state_ == state && reason_ == reason) return;
    state_ = state;
    reason_ = std::move(reason);
  }
  notifyListeners();
}

void BoxKeyGate::notifyListeners() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Listeners are copied and called unlocked, so one may read the state or remove itself without
    // a deadlock.
    for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener();
}

int BoxKeyGate::addListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_[++nextListener_] = std::move(listener);
  return nextListener_;
}

void BoxKeyGate::removeListener(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void BoxKeyGate::setLookup(Lookup lookup) {
  std::lock_guard lock(mutex_);
  // An empty function brings back the default lookup.
  lookup_ = lookup ? std::move(lookup) : Lookup(lookupOrCreateBoxKey);
}

void BoxKeyGate::reset() {
  std::lock_guard lock(mutex_);
  state_ = BoxKeyState::unknown;
  reason_.clear();
  waitingForUser_ = false;
  storedValuesBehind_ = false;
}
