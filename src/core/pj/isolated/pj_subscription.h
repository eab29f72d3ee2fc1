#pragma once
// One SIP subscription (a SUBSCRIBE dialog) as the SIP worker keeps it. It
// sends the engine's "subscribe", "resubscribe", "unsubscribe" and
// "removeSubscription" requests, follows the engine's state events, decides
// after each termination whether and when to try again, and passes every
// NOTIFY on to call control as a numbered "notify" message. The account's
// queue (SubscriptionQueue) creates them, runs them one at a time and reacts
// to the FailureType each one reports through its state callback.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/enum_names.h"
#include "helper/json.h"
#include "helper/retry_calculator.h"
#include "pj/subscription/subscription.h"
#include "pj/subscription/subscription_body.h"
#include "pj/types/named_uri.h"
#include "pj/types/sip_message.h"
#include "runtime/clock.h"

namespace pj {

class Account;
class IsolateInterface;

enum class SubscriptionState { none, sent, accepted, active, terminated };

// What the account is told after a state event.
enum class FailureType {
  ok,                  // nothing to do
  isQueuedLater,       // its own retry brings it back: the queue may go on
  requeueNow,          // queue it again now
  stopAndWaitForThis,  // hold the queue until this one's retry
};

class PjSubscription : public std::enable_shared_from_this<PjSubscription> {
 public:
  using StateCallback = std::function<void(PjSubscription&, FailureType)>;

  static constexpr std::int64_t kDefaultExpires = 2700;
  static constexpr std::chrono::seconds kStateWait{1};
  // A SUBSCRIBE without answer is tried again after 2 s, 4 s, 8 s, ... (at
  // most RetryCalculator::kMaxDelay); so are a 481 and repeated ends by the
  // peer's timeout (from 1 s).
  static constexpr std::chrono::seconds kStateRetryInterval{2};
  static constexpr RetryType kStateRetryType = RetryType::quadratic;
  // One taken (2xx) but without its first NOTIFY: not before the time a
  // NOTIFY may take (64 * T1, RFC 6665), then 64 s, 128 s, ...
  static constexpr std::chrono::seconds kFirstNotifyWait{32};

  PjSubscription(Account& account, IsolateInterface& front, std::string identifier, NamedUri uri, std::string type,
                 int priority = 10, StateCallback stateCallback = {});
  ~PjSubscription();
  PjSubscription(const PjSubscription&) = delete;
  PjSubscription& operator=(const PjSubscription&) = delete;

  // Sends "subscribe" while the account is registered with an identity; an
  // active subscription only with `force` or an outstanding unsubscribe.
  void subscribe(bool force = false);
  void resubscribe();
  void unsubscribe();
  void assumeTerminated();

  // expiresAt is set and has passed.
  bool expired() const;
  // Active, not expired and no unsubscribe outstanding.
  bool subscribed() const;
  // The retry calculator's attempts, 0 without one.
  std::int64_t retryCount() const;
  // Its retry timer runs: the retry brings it back (requeueNow), nothing
  // else may send it before.
  bool waitsForRetry() const { return retryTimer_.isActive(); }

  // The engine's result of a "subscribe", "resubscribe" or "unsubscribe".
  void handleCallStatus(const std::string& request, std::int64_t status);
  void onStateChanged(const Json& event);
  void onNotify(const Json& event);
  // "subscriptionState" to call control, also for a subscription nobody holds.
  static void sendStateChanged(const std::string& identifier, const Json& event, IsolateInterface& front);

  // The resource-lists document of a list subscription; none without members.
  std::optional<SubscriptionBody> resourceListsBody() const;
  std::string toString() const;

  const std::string identifier;
  NamedUri uri;
  const std::string type;
  std::int64_t expires = kDefaultExpires;
  int priority;
  std::vector<std::shared_ptr<Subscription>> members;

  SubscriptionState state = SubscriptionState::none;
  std::optional<rt::TimePoint> expiresAt;
  bool unsubscribing = false;
  bool refreshRequested = false;
  bool timedOutByPeer = false;
  std::int64_t version = 0;

 private:
  void report(FailureType failure);
  void startStateTimer(const char* what);
  FailureType onTerminated(const std::optional<SipMessage>& message);
  // A retry by the identity's subscription policy.
  void onFailure(int severity);
  // A new calculator, when one has to be made, is of `type` and `interval`.
  void setupRetryTimer(int severity, RetryType type, std::chrono::seconds interval,
                       std::chrono::seconds atLeast = std::chrono::seconds(0));
  void startRetryTimer(rt::Duration delay);
  static rt::Task<void> deliverNotify(std::weak_ptr<PjSubscription> self, SipMessage message);

  Account& account_;
  IsolateInterface& front_;
  StateCallback stateCallback_;
  std::optional<RetryCalculator> retryCalculator_;
  rt::Timer stateTimer_;
  rt::Timer retryTimer_;
  // A retry without delay was taken since the last NOTIFY.
  bool retriedAtOnce_ = false;
};

}  // namespace pj

template <>
struct EnumInfo<pj::SubscriptionState> {
  static constexpr std::string_view typeName = "SubscriptionState";
  static constexpr std::array<std::string_view, 5> names{"none", "sent", "accepted", "active", "terminated"};
};

template <>
struct EnumInfo<pj::FailureType> {
  static constexpr std::string_view typeName = "FailureType";
  static constexpr std::array<std::string_view, 4> names{"ok", "isQueuedLater", "requeueNow", "stopAndWaitForThis"};
};
