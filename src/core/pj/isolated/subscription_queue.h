#pragma once
// The account's subscriptions: every subscription call control asked for,
// held by identifier (a resource-list subscription under its type), and the
// priority queue that starts them one at a time, only while the account is
// registered and no call is known. The one in flight is released by its
// first NOTIFY, by its reports isQueuedLater and requeueNow, by its expiry,
// by its removal and when all end.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/json.h"
#include "pj/isolated/pj_subscription.h"
#include "pj/subscription/subscription.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace pj {

class Account;
class IsolateInterface;

class SubscriptionQueue {
 public:
  static constexpr int kRestartRetryLimit = 5;
  static constexpr std::chrono::milliseconds kRlsDelay{200};
  static constexpr std::chrono::milliseconds kEndPoll{100};

  SubscriptionQueue(Account& account, IsolateInterface& front);
  ~SubscriptionQueue();
  SubscriptionQueue(const SubscriptionQueue&) = delete;
  SubscriptionQueue& operator=(const SubscriptionQueue&) = delete;

  // Call control's "subscribe", "unsubscribe" and "resubscribe".
  void addSubscription(const std::shared_ptr<Subscription>& subscription);
  void removeSubscription(const std::shared_ptr<Subscription>& subscription);
  void resubscribeSubscription(const std::string& identifier);
  // Queues every held subscription anew and takes one.
  void updateSubscriptions();
  // On resume: queues those never started or ended.
  void checkSubscriptions();
  // Ends every subscription: unsubscribes while registered or unregistering
  // and waits for the answers (up to `timeout` when given); true when all
  // ended in time.
  rt::Task<bool> removeAllSubscriptions(bool clearUnsubscribed = false,
                                        std::optional<rt::Duration> timeout = std::nullopt);
  void clearSubscriptionQueue();
  std::shared_ptr<PjSubscription> getSubscription(const std::string& key) const;
  // Starts the first queued subscription when nothing holds the queue; the
  // front calls it when the last known call has ended.
  void takeOneFromQueue();

  // Engine events.
  void onNotify(const Json& event);
  void onStateChanged(const Json& event);
  void onRefreshNeeded(const Json& event);
  // False for an identifier nobody holds.
  bool handleCallStatus(const std::string& request, const std::string& identifier, std::int64_t status);

  // The keys of every subscription held.
  std::vector<std::string> identifiers() const;
  std::shared_ptr<PjSubscription> current() const { return current_; }
  std::shared_ptr<PjSubscription> waiting() const { return waiting_; }
  // The identifiers queued, in the order they would be taken.
  std::vector<std::string> queued() const;

 private:
  bool canTakeOneFromQueue() const;
  void prioritize(const std::shared_ptr<PjSubscription>& subscription);
  void removeCurrentSubscription(const PjSubscription& subscription);
  void onSubscriptionState(PjSubscription& subscription, FailureType failure);
  std::shared_ptr<PjSubscription> held(const PjSubscription& subscription) const;
  std::shared_ptr<PjSubscription> make(std::string identifier, NamedUri uri, std::string type, int priority);

  Account& account_;
  IsolateInterface& front_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::map<std::string, std::shared_ptr<PjSubscription>> subscriptions_;
  std::vector<std::shared_ptr<PjSubscription>> queue_;  // in order of arrival; taken by lowest priority
  std::shared_ptr<PjSubscription> current_;
  std::shared_ptr<PjSubscription> waiting_;
  std::map<std::string, rt::Timer> rlsTimers_;
};

}  // namespace pj
