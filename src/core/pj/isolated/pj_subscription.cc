/*
 * Runs one SUBSCRIBE dialog through its requests, the engine's state events and its retries. A
 * state event moves the state, may arm a short wait for the next one, and ends in a report to the
 * state callback; a termination first picks a retry delay from the SIP status. The retry timer
 * sends nothing itself: it reports requeueNow, and the receiver has to call subscribe() again. A
 * NOTIFY ends the waiting, normally resets the retry pace, and is converted asynchronously before
 * it goes to call control. Timers and the conversion hold weak pointers, so the object must be
 * owned by a shared_ptr.
 */
#include "pj/isolated/pj_subscription.h"

#include <algorithm>
#include <limits>

#include "helper/header_numbers.h"
#include "helper/xml_escape.h"
#include "logging/logger.h"
#include "pj/isolated/account.h"
#include "pj/isolated/isolate_interface.h"
#include "pj/isolated/pjsua_helper.h"
#include "pj/messages/json_fields.h"
#include "pj/messages/port_message.h"

namespace pj {
namespace {
const logging::Logger kLog("pj_subscription");

using std::chrono::duration_cast;
using std::chrono::seconds;

// None both when the event has no "message" and when its value cannot be turned into a SIP
// message.
std::optional<SipMessage> messageOf(const Json& event) {
  const Json* value = fieldOf(event, "message");
  return value ? SipMessage::from(*value) : std::nullopt;
}

}  // namespace

PjSubscription::PjSubscription(Account& account, IsolateInterface& front, std::string identifier, NamedUri uri,
                               std::string type, int priority, StateCallback stateCallback)
    : identifier(std::move(identifier)),
      uri(std::move(uri)),
      type(std::move(type)),
      priority(priority),
      account_(account),
      front_(front),
      stateCallback_(std::move(stateCallback)) {}

PjSubscription::~PjSubscription() {
  stateTimer_.cancel();
  retryTimer_.cancel();
}

std::string PjSubscription::toString() const {
  return "PjSubscription<" + (uri.uri ? uri.uri->toLog() : std::string()) + "#" + type + ">";
}

// Without a known expiry a subscription never counts as expired.
bool PjSubscription::expired() const { return expiresAt && *expiresAt < rt::now(); }

bool PjSubscription::subscribed() const {
  return state == SubscriptionState::active && !expired() && !unsubscribing;
}

std::int64_t PjSubscription::retryCount() const { return retryCalculator_ ? retryCalculator_->attempts() : 0; }

void PjSubscription::report(FailureType failure) {
  if (stateCallback_) stateCallback_(*this, failure);
}

// ---- requests ------------------------------------------------------------------

void PjSubscription::subscribe(bool force) {
  // Nothing is sent, reported or changed here, so the caller has to try again once the account is
  // registered.
  if (!account_.identity() || account_.mode() != Mode::registered) {
    kLog.info("account is not ready yet");
    return;
  }
  if (state == SubscriptionState::active) {
    if (!unsubscribing && !force) {
      kLog.info("_subscribe was called but already subscribed");
      return;
    }
    // The old dialog is dropped locally before the new request. This also clears unsubscribing,
    // without which a later unsubscribe() would be skipped as already queued.
    assumeTerminated();
  }
  // A transport already in the URI wins. The one added here is written into uri itself, so later
  // attempts keep it.
  if (uri.uri && !uri.uri->uriParams.contains("transport")) {
    uri.uri->uriParams.set("transport", account_.identity()->secure ? "TLS" : "TCP");
  }
  kLog.fine(type + " subscribe to [" + (uri.uri ? uri.uri->toLog() : std::string()) + "]");
  Json request = {{"what", "subscribe"},      {"accId", account_.id()},  {"target", uri.toString()},
                  {"type", type},             {"identifier", identifier}, {"expires", expires}};
  if (auto body = resourceListsBody()) {
    request["body"] = body->content;
    // The body's media type goes out joined, because "type" already holds the subscription's own
    // type in this request; "resubscribe" sends the two halves separately.
    request["contentType"] = *body->type + "/" + *body->subtype;
  }
  send(request);
}

void PjSubscription::resubscribe() {
  kLog.fine(type + " resubscribe to [" + (uri.uri ? uri.uri->toLog() : std::string()) + "]");
  Json request = {{"what", "resubscribe"}, {"identifier", identifier}};
  if (auto body = resourceListsBody()) {
    request["body"] = body->content;
    request["type"] = *body->type;
    request["subtype"] = *body->subtype;
  }
  send(request);
}

void PjSubscription::unsubscribe() {
  // The flag stays set until a TERMINATED event or assumeTerminated() clears it, so repeated calls
  // in between send one request.
  if (unsubscribing) {
    kLog.info("skipping new unsubscribe-request, already have one queued up");
    return;
  }
  unsubscribing = true;
  send(Json{{"what", "unsubscribe"}, {"identifier", identifier}});
}

// Changes the local state only: the engine is told nothing, and running timers go on.
void PjSubscription::assumeTerminated() {
  kLog.fine("discarding subscription " + toString());
  unsubscribing = false;
  state = SubscriptionState::terminated;
}

std::optional<SubscriptionBody> PjSubscription::resourceListsBody() const {
  if (members.empty()) return std::nullopt;
  std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<resource-lists xmlns=\"urn:ietf:params:xml:ns:resource-lists\"\n"
      "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      " <list>\n";
  for (const auto& member : members) {
    // A list subscription asks for one type, so a member of another type is left out and the rest
    // still go. If none matches, the document is sent with an empty list.
    if (member->type != type) {
      kLog.severe("the type of the subelement " + member->toString() + " does not match the rls type: " + type);
      continue;
    }
    // Escaped because a quote, ampersand or angle bracket in the URI text would break the
    // attribute.
    content += "   <entry uri=\"" + helper::escapeXml(member->uri.toString()) + "\" />\n";
  }
  content +=
      " </list>\n"
      "</resource-lists>\n";
  SubscriptionBody body;
  body.content = std::move(content);
  body.type = "application";
  body.subtype = "resource-lists+xml";
  return body;
}

void PjSubscription::handleCallStatus(const std::string& request, std::int64_t status) {
  // Zero is success; what follows then comes as state events.
  if (status == 0) return;
  kLog.info("call for " + request + " on " + toString() + " failed with " + std::to_string(status));
  // Must come before subscribe() below, which returns early while the state is active. A refused
  // "unsubscribe" ends here, with the subscription taken as terminated.
  assumeTerminated();
  if (request == "resubscribe") {
    // A refused refresh is answered with a new dialog at once, without waiting for a retry.
    subscribe();
  } else if (request == "subscribe") {
    // No state event follows a refused request: let the queue go on and
    // come back by the retry.
    report(FailureType::isQueuedLater);
    onFailure(1);
  }
}

// ---- state events ----------------------------------------------------------------

void PjSubscription::startStateTimer(const char* what) {
  // One wait at a time: the wait for the first NOTIFY replaces the one begun in SENT.
  stateTimer_.cancel();
  std::weak_ptr<PjSubscription> weak = weak_from_this();
  std::string waitedFor = what;
  stateTimer_ = rt::startTimer(kStateWait, [weak, waitedFor] {
    auto self = weak.lock();
    if (!self) return;
    kLog.fine("subscription " + self->toString() + " timed out " + waitedFor);
    // Reported before the retry is set up, so the queue is released whatever delay the retry gets.
    // The state at this moment then picks the delay: at least 32 s after ACCEPTED, otherwise the
    // steps that start from 2 s.
    self->report(FailureType::isQueuedLater);
    if (self->state == SubscriptionState::accepted) {
      // Taken, but no NOTIFY: the peer holds the subscription, and its
      // NOTIFY may still come; a new one only after a NOTIFY's time.
      self->setupRetryTimer(1, kStateRetryType, kFirstNotifyWait, kFirstNotifyWait);
    } else {
      self->setupRetryTimer(1, kStateRetryType, kStateRetryInterval);
    }
  });
}

void PjSubscription::onStateChanged(const Json& event) {
  auto stateName = optionalText(event, "stateName");
  auto cause = optionalText(event, "cause");
  kLog.fine("subscription state changed to " + stateName.value_or("null") + " - " + cause.value_or("null"));
  if (stateName == "SENT") {
    state = SubscriptionState::sent;
    startStateTimer("in SENT state");
    // SENT is the one state that reports nothing: the queue goes on waiting for an answer or for
    // the timer.
    return;
  }
  // Another event ends the wait, even one with a state name not handled below, which is then
  // reported as ok.
  stateTimer_.cancel();
  FailureType result = FailureType::ok;
  if (stateName == "TERMINATED") {
    // Read before unsubscribing is cleared below: a timeout that follows our own unsubscribe is
    // not the peer dropping us. onTerminated uses the flag to choose the quick retry.
    if (cause == "timeout" && !unsubscribing && !account_.isAtBastrion()) {
      kLog.info("subscription " + toString() + " timed out by the peer");
      timedOutByPeer = true;
    }
    unsubscribing = false;
    state = SubscriptionState::terminated;
    result = onTerminated(messageOf(event));
    sendStateChanged(identifier, event, front_);
    // The engine drops the old dialog before the report at the end, since that report can lead to
    // a new "subscribe" under the same identifier.
    send(Json{{"what", "removeSubscription"}, {"identifier", identifier}});
  } else if (stateName == "ACCEPTED") {
    // Taken, but it works only once a NOTIFY comes (a peer may take every
    // SUBSCRIBE and never notify): the retries start afresh then.
    state = SubscriptionState::accepted;
    // The ACCEPTED that answers a requested refresh uses up the flag and starts no wait for a
    // first NOTIFY.
    if (refreshRequested) {
      refreshRequested = false;
    } else {
      startStateTimer("waiting for first NOTIFY state");
    }
  } else if (stateName == "ACTIVE") {
    if (auto message = messageOf(event)) {
      if (const std::string* value = message->first(hdr::subscriptionState)) {
        // For example "active;expires=600" sets expiresAt to 600 seconds from now. A header
        // without that text leaves the previous expiry in place.
        if (auto n = helper::digitsValue(helper::digitsAfterFirst(*value, "active;expires="), helper::kMaxHeaderDigits)) {
          // An expiry the clock cannot hold keeps the period as it was.
          if (auto at = helper::afterSeconds(rt::now(), *n)) {
            expiresAt = *at;
          } else {
            kLog.fine("subscription expiry out of range: " + std::to_string(*n));
          }
        }
      }
    }
    state = SubscriptionState::active;
  }
  report(result);
}

// Does two things that belong together: it sets up this subscription's own retry, and it returns
// what the queue should do meanwhile. With stopAndWaitForThis the queue stands still until that
// retry reports.
FailureType PjSubscription::onTerminated(const std::optional<SipMessage>& message) {
  // An end without a SIP message is retried without delay once; if no NOTIFY comes in between, the
  // next such end waits.
  if (!message) {
    onFailure(0);
    return FailureType::isQueuedLater;
  }
  // A message without a status code is no response, so the reason is looked for in its
  // Subscription-State header. The quick path needs that exact text and the flag set in
  // onStateChanged; other ends follow the identity's policy.
  if (!message->status || !message->status->code) {
    const std::string* value = message->first(hdr::subscriptionState);
    if (state == SubscriptionState::terminated && timedOutByPeer && value && *value == "terminated;reason=timeout") {
      kLog.info("terminated with reason timeout");
      timedOutByPeer = false;
      // The timer is armed even when requeueNow is returned below. Its call also comes before
      // retryCount() is read, so the count is that of the calculator already in use for this end.
      setupRetryTimer(1, kStateRetryType, seconds(1));
      // At once after one that worked; one that times out again and again
      // comes back by its growing retry.
      return retryCount() <= 1 ? FailureType::requeueNow : FailureType::isQueuedLater;
    }
    onFailure(1);
    return FailureType::isQueuedLater;
  }
  const int code = *message->status->code;
  const std::string reason = message->status->text.value_or("");
  switch (code) {
    case 400:
    case 402:
    case 403:
    case 405:
    // Refusals that a quick repeat is unlikely to change: severity 10 stretches the wait to ten
    // times the policy's interval, within the maximum.
    case 406: onFailure(10); return FailureType::isQueuedLater;
    case 404: {
      const std::string user = uri.uri && uri.uri->user ? *uri.uri->user : std::string();
      // A user of five or more digits, such as 12345, goes straight to the long wait; 1234 or a
      // name is first retried at the normal pace.
      if (helper::allDigits(user) && user.size() > 4) {
        onFailure(10);
        return FailureType::isQueuedLater;
      }
      // The long wait starts after three attempts for presence and after five for other types.
      if (retryCount() >= (type == "presence" ? 3 : 5)) {
        onFailure(10);
        return FailureType::isQueuedLater;
      }
      // Only this exact reason text holds the queue. The linear 2 s pace applies if no calculator
      // exists yet; otherwise the existing one keeps its own.
      if (reason == "Account not found") {
        setupRetryTimer(1, RetryType::linear, seconds(2));
        return FailureType::stopAndWaitForThis;
      }
      onFailure(1);
      return FailureType::isQueuedLater;
    }
    case 423: {
      // The peer wants a longer expiry. From the default of 2700, a Min-Expires of 3600 gives 3600
      // and one of 0 doubles it to 5400. A missing, unreadable or too large value leaves the
      // expiry as it is, and the retry still follows.
      const std::string* minExpires = message->first(hdr::minExpires);
      auto value = minExpires ? helper::wholeNumber(*minExpires, true) : std::nullopt;
      // The engine takes the expiry as an int: a larger one would wrap.
      constexpr std::int64_t kMaxExpires = std::numeric_limits<int>::max();
      if (!value || *value > kMaxExpires) {
        kLog.fine("could not parse MIN_EXPIRES header " + (minExpires ? *minExpires : std::string("null")));
      } else if (*value > 0) {
        expires = *value;
      } else {
        expires = std::min<std::int64_t>(expires * 2, kMaxExpires);
      }
      kLog.fine("Subscription-expiry was set too short, will soon retry with " + std::to_string(expires) +
                " seconds. " + toString());
      // Severity 0 retries at once with the new expiry; a second refusal before a NOTIFY waits
      // instead, so two ends that keep disagreeing do not loop.
      onFailure(0);
      return FailureType::isQueuedLater;
    }
    case 481: setupRetryTimer(1, kStateRetryType, seconds(2)); return FailureType::isQueuedLater;
    case 503: {
      const std::string* retryAfter = message->first(hdr::retryAfter);
      // "30" or "30;duration=..." or "30 (comment)": the leading number counts.
      std::optional<std::int64_t> wait = retryAfter ? helper::leadingNumber(*retryAfter) : std::nullopt;
      // A missing, unreadable or zero Retry-After falls through to the policy's long wait.
      if (wait && *wait > 0) {
        kLog.fine("Service Unavailable, will retry in " + std::to_string(*wait) + " seconds as suggested. " +
                  toString());
        // It holds the queue while it waits: never longer than any other delay.
        auto delay = std::min<std::int64_t>(*wait, RetryCalculator::kMaxDelay.count());
        // Bypasses the calculator: the peer's own delay counts as no attempt and does not fix the
        // pace of later retries.
        startRetryTimer(duration_cast<rt::Duration>(seconds(delay)));
        return FailureType::stopAndWaitForThis;
      }
      onFailure(10);
      return FailureType::stopAndWaitForThis;
    }
    // Handled apart from the other 5xx codes, which wait ten times the policy's interval; this one
    // waits a single interval but holds the queue as they do.
    case 504: onFailure(1); return FailureType::stopAndWaitForThis;
    default: break;
  }
  // Covers the remaining 5xx codes and also 6xx ones such as 603.
  if (code >= 500) {
    onFailure(10);
    return FailureType::stopAndWaitForThis;
  }
  onFailure(1);
  // Remaining 4xx codes, such as 408, let the queue go on while their own retry runs.
  return code >= 400 ? FailureType::isQueuedLater : FailureType::ok;
}

// ---- retries -----------------------------------------------------------------------

void PjSubscription::onFailure(int severity) {
  // Without an identity the default policy applies, so a retry can still be set up.
  RetryObject policy = account_.identity() ? account_.identity()->subscriptionPolicy() : RetryObject();
  // The retries' pace is fixed by the first failure. When that was an
  // unanswered SUBSCRIBE (2 s, 4 s, ...), a refusal that follows still waits
  // its own policy's time: a registrar that is slow to refuse at first is
  // not asked again every few seconds.
  const seconds ownWait = std::min<seconds>(seconds(std::int64_t{policy.interval}) * severity,
                                            duration_cast<seconds>(RetryCalculator::kMaxDelay));
  // The last argument is a lower bound: with an interval of 30 s, severity 10 waits at least 300
  // s, or kMaxDelay if that is shorter. Severity 0 makes the bound zero.
  setupRetryTimer(severity, policy.type, seconds(policy.interval), ownWait);
}

void PjSubscription::setupRetryTimer(int severity, RetryType retryType, seconds interval, seconds atLeast) {
  // One retry at once until the next NOTIFY. A peer or engine that ends
  // every new dialog at once (no answer, no NOTIFY) would otherwise be
  // re-subscribed in a tight loop; the next one waits as an unanswered
  // SUBSCRIBE does.
  if (severity == 0 && retriedAtOnce_) {
    // Replaces the caller's values, so the call goes on below as a first-grade failure with the
    // pace of an unanswered SUBSCRIBE.
    severity = 1;
    retryType = kStateRetryType;
    interval = kStateRetryInterval;
  }
  if (severity == 0) {
    // Counts nothing and fixes no policy: the calculator is made by the
    // first failure that waits.
    startRetryTimer(rt::Duration::zero());
    return;
  }
  // Type and interval count only when the calculator is made. Later failures of another kind keep
  // the first pace until a NOTIFY resets it, which is why callers pass atLeast.
  if (!retryCalculator_) retryCalculator_.emplace(interval, retryType, "pj_subscription", identifier);
  auto delay = retryCalculator_->calculateRetryTime(severity);
  // Without a delay from the calculator no new timer is started, and one already running is left
  // alone.
  if (!delay) return;
  // The longer wait wins: a calculated 2 s with atLeast at 32 s gives 32 s.
  startRetryTimer(std::max(duration_cast<rt::Duration>(*delay), duration_cast<rt::Duration>(atLeast)));
}

void PjSubscription::startRetryTimer(rt::Duration delay) {
  // At most one retry is pending; the latest failure decides when it comes.
  retryTimer_.cancel();
  // Remembered until the next NOTIFY, so that setupRetryTimer grants no second retry without
  // delay.
  if (delay <= rt::Duration::zero()) retriedAtOnce_ = true;
  std::weak_ptr<PjSubscription> weak = weak_from_this();
  // Captures a weak pointer, so a pending retry does not keep a dropped subscription alive.
  retryTimer_ = rt::startTimer(delay, [weak] {
    if (auto self = weak.lock()) self->report(FailureType::requeueNow);
  });
}

// ---- NOTIFY ----------------------------------------------------------------------------

void PjSubscription::onNotify(const Json& event) {
  // Done before the message is read: even an unreadable NOTIFY shows that the peer answers.
  stateTimer_.cancel();
  retriedAtOnce_ = false;
  auto message = messageOf(event);
  if (!message) return;
  // It works: a later failure is retried from the first step. (A peer that
  // ends each new subscription at once with its first NOTIFY has not.)
  const std::string* subscriptionState = message->first(hdr::subscriptionState);
  // A NOTIFY without the header counts as working. One with "terminated;reason=timeout" keeps the
  // calculator, so the waits go on growing.
  if (!subscriptionState || !subscriptionState->starts_with("terminated")) retryCalculator_.reset();
  kLog.finer("onNotify");
  (void)deliverNotify(weak_from_this(), std::move(*message));
}

// Static, with a weak pointer and its own copy of the message, because the subscription may be
// destroyed while the conversion is suspended.
rt::Task<void> PjSubscription::deliverNotify(std::weak_ptr<PjSubscription> self, SipMessage message) {
  // Kept as received: it goes to call control next to the converted body and replaces that body
  // when the conversion fails.
  std::string content = message.body;
  auto convert = SubscriptionBody::createAsyncFrom(content, message.headers);
  SubscriptionBody body;
  try {
    body = co_await convert;
  } catch (const std::exception& e) {
    kLog.warning("NOTIFY body not readable, passed on as text", e.what());
    // Built from an empty text so that the unreadable content is not converted a second time; the
    // raw text is put in afterwards.
    body = SubscriptionBody::createFrom("", message.headers);
    body.content = content;
  }
  // Locked only after the conversion. If the subscription has gone by then, the NOTIFY is dropped
  // and nothing is sent.
  auto subscription = self.lock();
  if (!subscription) co_return;
  // Numbered after the conversion, so the numbers follow the order in which messages leave: the
  // first one sent has 1, and a dropped one leaves no gap.
  subscription->version += 1;
  subscription->front_.sendToCC(encodeMessage(MessageFlow::toCallControl, What::notify,
                                              {{"identifier", subscription->identifier},
                                               {"lastVersion", subscription->version},
                                               {"originalBody", content},
                                               {"headers", message.headers.toJson()},
                                               {"body", body.toJson()},
                                               {"version", subscription->version}}));
  kLog.finer("sending notify to cc " + subscription->identifier);
}

// Works from the event alone, without a subscription object. Fields missing from the event are
// sent as null, while "message" is left out unless it can be read.
void PjSubscription::sendStateChanged(const std::string& identifier, const Json& event, IsolateInterface& front) {
  Json fields = {{"identifier", identifier},
                 {"cause", event.contains("cause") ? event["cause"] : Json()},
                 {"state", event.contains("state") ? event["state"] : Json()},
                 {"stateName", event.contains("stateName") ? event["stateName"] : Json()}};
  if (auto message = messageOf(event)) fields["message"] = message->toJson();
  front.sendToCC(encodeMessage(MessageFlow::toCallControl, What::subscriptionState, fields));
}

}  // namespace pj
