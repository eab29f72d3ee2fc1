/*
 * Keeps the account's subscriptions and starts them one after another. A request enters the map,
 * prioritize puts it into queue_, and takeOneFromQueue moves the entry with the lowest priority
 * number to current_ and starts it. Reports from the subscription and NOTIFY events release
 * current_, which takes the next entry. Dialog and presence requests are gathered into one list
 * subscription per type when the account supports it, and start after a short delay. The timers
 * and the removal coroutine outlive a call, so they check alive_ before touching the queue again.
 */
#include "pj/isolated/subscription_queue.h"

#include <algorithm>

#include "logging/logger.h"
#include "pj/isolated/account.h"
#include "pj/isolated/isolate_interface.h"
#include "pj/messages/json_fields.h"
#include "runtime/async.h"

namespace pj {
namespace {
const logging::Logger kLog("Account");

std::string dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

SubscriptionQueue::SubscriptionQueue(Account& account, IsolateInterface& front) : account_(account), front_(front) {}

SubscriptionQueue::~SubscriptionQueue() {
  *alive_ = false;
  for (auto& [type, timer] : rlsTimers_) timer.cancel();
}

std::shared_ptr<PjSubscription> SubscriptionQueue::make(std::string identifier, NamedUri uri, std::string type,
                                                        int priority) {
  // Every subscription reports to the queue, also a resource-list one: a
  // list the server refuses must not hold the queue for ever.
  return std::make_shared<PjSubscription>(
      account_, front_, std::move(identifier), std::move(uri), std::move(type), priority,
      [this](PjSubscription& subscription, FailureType failure) { onSubscriptionState(subscription, failure); });
}

std::shared_ptr<PjSubscription> SubscriptionQueue::getSubscription(const std::string& key) const {
  auto it = subscriptions_.find(key);
  return it == subscriptions_.end() ? nullptr : it->second;
}

// Compares the object and not just the key: a subscription that was removed and then added again
// under the same identifier is a different object, and late reports of the old one must not count
// as the new one's.
std::shared_ptr<PjSubscription> SubscriptionQueue::held(const PjSubscription& subscription) const {
  auto found = getSubscription(subscription.identifier);
  return found.get() == &subscription ? found : nullptr;
}

std::vector<std::string> SubscriptionQueue::identifiers() const {
  std::vector<std::string> keys;
  for (const auto& [key, subscription] : subscriptions_) keys.push_back(key);
  return keys;
}

std::vector<std::string> SubscriptionQueue::queued() const {
  auto order = queue_;
  // The stable sort keeps arrival order among equal priorities, which matches min_element in
  // takeOneFromQueue, as that picks the first of equals. Arrivals a(10), b(5), c(5) are listed as
  // b, c, a.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a->priority < b->priority; });
  std::vector<std::string> ids;
  for (const auto& subscription : order) ids.push_back(subscription->identifier);
  return ids;
}

// ---- call control's requests -------------------------------------------------------

void SubscriptionQueue::addSubscription(const std::shared_ptr<Subscription>& subscription) {
  std::string identifier;
  try {
    identifier = subscription->identifier();
  } catch (const std::logic_error& e) {
    kLog.warning("subscription without SIP URI ignored", e.what());
    return;
  }
  // A repeated request makes no second object; it only queues the held one again if that is
  // neither subscribed nor waiting for its retry.
  if (auto existing = getSubscription(identifier)) {
    // One that waits for its retry after a failure comes back by it.
    if (!existing->subscribed() && !existing->waitsForRetry()) prioritize(existing);
    return;
  }
  const std::string& type = subscription->type;
  // The list is held under its type, so "dialog" and "presence" have at most one list each. Its
  // target is the first member's URI with the user replaced: a member at alice on some host makes
  // the list address rls on that host.
  if (account_.rlsSupported() && (type == "dialog" || type == "presence")) {
    auto list = getSubscription(type);
    if (!list) {
      NamedUri target = subscription->uri;
      target.uri->user = "rls";
      list = make(type, std::move(target), type, 10);
      subscriptions_[type] = list;
    }
    list->members.push_back(subscription);
    // Restarting the timer gathers a burst of members into one start. Members added at 0, 150 and
    // 300 ms lead to a single prioritize at about 500 ms.
    rlsTimers_[type].cancel();
    std::weak_ptr<bool> alive = alive_;
    rlsTimers_[type] = rt::startTimer(kRlsDelay, [this, alive, type] {
      // The weak pointer expires with the queue, so a timer that still fires afterwards returns
      // before using this.
      if (!alive.lock()) return;
      // A list that waits for its retry takes its new members along then.
      if (auto pending = getSubscription(type); pending && !pending->waitsForRetry()) prioritize(pending);
    });
    return;
  }
  auto created = make(identifier, subscription->uri, type, subscription->priority);
  subscriptions_[identifier] = created;
  prioritize(created);
}

void SubscriptionQueue::removeSubscription(const std::shared_ptr<Subscription>& subscription) {
  std::string identifier;
  try {
    identifier = subscription->identifier();
  } catch (const std::logic_error&) {
    return;
  }
  auto found = getSubscription(identifier);
  if (!found) return;
  // It is taken out of the map, the queue and both slots before unsubscribe, so a report it makes
  // from then on finds it neither held nor current and cannot queue it again. The local pointer
  // keeps the object alive meanwhile.
  subscriptions_.erase(identifier);
  std::erase(queue_, found);
  if (current_ == found) current_.reset();
  if (waiting_ == found) waiting_.reset();
  if (found->subscribed()) found->unsubscribe();
}

void SubscriptionQueue::resubscribeSubscription(const std::string& identifier) {
  auto found = getSubscription(identifier);
  if (!found) return;
  // The flag makes takeOneFromQueue call resubscribe instead of subscribe(true) when its turn
  // comes.
  if (account_.mode() == Mode::registered) found->refreshRequested = true;
  prioritize(found);
}

void SubscriptionQueue::updateSubscriptions() {
  kLog.fine("updating " + std::to_string(subscriptions_.size()) + " subscriptions");
  queue_.clear();
  // Those that wait for their retry after a failure come back by it, not
  // with every registration: a registrar that drops the connection for a
  // refused SUBSCRIBE would otherwise have it again at once, for ever.
  for (const auto& [key, subscription] : subscriptions_) {
    if (!subscription->waitsForRetry()) queue_.push_back(subscription);
  }
  takeOneFromQueue();
}

void SubscriptionQueue::checkSubscriptions() {
  if (account_.mode() != Mode::registered || front_.lastAppState == AppLifecycleState::paused) return;
  for (const auto& [key, subscription] : subscriptions_) {
    if ((subscription->state == SubscriptionState::none || subscription->state == SubscriptionState::terminated) &&
        !subscription->waitsForRetry()) {
      prioritize(subscription);
    }
  }
}

rt::Task<bool> SubscriptionQueue::removeAllSubscriptions(bool clearUnsubscribed, std::optional<rt::Duration> timeout) {
  queue_.clear();
  current_.reset();
  bool allEnded = true;
  if (account_.mode() == Mode::registered || account_.mode() == Mode::unregistering) {
    // A copy, because subscriptions_ can change while this coroutine is suspended; the copy also
    // keeps the objects alive until they have ended.
    auto ending = subscriptions_;
    for (const auto& [key, subscription] : ending) subscription->unsubscribe();
    const auto start = rt::now();
    std::weak_ptr<bool> alive = alive_;
    while (true) {
      std::vector<std::shared_ptr<PjSubscription>> open;
      for (const auto& [key, subscription] : ending) {
        if (subscription->unsubscribing) open.push_back(subscription);
      }
      if (open.empty()) break;
      // The time is checked once per poll, so the wait can overrun the limit by up to about one
      // interval: with a timeout of 250 ms the checks at about 0, 100 and 200 ms go on, and the
      // one at 300 ms gives up.
      if (timeout && rt::now() - start >= *timeout) {
        for (const auto& subscription : open) subscription->assumeTerminated();
        kLog.warning("timeout waiting for subscriptions to respond to unregister, giving up");
        allEnded = false;
        break;
      }
      auto pause = rt::delay(kEndPoll);
      co_await pause;
      // The queue may have been destroyed during the pause, so no member may be used before this
      // check.
      if (!alive.lock()) co_return false;
    }
  }
  // Unless cleared, the ended subscriptions stay in the map, and updateSubscriptions can queue
  // them again.
  if (clearUnsubscribed) subscriptions_.clear();
  co_return allEnded;
}

void SubscriptionQueue::clearSubscriptionQueue() { queue_.clear(); }

// ---- the queue ---------------------------------------------------------------------

bool SubscriptionQueue::canTakeOneFromQueue() const {
  // The app state counts only under forceIosBehavior, where nothing starts unless the app is
  // resumed.
  return account_.mode() == Mode::registered && front_.knownCalls().empty() &&
         (!front_.forceIosBehavior || front_.lastAppState == AppLifecycleState::resumed);
}

void SubscriptionQueue::prioritize(const std::shared_ptr<PjSubscription>& subscription) {
  bool wasEmpty = queue_.empty();
  // Leaves at most one entry per identifier. One queued again moves behind others of the same
  // priority.
  std::erase_if(queue_, [&](const auto& queued) { return queued->identifier == subscription->identifier; });
  queue_.push_back(subscription);
  // Starts at once only if nothing was queued or current before; otherwise the entry waits until
  // the queue is next asked to take one.
  if (wasEmpty && !current_) takeOneFromQueue();
}

void SubscriptionQueue::takeOneFromQueue() {
  if (queue_.empty()) return;
  if (!canTakeOneFromQueue()) {
    kLog.fine("not taking from queue, since not resumed/ready");
    return;
  }
  // An expired current one does not block: it is replaced below, so an answer that does not come
  // cannot hold the queue for ever.
  if (current_ && !current_->expired()) {
    kLog.fine("will not take a new one, there is a current one not expired");
    return;
  }
  auto first = std::min_element(queue_.begin(), queue_.end(),
                                [](const auto& a, const auto& b) { return a->priority < b->priority; });
  current_ = *first;
  // Removed before it is started, so a report made during the start finds it as current and no
  // longer queued.
  queue_.erase(first);
  if (current_->refreshRequested) {
    current_->resubscribe();
  } else {
    current_->subscribe(true);
  }
}

void SubscriptionQueue::removeCurrentSubscription(const PjSubscription& subscription) {
  if (current_.get() != &subscription) {
    kLog.fine("not the current subscription: " + subscription.toString());
    return;
  }
  // Once subscribed, it needs no further start, so an entry queued in the meantime is dropped.
  if (subscription.subscribed()) std::erase(queue_, current_);
  // Must come before taking the next one, as an unexpired current_ would make takeOneFromQueue
  // return without starting anything.
  current_.reset();
  takeOneFromQueue();
}

void SubscriptionQueue::onSubscriptionState(PjSubscription& subscription, FailureType failure) {
  // Releasing it may drop the last other reference while it reports.
  auto keep = subscription.shared_from_this();
  switch (failure) {
    case FailureType::ok: return;
    case FailureType::isQueuedLater: removeCurrentSubscription(subscription); return;
    case FailureType::requeueNow: {
      // The subscription the queue was told to wait for restarts directly, without a new turn,
      // while its retry count is below 5. From 5 on it goes through the queue like others.
      if (waiting_.get() == &subscription && subscription.retryCount() < kRestartRetryLimit) {
        waiting_.reset();
        if (front_.forceIosBehavior && front_.lastAppState == AppLifecycleState::paused) {
          kLog.info("stop trying, not active anymore");
        } else {
          subscription.subscribe(true);
        }
        return;
      }
      // Only a subscription still held goes back into the queue.
      auto self = held(subscription);
      if (!self) return;
      if (subscription.retryCount() >= kRestartRetryLimit) {
        // A higher number is taken later, so one that keeps failing yields to others. With
        // priority 1 and a retry count of 5 it becomes 6; a further report at count 6 makes it 12.
        subscription.priority += static_cast<int>(subscription.retryCount());
      }
      // Read before prioritize, which may itself start this subscription and make it current.
      // Testing afterwards would release the one just started.
      bool wasCurrent = current_ == self;
      prioritize(self);
      if (wasCurrent) removeCurrentSubscription(subscription);
      return;
    }
    // held gives null for a subscription already removed, so waiting_ is then emptied.
    case FailureType::stopAndWaitForThis: waiting_ = held(subscription); return;
  }
}

// ---- engine events ---------------------------------------------------------------------

void SubscriptionQueue::onNotify(const Json& event) {
  std::string identifier = optionalText(event, "identifier").value_or("null");
  auto subscription = getSubscription(identifier);
  if (!subscription) {
    kLog.info("onNotify2 " + identifier + " got no active subscription");
    return;
  }
  subscription->onNotify(event);
  if (current_ == subscription) removeCurrentSubscription(*subscription);
}

void SubscriptionQueue::onStateChanged(const Json& event) {
  auto identifier = optionalText(event, "identifier");
  if (!identifier) {
    kLog.info("subscription state without identifier: " + dumped(event));
    return;
  }
  if (auto subscription = getSubscription(*identifier)) {
    subscription->onStateChanged(event);
  } else {
    // A state for an identifier not held, such as that of a subscription just removed, is still
    // passed on with the front.
    PjSubscription::sendStateChanged(*identifier, event, front_);
  }
}

void SubscriptionQueue::onRefreshNeeded(const Json& event) {
  auto identifier = optionalText(event, "identifier");
  if (!identifier) {
    kLog.info("no identifier in onSubscriptionRefreshNeeded: " + dumped(event));
    return;
  }
  resubscribeSubscription(*identifier);
}

bool SubscriptionQueue::handleCallStatus(const std::string& request, const std::string& identifier,
                                         std::int64_t status) {
  auto subscription = getSubscription(identifier);
  if (!subscription) return false;
  subscription->handleCallStatus(request, status);
  return true;
}

}  // namespace pj
