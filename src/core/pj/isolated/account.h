#pragma once
// The SIP worker's one account: the configured identity inside the SIP
// engine. It registers and keeps the registration (modes, timers, retries,
// the maker's PBX recognised from the registrar's answer, network and IP
// changes, pause and resume, exit), places and announces calls, carries
// text messages and typing indications, asks the resource-list server with
// OPTIONS, keeps the subscriptions (SubscriptionQueue) and passes
// check-sync notices on.
//
// Every engine request goes out through pj::send; every engine event comes
// in through the endpoint, which calls the handlers of EndpointEvents.
// Timers run on rt::Clock.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/message_data.h"
#include "helper/observe.h"
#include "helper/retry_calculator.h"
#include "helper/version_helper.h"
#include "pj/isolated/endpoint.h"
#include "pj/isolated/isolate_interface.h"
#include "pj/isolated/subscription_queue.h"
#include "runtime/clock.h"

namespace pj {

enum class AccountChange { register_, created, destroyed, failure, noNetwork };
// register: the new Mode; failure: its description; others: none.
using AccountEventValue = std::variant<std::monostate, Mode, std::string>;
using AccountEvent = ChangeEvent<AccountChange, AccountEventValue>;

enum class NeedsRegister { ok, register_, reregister, alreadyPending };

class Account : public Notifier<AccountEvent>, public EndpointEvents {
 public:
  static constexpr std::chrono::seconds kRegisterReplyWait{20};
  static constexpr std::chrono::seconds kRegisterRateLimit{1};
  static constexpr std::chrono::seconds kFollowUp{1};
  static constexpr std::chrono::seconds kDisconnectDelay{1};
  static constexpr std::chrono::seconds kPendingRegister{5};
  static constexpr std::chrono::seconds kSubscriptionEndWait{3};
  static constexpr std::chrono::seconds kHeldBackCallWait{4};
  // After the engine reports the registrar's connection lost, attempts
  // follow 1 s, 2 s, ... at most 7 s apart for as long as each finds no
  // connection (at most a dozen a minute, and a registrar back after an
  // outage of any length is noticed within seconds); failures the registrar
  // answered, timeouts, and a registrar never reached wait as the
  // identity's policy says. A registration that held a minute starts the
  // policy's count afresh.
  static constexpr std::chrono::seconds kFastRetryStep{1};
  static constexpr std::chrono::seconds kFastRetryCap{7};
  static constexpr std::chrono::seconds kWorkingStretch{60};
  // A failure with the engine's "connectionDropped" (the registrar closed
  // the connection right after each registration, again and again): the
  // next attempt after 10 s, then 20 s, ... at most 10 min.
  static constexpr std::chrono::seconds kDropHold{10};
  static constexpr std::chrono::minutes kDropHoldCap{10};
  // The resource-list server is asked with OPTIONS after a registration,
  // again for the same one only after this.
  static constexpr std::chrono::minutes kOptionsRepeat{10};
  static constexpr std::int64_t kRegTimeoutAtMakerProxy = 432000;
  static constexpr std::int64_t kNoAccountStatus = 70004;

  explicit Account(IsolateInterface& front);
  ~Account() override;

  // Every subscription held and the queue that starts them.
  SubscriptionQueue& subscriptions() { return subscriptions_; }

  // State.
  Mode mode() const { return mode_; }
  // The engine's account id, -1 while there is none.
  std::int64_t id() const { return accId_.value_or(-1); }
  const std::optional<Identity>& identity() const { return identity_; }
  bool isAtBastrion() const { return isAtBastrion_; }
  const Version& pbxVersion() const { return pbxVersion_; }
  IpChangeMode ipChangeMode() const { return ipChangeMode_; }
  std::optional<rt::TimePoint> registrationExpires() const { return registrationExpires_; }
  bool rlsSupported() const { return rlsSupported_; }
  // Code 500 before the front is alive; code 0 with an empty text before any answer.
  SipStatus getLastRegStatus() const;
  // The registrar's status that came with the last failure, none when the
  // failure had no answer (a refused creation, a rejected domain, ...).
  std::optional<SipStatus> failureAnswerStatus() const { return failureAnswerStatus_; }
  // A wake-up's identity, taken before any registration.
  void adoptIdentity(const Identity& identity) { identity_ = identity; }
  bool wakeupPending = false;  // set and cleared by the front only

  // Registration.
  // True when it started creating or deleting the engine's account.
  rt::Task<bool> onNewIdSettings(bool enable, Identity identity, bool force = false);
  bool idChangeNeedsRegister(const Identity& identity) const;
  NeedsRegister needsRegister(const Identity& identity) const;
  void reRegister(const std::optional<Json>& headers = std::nullopt);
  rt::Task<void> shutdown(bool clearUnsubscribed);
  void handleConnectivityChanged(std::optional<bool> noticed, bool disconnected);
  rt::Task<void> pauseApp();
  bool doFullResumeApp();
  void startPendingRegister();
  void stopTimers();
  // The engine was destroyed while the process goes on: no timer or old
  // identity registers again; the next identity starts as at start.
  void forgetAfterExit();
  bool ipChangeInProgress() const;

