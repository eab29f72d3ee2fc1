#pragma once
// The one door to the secret service for the whole process. Asking it may
// open the keyring's prompt ("unlock" or "choose a password"), which waits
// for the user, so:
//
// - one ask runs at a time for a box, on a thread of its own; callers of
//   every worker that come meanwhile share its answer;
// - a caller waits only a short while: while the prompt is still open it
//   gets BoxKeyPending and goes on without the box (the ask goes on);
// - once the secret service has failed (none answers, the prompt was
//   cancelled, the keyring stayed locked) nobody asks again until the user
//   says so (allowAsking(), the window's "Try again"): no prompt loop.
//
// Listeners hear of every change of state, on the thread that made it.
//
//   auto key = BoxKeyGate::instance().fetch(folder, "config", mayCreate, 3s);  // blocking
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helper/box_key_store.h"

// The keyring is still asking the user; the ask goes on.
class BoxKeyPending : public BoxKeyUnavailable {
 public:
  using BoxKeyUnavailable::BoxKeyUnavailable;
};

enum class BoxKeyState {
  unknown,    // not asked yet, or asking allowed again
  asking,     // an ask is under way (the prompt may be open)
  available,  // the last ask gave the key
  refused,    // the secret service failed; asked again only after allowAsking()
};

class BoxKeyGate {
 public:
  using Lookup = std::function<std::vector<uint8_t>(const std::string& folder, const std::string& box, bool mayCreate)>;

  static BoxKeyGate& instance();

  // The box's key. Blocking: run it off the worker's thread. Throws
  // BoxKeyUnavailable at once while refused, BoxKeyPending when the ask
  // outlasts `wait`, or what the ask threw.
  std::vector<uint8_t> fetch(const std::string& folder, const std::string& box, bool mayCreate,
                             std::chrono::milliseconds wait);

  BoxKeyState state() const;
  // An ask outlasted a caller's wait: the keyring's prompt is likely open.
  bool waitingForUser() const;
  // Why the service failed (for the log), empty unless refused.
  std::string reason() const;
  // The last ask failed for a box that holds values sealed with its key
  // (a keyring locked over stored settings): they are there, only out of
  // reach until an ask gives the key. Stays so over allowAsking().
  bool storedValuesBehind() const;
  // The user acted: a refused gate asks again at the next fetch.
  void allowAsking();

  int addListener(std::function<void()> listener);
  void removeListener(int id);

  // Tests: the lookup used (the secret service by default) and a fresh state.
  void setLookup(Lookup lookup);
  void reset();

 private:
  struct Ask {
    bool done = false;
    std::vector<uint8_t> key;
    std::exception_ptr error;
  };
  BoxKeyGate();
  void setState(BoxKeyState state, std::string reason);
  void notifyListeners();
  void run(std::shared_ptr<Ask> ask, std::string folder, std::string box, bool mayCreate);

  mutable std::mutex mutex_;
  std::condition_variable answered_;
  BoxKeyState state_ = BoxKeyState::unknown;
  std::string reason_;
  bool waitingForUser_ = false;
  bool storedValuesBehind_ = false;
  Lookup lookup_;
  // Asks under way, by folder and box.
  std::map<std::string, std::shared_ptr<Ask>> asks_;
  std::map<int, std::function<void()>> listeners_;
  int nextListener_ = 0;
};
