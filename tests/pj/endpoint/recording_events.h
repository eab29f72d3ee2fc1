/*
 * Collects what the endpoint hands to an account, so tests can check it by name, content and
 * order. The handlers append on the worker that runs the endpoint, and the test thread reads
 * copies through entries and count or waits for a match with waitFor; one mutex covers the list.
 * Subscription results are recorded just for identifiers the test has listed beforehand.
 */
#pragma once
// An account stand-in for the endpoint tests: records every event it is
// handed, in order.
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pj/isolated/endpoint.h"
#include "worker_test_util.h"

// Records every event handed to the account, in order.
class RecordingEvents : public pj::EndpointEvents {
 public:
  // handler is the text the tests compare with. It matches the called method's name, except that
  // subscription results are stored as handleCallStatus.
  struct Entry {
    std::string handler;
    Json event;
  };
  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // The first event handed to `handler` that matches, waiting up to 15 s.
  std::optional<Json> waitFor(const std::string& handler, std::function<bool(const Json&)> pred = {}) {
    // Each try searches from the first entry, so an event recorded before the call is found too,
    // and asking twice gives the same one. The result stays empty if time runs out.
    std::optional<Json> found;
    waitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (const auto& e : entries_) {
            // An empty pred accepts any event. pred runs with the mutex held, so it must not call
            // entries or count, which lock it again.
            if (e.handler == handler && (!pred || pred(e.event))) {
              found = e.event;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(15));
    return found;
  }
  // Identifiers that have a subscription.
  std::vector<std::string> subscribed;

  void onAccountAdded(const Json& e) override { add("onAccountAdded", e); }
  void onRegStarted(const Json& e) override { add("onRegStarted", e); }
  void onRegState(const Json& e) override { add("onRegState", e); }
  void onDisconnected(const Json& e) override { add("onDisconnected", e); }
  void accountDeleted(const Json& e) override { add("accountDeleted", e); }
  void onIpChangeProgress(const Json& e) override { add("onIpChangeProgress", e); }
  void onCallAdded(const Json& e) override { add("onCallAdded", e); }
  void onIncomingCall(const Json& e) override { add("onIncomingCall", e); }
  void onMessage(const Json& e) override { add("onMessage", e); }
  void onMessageStatus(const Json& e) override { add("onMessageStatus", e); }
  void onUnsolicitedNotify(const Json& e) override { add("onUnsolicitedNotify", e); }
  void onUnsolicitedNotifyResponse(const Json& e) override { add("onUnsolicitedNotifyResponse", e); }
  void onOptionsResponse(const Json& e) override { add("onOptionsResponse", e); }
  void onNotify(const Json& e) override { add("onNotify", e); }
  void onSubscriptionStateChanged(const Json& e) override { add("onSubscriptionStateChanged", e); }
  void onSubscriptionRefreshNeeded(const Json& e) override { add("onSubscriptionRefreshNeeded", e); }
  void onCallState(const Json& e) override { add("onCallState", e); }
  bool handleSubscriptionResult(const std::string& request, const std::string& identifier,
                                std::int64_t status) override {
    // subscribed is read without the mutex, so fill it before events are played. An unlisted
    // identifier returns false and leaves no entry.
    bool known = std::find(subscribed.begin(), subscribed.end(), identifier) != subscribed.end();
    if (known) add("handleCallStatus", Json{{"request", request}, {"identifier", identifier}, {"status", status}});
    return known;
  }

 private:
  void add(const char* handler, const Json& e) {
    std::lock_guard lock(mutex_);
    entries_.push_back({handler, e});
  }
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

