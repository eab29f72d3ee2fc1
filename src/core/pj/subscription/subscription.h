#pragma once
// Subscriptions of the main worker. Listeners that want the same event of
// the same party (user@host "#" event type) share one SubscriptionContainer
// and so one SIP subscription: the container asks the SIP worker to
// subscribe when its first listener arrives and to unsubscribe when its
// last one leaves, and hands every new NOTIFY to all of its listeners.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/identity_params.h"
#include "helper/json.h"
#include "helper/observe.h"
#include "pj/subscription/subscription_body.h"
#include "pj/types/named_uri.h"
#include "pj/types/sip_message.h"

namespace pj {

enum class SubscrChange { receivedNotify, terminated };
using SubscrEvent = ChangeEvent<SubscrChange>;

class SubscriptionContainer;

// What every subscription names: party, event package, name, priority.
class SubscriptionBase : public Notifier<SubscrEvent> {
 public:
  SubscriptionBase(std::string name, NamedUri uri, std::string type, int priority);

  NamedUri uri;
  std::string type;  // "presence", "dialog" or "message-summary"
  std::string name;
  int priority;

  // user@host of the SIP URI, "#", the type. Throws std::logic_error when
  // the uri holds no SIP URI.
  std::string identifier() const;
};

class Subscription : public SubscriptionBase {
 public:
  using NotifyCallback = std::function<void(const HeaderMap& headers, const SubscriptionBody& body)>;
  using TerminatedCallback = std::function<void(const std::string& cause, const std::optional<SipMessage>& message)>;

  Subscription(std::string name, NamedUri uri, std::string type, int priority = 10);

  // A feature's subscription to a number of the identity's PBX.
  static std::shared_ptr<Subscription> fromNr(std::string name, const std::string& number,
                                              const helper::IdentityParams* identity, NotifyCallback onNotify,
                                              TerminatedCallback onTerminated, int priority, std::string type);
  // Null for null; needs "uri" (ConfigFormatError / std::invalid_argument
  // otherwise); "name" defaults to the uri's puiName, "type" to "dialog",
  // "priority" to 10.
  static std::shared_ptr<Subscription> fromJson(const Json& map);
  // {"name", "uri", "type", "priority"}.
  Json toJson() const;
  // sub<"u*…#dialog">, the uri in its log form.
  std::string toString() const;

  SubscriptionContainer* container() const { return container_; }
  // Throws std::logic_error ("already registered to ...") when it belongs
  // to a container.
  void addedToContainer(SubscriptionContainer* container);
  // Only its own container may remove it (std::logic_error otherwise); it
  // then forgets the container and drops all of its listeners.
  void removedFromContainer(SubscriptionContainer* container);

  // The notify callback, then receivedNotify.
  void onNotify(const HeaderMap& headers, const SubscriptionBody& body);
  // The terminated callback, then terminated.
  void onTerminated(const std::string& cause, const std::optional<SipMessage>& message);

  NotifyCallback notifyCallback;
  TerminatedCallback terminatedCallback;

 private:
  SubscriptionContainer* container_ = nullptr;
};

class SubscriptionContainer {
 public:
  using Sender = std::function<void(Json message)>;

  explicit SubscriptionContainer(Sender sender);
  ~SubscriptionContainer();
  SubscriptionContainer(const SubscriptionContainer&) = delete;
  SubscriptionContainer& operator=(const SubscriptionContainer&) = delete;

  // The first listener sends {"what": "subscribe", "subscription": ...}.
  void add(const std::shared_ptr<Subscription>& subscription);
  // The last listener leaving sends "unsubscribe" and resets lastVersion
  // to -1; an unknown subscription is logged and ignored.
  void remove(const std::shared_ptr<Subscription>& subscription);

  // A "notify" message: delivered to every listener only when its
  // "lastVersion" is above the stored one. A message without a "headers"
  // map keeps the headers of the previous NOTIFY.
  void onNotify(const Json& data);
  // A "subscriptionState" message: every listener hears the end (cause
  // "unknown" when absent); lastVersion goes back to -1, listeners stay.
  void onTerminated(const Json& data);

  const std::vector<std::shared_ptr<Subscription>>& subscriptions() const { return subscriptions_; }
  long long lastVersion() const { return lastVersion_; }
  const std::optional<SubscriptionBody>& body() const { return body_; }
  const HeaderMap& headers() const { return headers_; }
  std::string toString() const;

 private:
  std::string name() const;

  std::vector<std::shared_ptr<Subscription>> subscriptions_;
  Sender sender_;
  long long lastVersion_ = -1;
  std::optional<SubscriptionBody> body_;
  HeaderMap headers_;
};

}  // namespace pj
