/*
 * Connects listeners in the main worker with subscriptions held by the SIP worker. Messages go out
 * through the container's Sender; incoming NOTIFY and termination data enter at the container,
 * which passes them to each Subscription, and that runs its callback and then notifies its
 * observers. Membership is recorded on both sides: the container holds shared pointers, the
 * subscription a plain back pointer that is cleared on removal or when the container is destroyed.
 * The stored version decides which NOTIFY messages are delivered.
 */
#include "pj/subscription/subscription.h"

#include <algorithm>
#include <stdexcept>

#include "logging/logger.h"
#include "pj/messages/json_fields.h"
#include "pj/messages/port_message.h"

namespace pj {
namespace {
const logging::Logger kSubLog("subscription");
const logging::Logger kContainerLog("subscription_container");
}  // namespace

SubscriptionBase::SubscriptionBase(std::string name, NamedUri uri, std::string type, int priority)
    : uri(std::move(uri)), type(std::move(type)), name(std::move(name)), priority(priority) {}

std::string SubscriptionBase::identifier() const {
  if (!uri.uri) throw std::logic_error("subscription without SIP URI: " + uri.toString());
  return uri.uri->userAtHost() + "#" + type;
}

Subscription::Subscription(std::string name, NamedUri uri, std::string type, int priority)
    : SubscriptionBase(std::move(name), std::move(uri), std::move(type), priority) {}

std::shared_ptr<Subscription> Subscription::fromNr(std::string name, const std::string& number,
                                                   const helper::IdentityParams* identity, NotifyCallback onNotify,
                                                   TerminatedCallback onTerminated, int priority, std::string type) {
  auto sub = std::make_shared<Subscription>(std::move(name), NamedUri(number, identity), std::move(type), priority);
  // Either callback may be empty; onNotify and onTerminated test it before the call.
  sub->notifyCallback = std::move(onNotify);
  sub->terminatedCallback = std::move(onTerminated);
  return sub;
}

std::shared_ptr<Subscription> Subscription::fromJson(const Json& map) {
  if (map.is_null()) return nullptr;
  NamedUri uri = NamedUri::fromJson(requireObject(map, "uri"));
  // The uri has to be read first, since its puiName is the fallback for the name.
  std::string name = optionalText(map, "name").value_or(uri.puiName());
  std::string type = optionalText(map, "type").value_or("dialog");
  int priority = static_cast<int>(optionalInt(map, "priority").value_or(10));
  return std::make_shared<Subscription>(std::move(name), std::move(uri), std::move(type), priority);
}

Json Subscription::toJson() const {
  return Json{{"name", name}, {"uri", uri.toJson()}, {"type", type}, {"priority", priority}};
}

std::string Subscription::toString() const {
  // Without a SIP URI the part before "#" stays empty, whereas identifier() throws.
  return "sub<\"" + (uri.uri ? uri.uri->toLog() : std::string()) + "#" + type + "\">";
}

void Subscription::addedToContainer(SubscriptionContainer* container) {
  // A subscription has one container at a time and must be removed from it before another can take
  // it.
  if (container_) throw std::logic_error("already registered to " + container_->toString());
  container_ = container;
}

void Subscription::removedFromContainer(SubscriptionContainer* container) {
  if (container_ != container) throw std::logic_error("removed from a container it did not belong to");
  container_ = nullptr;
  // notifyCallback and terminatedCallback stay set, so after a new add() they work again, while
  // observers have to register anew.
  deregisterAll();
}

void Subscription::onNotify(const HeaderMap& headers, const SubscriptionBody& body) {
  kSubLog.fine(toString() + ": onNotify");
  if (notifyCallback) notifyCallback(headers, body);
  notify(SubscrEvent{SubscrChange::receivedNotify});
}

void Subscription::onTerminated(const std::string& cause, const std::optional<SipMessage>& message) {
  if (terminatedCallback) terminatedCallback(cause, message);
  notify(SubscrEvent{SubscrChange::terminated});
}

SubscriptionContainer::SubscriptionContainer(Sender sender) : sender_(std::move(sender)) {}

SubscriptionContainer::~SubscriptionContainer() {
  // Subscriptions may outlive the container through other shared pointers, so their back pointers
  // are cleared here. No unsubscribe message is sent on this path.
  for (auto& sub : subscriptions_) {
    if (sub->container() == this) sub->removedFromContainer(this);
  }
}

std::string SubscriptionContainer::name() const {
  // Takes the name of the listener that has been here longest, so it can change when that one
  // leaves.
  return subscriptions_.empty() ? "unknown subscription" : subscriptions_.front()->name;
}

std::string SubscriptionContainer::toString() const { return "container<" + name() + ">"; }

void SubscriptionContainer::add(const std::shared_ptr<Subscription>& subscription) {
  bool first = subscriptions_.empty();
  // Throws when the subscription already has a container; as this comes before push_back, the list
  // is then unchanged.
  subscription->addedToContainer(this);
  subscriptions_.push_back(subscription);
  if (!first) return;
  kContainerLog.fine("subscribe to " + name() + " now");
  // Carries the first listener's data. Later listeners join without a message, so their name and
  // priority are not sent.
  sender_(encodeMessage(MessageFlow::toSipWorker, What::subscribe, {{"subscription", subscription->toJson()}}));
}

void SubscriptionContainer::remove(const std::shared_ptr<Subscription>& subscription) {
  auto it = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
  if (it == subscriptions_.end()) {
    kContainerLog.fine("subscription " + subscription->toString() + " is not known by us");
    return;
  }
  // Kept for the log line below, because name() gives "unknown subscription" once the list is
  // empty.
  std::string was = name();
  subscriptions_.erase(it);
  subscription->removedFromContainer(this);
  if (!subscriptions_.empty()) return;
  kContainerLog.fine("starting unsubscribe timer for " + was + " now");
  sender_(encodeMessage(MessageFlow::toSipWorker, What::unsubscribe, {{"subscription", subscription->toJson()}}));
  // A new first listener can then accept versions from 0 up. body_ and headers_ keep their last
  // contents.
  lastVersion_ = -1;
}

void SubscriptionContainer::onNotify(const Json& data) {
  if (data.is_null()) {
    kContainerLog.info(name() + " got notify but data was null");
    return;
  }
  auto version = requireInt(data, "lastVersion");
  kContainerLog.finer(name() + " got notify with version: " + (fieldOf(data, "version") ? data["version"].dump() : "null") +
                      ", lastVersion: " + std::to_string(lastVersion_) +
                      ", subscriptions: " + std::to_string(subscriptions_.size()));
  // With 3 stored, versions 2 and 3 are dropped and 4 is delivered.
  if (version <= lastVersion_) return;
  lastVersion_ = version;
  body_ = SubscriptionBody::fromJson(requireObject(data, "body"));
  if (const Json* headers = fieldOf(data, "headers"); headers && headers->is_object()) {
    headers_ = HeaderMap::fromJson(*headers);
  }
  // A copy: a listener may leave while it is told.
  auto listeners = subscriptions_;
  // The copied shared pointers keep a listener alive that leaves meanwhile, and it still gets this
  // NOTIFY.
  for (auto& sub : listeners) sub->onNotify(headers_, *body_);
}

void SubscriptionContainer::onTerminated(const Json& data) {
  if (data.is_null()) return;
  std::string cause = optionalText(data, "cause").value_or("unknown");
  std::optional<SipMessage> message;
  if (const Json* m = fieldOf(data, "message")) message = SipMessage::from(*m);
  auto listeners = subscriptions_;
  for (auto& sub : listeners) sub->onTerminated(cause, message);
  // With -1 stored, a renewed subscription may count its versions from 0 again and still be
  // delivered.
  lastVersion_ = -1;
}

}  // namespace pj
