/*
 * Subscribes to a feature code through call control and dials codes to switch the feature. start()
 * stores the notify callback and has baseStart() create the subscription; its NOTIFYs arrive in
 * receivedNotify() and its end in onTerminated(), which makes room for a new start. stop() asks
 * for removal and leaves the subscription held until that end is reported.
 */
#include "feature_handling/feature_handler.h"

#include "call/call_control_services.h"
#include "helper/reg_state_mixin.h"
#include "pj/types/encode_decode.h"

namespace feature_handling {

// Every level is checked before it is entered, so a missing or differently shaped part, such as an
// array of dialogs, reads as off.
bool featureCodeIsOn(const Json& xmlMap) {
  if (!xmlMap.is_object()) return false;
  auto info = xmlMap.find("dialog-info");
  if (info == xmlMap.end() || !info->is_object()) return false;
  auto dialog = info->find("dialog");
  if (dialog == info->end() || !dialog->is_object()) return false;
  auto state = dialog->find("state");
  return state != dialog->end() && state->is_string() && *state == "trying";
}

std::string decodeFeatureCode(const std::string& code) {
  try {
    return pj::EncodeDecode::percentDecode(code);
  } catch (const pj::UriDecodeError&) {
    return code;
  }
}

LoggingSubscription::LoggingSubscription(std::string loggerName, std::string number, std::string name, int priority,
                                         std::string eventType)
    : log_(std::move(loggerName)),
      number_(std::move(number)),
      name_(std::move(name)),
      priority_(priority),
      eventType_(std::move(eventType)) {}

bool LoggingSubscription::baseStart(Terminated onTerminated) {
  // Replaced even when the start is refused below, so the end of a running subscription goes to
  // the latest caller.
  terminated_ = std::move(onTerminated);
  if (subscription_) {
    log_.info("refusing to start a new subscription while old one still exists");
    return false;
  }
  auto& cc = callControl();
  if (!isUnregisteredMode(cc.mode()) && cc.bootCompleted() && cc.mode() == pj::Mode::registered) {
    // The callbacks own nothing: self_ goes with this object, after which lock() gives null and a
    // late NOTIFY is dropped.
    std::weak_ptr<LoggingSubscription*> weak = self_;
    const helper::IdentityParams params = cc.identity().params();
    // The target is made from the decoded code: the SIP side escapes it once.
    subscription_ = pj::Subscription::fromNr(
        name_, decodeFeatureCode(number_), &params,
        [weak](const pj::HeaderMap& headers, const pj::SubscriptionBody& body) {
          if (auto owner = weak.lock()) (*owner)->receivedNotify(headers, body);
        },
        [weak](const std::string& cause, const std::optional<pj::SipMessage>& message) {
          if (auto owner = weak.lock()) (*owner)->onTerminated(cause, message);
        },
        priority_, eventType_);
    // Outlives subscription_, so baseStop() can still look the subscription up in call control
    // after onTerminated() has let it go.
    identifier_ = subscription_->identifier();
    cc.addSubscription(subscription_);
    return true;
  }
  log_.info("unable to start a new subscription, registration not ready");
  return false;
}

void LoggingSubscription::baseStop(Terminated onTerminated) {
  auto& cc = callControl();
  std::shared_ptr<pj::Subscription> subscription = subscription_;
  if (!subscription && identifier_) {
    if (auto* container = cc.getSubscription(*identifier_); container && !container->subscriptions().empty()) {
      subscription = container->subscriptions().front();
    }
  }
  if (!subscription) {
    log_.fine("cannot stop non-existent subscription");
    return;
  }
  terminated_ = std::move(onTerminated);
  // Unless call control has booted and is registered, no removal is asked for and the subscription
  // stays held.
  if (cc.bootCompleted() && cc.mode() == pj::Mode::registered) cc.removeSubscription(subscription);
}

void LoggingSubscription::onTerminated(const std::string&, const std::optional<pj::SipMessage>&) {
  // Released before the callback runs, since baseStart() refuses while a subscription is held and
  // the callback may want to start anew.
  subscription_.reset();
  if (terminated_) {
    // Runs from a copy: a callback that calls baseStart() or baseStop() assigns terminated_, which
    // would otherwise destroy the function being executed.
    auto callback = terminated_;
    callback();
  }
}

// onCode is copied to the base, which is initialised first; moving it there would leave nothing
// reliable for onCode_.
FeatureHandler::FeatureHandler(std::string name, std::string loggerName, std::string offCode, std::string onCode,
                               int priority)
    : LoggingSubscription(std::move(loggerName), onCode, std::move(name), priority, "dialog"),
      offCode_(std::move(offCode)),
      onCode_(std::move(onCode)) {}

bool FeatureHandler::start(NotifyCallback onNotify, Terminated onTerminated) {
  onNotify_ = std::move(onNotify);
  return baseStart(std::move(onTerminated));
}

void FeatureHandler::stop(NotifyCallback onNotify, Terminated onTerminated) {
  onNotify_ = std::move(onNotify);
  baseStop(std::move(onTerminated));
}

void FeatureHandler::doFeatureCall(const std::optional<std::string>& nr) {
  // A non-empty argument wins over the prepared code, which stays unset until setNextTogglesOn()
  // is called.
  std::optional<std::string> code = nr && !nr->empty() ? nr : nextCode_;
  if (!code || code->empty()) {
    log_.fine("cannot toggle feature, no number set");
    return;
  }
  callControl().doCall(decodeFeatureCode(*code), true, false);
}

void FeatureHandler::receivedNotify(const pj::HeaderMap& headers, const pj::SubscriptionBody& body) {
  if (!onNotify_) return;
  // Copied because the callback may call start() or stop(), which replace onNotify_.
  auto callback = onNotify_;
  // A NOTIFY without XML is passed on as an empty object, which featureCodeIsOn() reads as off.
  callback(headers, body.xml.value_or(Json::object()));
}

}  // namespace feature_handling
