#pragma once
// Feature-code subscriptions: the PBX reports a feature's state through a
// "dialog" subscription to the feature's activation code (dialog state
// "trying" = on), and switches it when its on or off code is dialled.
//
// LoggingSubscription holds one subscription through call control;
// FeatureHandler adds the codes (held URL-encoded, "%23" for "#").
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/json.h"
#include "logging/logger.h"
#include "pj/subscription/subscription.h"

namespace feature_handling {

// The feature-code rule: on when the NOTIFY's dialog state is "trying".
bool featureCodeIsOn(const Json& xmlMap);

// "%23%238*211%23123" -> "##8*211#123"; a malformed escape stays as written.
std::string decodeFeatureCode(const std::string& code);

class LoggingSubscription {
 public:
  using Terminated = std::function<void()>;

  LoggingSubscription(std::string loggerName, std::string number, std::string name, int priority,
                      std::string eventType);
  virtual ~LoggingSubscription() = default;
  LoggingSubscription(const LoggingSubscription&) = delete;
  LoggingSubscription& operator=(const LoggingSubscription&) = delete;

  // True when a subscription was requested.
  bool baseStart(Terminated onTerminated);
  void baseStop(Terminated onTerminated);

  // The callbacks of the subscription.
  void onTerminated(const std::string& cause, const std::optional<pj::SipMessage>& message);
  virtual void receivedNotify(const pj::HeaderMap& headers, const pj::SubscriptionBody& body) = 0;

  bool holdsSubscription() const { return subscription_ != nullptr; }
  const std::string& name() const { return name_; }
  const std::string& number() const { return number_; }

 protected:
  logging::Logger log_;

 private:
  std::string number_;
  std::string name_;
  int priority_;
  std::string eventType_;
  std::shared_ptr<pj::Subscription> subscription_;
  std::optional<std::string> identifier_;
  Terminated terminated_;
  // Lets callbacks of a subscription outliving its owner see that it is gone.
  std::shared_ptr<LoggingSubscription*> self_ = std::make_shared<LoggingSubscription*>(this);
};

class FeatureHandler : public LoggingSubscription {
 public:
  using NotifyCallback = std::function<void(const pj::HeaderMap& headers, const Json& xmlMap)>;

  FeatureHandler(std::string name, std::string loggerName, std::string offCode, std::string onCode, int priority);

  bool start(NotifyCallback onNotify, Terminated onTerminated);
  void stop(NotifyCallback onNotify, Terminated onTerminated);
  void setNextTogglesOn(bool on) { nextCode_ = on ? onCode_ : offCode_; }
  // Dials `nr` (or the next code) decoded, as a hidden call holding nothing.
  void doFeatureCall(const std::optional<std::string>& nr = std::nullopt);

  void receivedNotify(const pj::HeaderMap& headers, const pj::SubscriptionBody& body) override;

  const std::string& onCode() const { return onCode_; }
  const std::string& offCode() const { return offCode_; }

 private:
  std::string offCode_;
  std::string onCode_;
  std::optional<std::string> nextCode_;
  NotifyCallback onNotify_;
};

// One entry of the PBX's group list.
struct NnidJson {
  std::string grpId;
  std::string name;
  std::string nr;
  Json json;

  // "Sales (612)", or "612" without a name.
  std::string getPuiName() const { return name.empty() ? nr : name + " (" + nr + ")"; }
  bool operator==(const NnidJson& other) const {
    return grpId == other.grpId && name == other.name && nr == other.nr;
  }
};

}  // namespace feature_handling

template <>
struct std::hash<feature_handling::NnidJson> {
  std::size_t operator()(const feature_handling::NnidJson& e) const noexcept {
    std::size_t h = std::hash<std::string>()(e.grpId);
    h = h * 31 + std::hash<std::string>()(e.name);
    return h * 31 + std::hash<std::string>()(e.nr);
  }
};