  // Calls, messages, notifications.
  void call(NamedUri target, bool hidden = false, const std::optional<Json>& headers = std::nullopt);
  void sendMessage(const MessageData& data);
  void sendTypingIndication(const std::string& target, bool typing);
  void sendOptions(const std::string& target);
  void sendUnsolicitedNotify(const NamedUri& target, const Json& headers);
  void sendResumeNotify(const std::string& resumeCode);
  void setNextUuid(const std::optional<std::string>& callerId, const std::optional<std::string>& uuid);

  // Engine events.
  void onAccountAdded(const Json& event) override;
  void onRegStarted(const Json& event) override;
  void onRegState(const Json& event) override;
  void onDisconnected(const Json& event) override;
  void accountDeleted(const Json& event) override;
  void onIpChangeProgress(const Json& event) override;
  void onCallAdded(const Json& event) override;
  void onIncomingCall(const Json& event) override;
  void onMessage(const Json& event) override;
  void onMessageStatus(const Json& event) override;
  void onUnsolicitedNotify(const Json& event) override;
  void onUnsolicitedNotifyResponse(const Json& event) override;
  void onOptionsResponse(const Json& event) override;
  void onNotify(const Json& event) override;
  void onSubscriptionStateChanged(const Json& event) override;
  void onSubscriptionRefreshNeeded(const Json& event) override;
  bool handleSubscriptionResult(const std::string& request, const std::string& identifier,
                                std::int64_t status) override;
  // Call states go to the front.
  void onCallState(const Json& event) override { front_.sendCallState(event); }

  std::string toString() const;

 private:
  void setMode(Mode mode, const std::string& description = "", const std::optional<SipMessage>& message = std::nullopt);
  void setRegistered(const std::optional<SipMessage>& answer);
  void createAccount(const Identity& identity);
  void sendRegister(const Identity& identity);
  void sendDeleteAccount(std::int64_t id, bool deregister);
  rt::Task<void> deregisterAccount();
  void deleteAccountDelayed();
  void startRetryTimer(rt::Duration delay, bool afterRegistered);
  // The wait before the next attempt after a failure; none for no retry.
  std::optional<rt::Duration> retryDelay();
  // Follows how long registrations hold, for retryDelay().
  void noteRegisteredStretch(Mode before, Mode after);
  rt::Task<void> runRetry(bool afterRegistered);
  bool registerAttemptAllowed();
  // Any step of an IP change but none and completed (noticed included).
  bool ipChangeActive() const;
  bool otherAccount(const Json& event, const char* what) const;
  void answer(std::int64_t callId);
  void holdBackCall(Json request);
  void sendPendingCall();
  std::string messageIdFor(const MessageData& data) const;
  // Keeps a task running (and its frame alive) until it completes.
  void keep(rt::Task<bool> task);
  void keep(rt::Task<void> task);

  IsolateInterface& front_;
  SubscriptionQueue subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  Mode mode_ = Mode::idle;
  std::optional<std::int64_t> accId_;
  std::optional<Identity> identity_;
  bool isAtBastrion_ = false;
  Version pbxVersion_{0, 0, 0, std::nullopt, std::nullopt};
  IpChangeMode ipChangeMode_ = IpChangeMode::none;
  bool registerPending_ = false;
  rt::Timer registerReplyTimer_;
  std::optional<rt::TimePoint> nextRegisterAllowed_;
  std::optional<rt::TimePoint> lastModeChange_;
  std::optional<rt::TimePoint> registrationExpires_;
  std::optional<SipStatus> lastRegStatus_;
  std::optional<SipStatus> failureAnswerStatus_;
  bool suspended_ = false;
  std::optional<RetryCalculator> retryCalculator_;
  // What the engine said of the connection with the failure being handled.
  enum class FailedConnection { none, lost, notMade, dropped };
  FailedConnection failedConnection_ = FailedConnection::none;
  std::optional<rt::TimePoint> registeredSince_;
  bool workedSinceFailure_ = false;
  // Attempts since a connection was lost and none was made again; empty
  // while no such loss is pending.
  std::optional<std::int64_t> fastAttempts_;
  std::int64_t drops_ = 0;  // failures with "connectionDropped" since a registration that held
  std::optional<rt::TimePoint> holdUntil_;
  rt::Timer retryTimer_;
  rt::Timer disconnectTimer_;
  rt::Timer pendingRegisterTimer_;

  std::optional<Json> heldBackCall_;
  rt::Timer heldBackCallTimer_;
  std::map<std::string, MessageData> pendingMessages_;
  bool rlsSupported_ = false;
  std::string optionsAskedFor_;  // the registration and target of the last OPTIONS
  std::optional<rt::TimePoint> optionsSentAt_;
  std::map<std::string, std::string> callUuids_;
  std::vector<rt::Task<bool>> runningBool_;
  std::vector<rt::Task<void>> runningVoid_;
};

}  // namespace pj

template <>
struct EnumInfo<pj::AccountChange> {
  static constexpr std::string_view typeName = "AccountChange";
  static constexpr std::array<std::string_view, 5> names{"register", "created", "destroyed", "failure", "noNetwork"};
};
