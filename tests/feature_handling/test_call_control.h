#pragma once
// Call control as the feature managers see it, for tests: mode and boot
// flag set by the test, the identity given, subscriptions filed in real
// SubscriptionContainers (their messages to the SIP worker recorded), calls
// recorded instead of dialled.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "call/call_control_services.h"

struct DialledCall {
  std::string number;
  bool hidden;
  bool holdOtherCalls;
};

class TestCallControl : public CallControlServices {
 public:
  std::optional<pj::Mode> mode() const override { return mode_; }
  bool bootCompleted() const override { return booted; }
  const Identity& identity() const override { return identityValue; }
  void addSubscription(const std::shared_ptr<pj::Subscription>& s) override { containerOf(s->identifier()).add(s); }
  void removeSubscription(const std::shared_ptr<pj::Subscription>& s) override {
    containerOf(s->identifier()).remove(s);
  }
  pj::SubscriptionContainer* getSubscription(const std::string& identifier) override {
    auto it = containers_.find(identifier);
    return it == containers_.end() ? nullptr : it->second.get();
  }
  void doCall(const std::string& number, bool hidden, bool holdOtherCalls) override {
    calls.push_back({number, hidden, holdOtherCalls});
  }
  rt::Task<std::shared_ptr<pj::UiCall>> placeCall(CallRequest request) override {
    placed.push_back(std::move(request));
    return rt::Task<std::shared_ptr<pj::UiCall>>::fromValue(placedCall);
  }
  bool isAtBastrion() const override { return atBastrion; }
  std::optional<Version> pbxVersion() const override { return version; }
  std::optional<SipStatus> registrationStatus() const override { return status; }
  void reRegister() override { reRegisters++; }
  ConnectivityManager* connectivityManager() const override { return connectivity; }

  // Reports a mode as the SIP worker would (regStateChanged after the turn).
  void setMode(std::optional<pj::Mode> mode) {
    mode_ = mode;
    notify({CcChange::regStateChanged});
  }
  // A NOTIFY for every listener of the identifier, its body converted XML.
  void deliverNotify(const std::string& identifier, const Json& xml) {
    if (auto* c = getSubscription(identifier)) {
      c->onNotify({{"lastVersion", ++version_},
                   {"body", {{"content", "<dialog-info/>"}, {"xml", xml}, {"type", "application"},
                             {"subtype", "dialog-info+xml"}}}});
    }
  }
  // A NOTIFY with a plain text body (message summaries).
  void deliverText(const std::string& identifier, const std::string& content) {
    if (auto* c = getSubscription(identifier)) {
      c->onNotify({{"lastVersion", ++version_},
                   {"body", {{"content", content}, {"type", "application"}, {"subtype", "simple-message-summary"}}}});
    }
  }
  // The identifier of the first subscription whose identifier holds `part`.
  std::string identifierWith(const std::string& part) const {
    for (const auto& [identifier, container] : containers_)
      if (identifier.find(part) != std::string::npos) return identifier;
    return "";
  }
  void deliverTermination(const std::string& identifier) {
    if (auto* c = getSubscription(identifier)) c->onTerminated({{"cause", "timeout"}});
  }

  Identity identityValue;
  bool booted = true;
  std::vector<DialledCall> calls;
  std::vector<CallRequest> placed;
  std::shared_ptr<pj::UiCall> placedCall;  // what placeCall gives
  std::vector<Json> sent;  // subscribe / unsubscribe messages
  bool atBastrion = false;
  std::optional<Version> version;
  std::optional<SipStatus> status;  // what registrationStatus gives
  int reRegisters = 0;
  ConnectivityManager* connectivity = nullptr;

 private:
  pj::SubscriptionContainer& containerOf(const std::string& identifier) {
    auto& slot = containers_[identifier];
    if (!slot) slot = std::make_unique<pj::SubscriptionContainer>([this](Json m) { sent.push_back(std::move(m)); });
    return *slot;
  }

  std::optional<pj::Mode> mode_;
  long long version_ = 0;
  std::map<std::string, std::unique_ptr<pj::SubscriptionContainer>> containers_;
};
