#pragma once
// Call control: the main worker's telephony service and its only link to
// the SIP worker. It keeps the main worker's calls, serves
// "callControlPort", sends every request to "pjsipPort" (looked up before
// each send), follows the registration, holds the subscription containers,
// forwards network changes, decides the main call and the conference, rings
// for incoming calls and leads the end of booting and the exit.
//
// It is both what the calls use of it (pj::CallControlLink) and what the
// other services use (CallControlServices, installed while it lives).
//
//   auto& control = cc();                 // made on first use
//   co_await control.registerPortName(control.port().sendPort(), "init");
//   auto call = co_await control.doCall("200");
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call/call_control_services.h"
#include "call/repository_calls_view.h"
#include "config/config_listening.h"
#include "config/sip_status.h"
#include "connectivity/connectivity_manager.h"
#include "helper/app_state.h"
#include "helper/network_change.h"
#include "pj/call_services.h"
#include "pj/conference.h"
#include "pj/messages/port_message.h"
#include "pj/ui_call.h"
#include "runtime/clock.h"
#include "runtime/ports.h"
#include "runtime/task.h"

namespace contacts {
class ContactsManager;
}

namespace call_control {

using UiCallPtr = std::shared_ptr<pj::UiCall>;

// The optional parts of a dial.
struct DialOptions {
  std::optional<pj::NamedUri> uri;  // replaces the number; host set to the identity's domain
  bool hidden = false;              // a feature code: shown nowhere, no toasts
  std::optional<Json> headers;      // header name -> value
  bool holdOtherCalls = true;
  const pj::ViewContext* ctx = nullptr;  // where toasts go; none: no toasts
};

// The ringing notice's body: the subtitle's user, then "to" and the group,
// then "via" and the exchange; the subtitle itself when all are empty.
std::string ringingBody(const std::string& subtitle, const std::string& group, const std::string& exchange);

class CallControl : public CallControlServices,
                    public pj::CallControlLink,
                    public std::enable_shared_from_this<CallControl> {
 public:
  static constexpr rt::Duration kPortRetry{200};
  static constexpr rt::Duration kDialWait{6000};
  static constexpr rt::Duration kRegisterWait{10000};
  static constexpr rt::Duration kBusyToneFor{3000};
  static constexpr rt::Duration kBootRetry{500};
  static constexpr rt::Duration kUnlockSettle{1000};
  static constexpr rt::Duration kExitWait{60000};

  // Use cc() or create(); public for make_shared.
  explicit CallControl(std::unique_ptr<ConnectivitySource> connectivity);
  ~CallControl() override;

  // Makes the worker's call control over `connectivity` (the system's when
  // null) and installs it; replaces none that exists.
  static CallControl& create(std::unique_ptr<ConnectivitySource> connectivity = nullptr);
  // The worker's call control, null when none was made or it was disposed.
  static CallControl* existing();

  // --- The port and sending.
  rt::ReceivePort& port();
  // Registers the name "callControlPort" for `port`, freeing a taken name
  // and trying again every 200 ms until it succeeds.
  rt::Task<void> registerPortName(rt::SendPort port, std::string tag);
  // The SIP worker's message as received (text, map or bare kind).
  void onMessageFromPj(const Json& raw);
  void onMessageFromPj(pj::What what);

  // --- CallControlLink
  void sendToPj(const Json& message) override;
  const Identity& getIdentity() override;
  const Telephony& getTelephony() override;
  const pj::ViewContext* viewContext() const override { return viewContext_; }
  bool isMounted() const override { return mounted_; }
  void activateSpeaker(const std::string& uuid, bool active) override;

  // --- CallControlServices
  std::optional<pj::Mode> mode() const override { return mode_; }
  bool bootCompleted() const override { return bootCompleted_.value_or(false); }
  const Identity& identity() const override;
  void addSubscription(const std::shared_ptr<pj::Subscription>& subscription) override;
  void removeSubscription(const std::shared_ptr<pj::Subscription>& subscription) override;
  pj::SubscriptionContainer* getSubscription(const std::string& identifier) override;
  void doCall(const std::string& number, bool hidden, bool holdOtherCalls) override;
  rt::Task<std::shared_ptr<pj::UiCall>> placeCall(CallRequest request) override;
  bool isAtBastrion() const override { return isAtBastrion_; }
  std::optional<Version> pbxVersion() const override { return pbxVersion_; }
  std::optional<SipStatus> registrationStatus() const override { return sipStatus_; }
  void reRegister() override;
  ConnectivityManager* connectivityManager() const override { return connectivity_.get(); }

  // --- State other parts read.
  const std::optional<SipStatus>& sipStatus() const { return sipStatus_; }
  pj::UiCall::Repository& callRepository() { return repository_; }
  // The conference's first call when there is a conference.
  UiCallPtr mainCall() const;
  pj::Conference* conference() const { return conference_.get(); }
  bool speakerActive = false;
  // The main page sets it on every build.
  void setViewContext(const pj::ViewContext* context) { viewContext_ = context; }
  bool focusOnIncomingCall() const { return focusSetting_; }

  // --- Registration, configuration, lifecycle.
  void onRegState(const Json& map);
  void appStateChanged(AppLifecycleState state);
  void setLogPjToFile(bool on);
  rt::Task<void> checkSync(std::string body);
  void registerCMForNetworkChange(NetworkChangeCallback callback);
  // Completes when the configuration sections are loaded.
  rt::Task<void> configReady() const { return configReady_; }

  // --- Actions.
  // The call the SIP worker announces next (outgoing), none when not
  // registered, without target or after 6 s.
  rt::Task<UiCallPtr> doCall(std::optional<std::string> number, DialOptions options);
  rt::Task<UiCallPtr> doCallWaitForRegister(std::string number);
  void answer(UiCallPtr call = nullptr);
  void answerUuid(const std::string& uuid);
  void doHangup();
  void toggleHold(UiCallPtr call = nullptr);
  void toggleMic();
  void toggleSpeaker();
  void splitConference();
  void playBusyTone();
  void stopBusyTone();
  void playKnockTone();
  void stopKnockTone();
  void onPendingMessageSent(const Json& map);

  // --- Main call, ringing, boot, exit.
  UiCallPtr setNewMain(UiCallPtr call, UiCallPtr second = nullptr);
  UiCallPtr getBestNextPrimary() const;
  void checkIfSignaling();
  rt::Task<void> actOnNotificationAction(std::optional<std::int64_t> callId, pj::CallAction action);
  void refreshRingingNotificationOnUnlock();
  void suppressPendingUnlockNotificationRefresh();
  void setBootCompleted();
  int bootMissCount() const { return bootMissCount_; }
  // Hangs up, unregisters and ends the SIP worker's account, each wait at
  // most 60 s; then disposes call control unless `disposeCC` is false.
  rt::Task<void> exitRequested(bool disposeCC = true);
  void dispose();

 private:
  class ConfigListener;

  void setupPort(bool registerName);
  void closePort();
  void removePortName();
  void withWhat(pj::What what, const std::optional<pj::PortMessage>& message);
  void onNewCall(const Json& map);
  void onCallFailed(const Json& map);
  void onRingingNotification(const Json& map);
  void onNewConfig(CfgCat cat, const ConfigValue& section);
  void onIdentityEnableToggle();
  void enabledChanged();
  void updateTray(pj::Mode mode);
  bool onNetworkChange(bool disconnected, bool noticed, bool initial);
  void fixMainCallDueToRepoEvts();
  void checkIfSignalingRepo(const std::vector<RepoEvent<pj::UiCall>>& events);
  void checkIfSignalingCall(const std::vector<CallEvent>& events);
  void onCallObsoleted(const std::vector<RepoEvent<pj::UiCall>>& events);
  void showRingingNotification(std::optional<std::string> uuid, const std::string& name, const std::string& subtitle,
                               const std::string& group, const std::string& exchange,
                               pj::NotificationManager::ActionHandler onAnswer,
                               pj::NotificationManager::ActionHandler onDecline);
  // The window went out of front (minimised, hidden): the ringing calls
  // it showed are announced now, and missed unanswered.
  void onAppStateChange();
  void showRinging();
  void dismissNotice(std::shared_ptr<pj::LocalNotification>& notice);
  // The worker's notices as installed now: the desktop's replace the
  // recording stand-in during late start-up, after we were built.
  static pj::NotificationManager& notices() { return *pj::CallServices::instance().notifications; }
  bool hasIncomingCall() const;
  void toast(const std::string& text, int seconds, const pj::ViewContext* context);
  void toast(const std::string& text, int seconds) { toast(text, seconds, viewContext_); }
  CallbackKey key(int n = 0) const { return CallbackKey{this, n}; }

  pj::UiCall::Repository repository_;
  // The number selection follows these calls.
  std::shared_ptr<RepositoryCallsView<pj::UiCall>> callsView_;
  std::map<std::string, std::unique_ptr<pj::SubscriptionContainer>> containers_;
  std::unique_ptr<rt::ReceivePort> port_;
  std::unique_ptr<pj::MessageIntake> intake_;
  bool listening_ = false;
  std::optional<pj::Mode> mode_;
  std::optional<SipStatus> sipStatus_;
  bool isAtBastrion_ = false;
  std::optional<Version> pbxVersion_;
  bool pendingNetworkChange_ = false;
  std::shared_ptr<pj::LocalNotification> registerNotice_;
  std::shared_ptr<pj::LocalNotification> ringingNotice_;
  // A ringing notice not shown because the window was in front: shown
  // when the window goes out of front while the call still rings.
  struct UnseenRinging {
    std::optional<std::string> uuid;
    std::string name, subtitle, group, exchange;
    pj::NotificationManager::ActionHandler onAnswer, onDecline;
  };
  std::optional<UnseenRinging> unseenRinging_;
  UiCallPtr mainCall_;
  std::unique_ptr<pj::Conference> conference_;
  std::optional<bool> bootCompleted_;
  int bootMissCount_ = 0;
  // A file-logging switch asked for before the SIP worker listened; sent
  // with the boot's first packet.
  std::optional<bool> pendingLogPjToFile_;
  std::optional<rt::Timer> bootRetryTimer_;
  std::optional<rt::Completer<UiCallPtr>> pendingDial_;
  std::optional<std::string> uuidToAnswer_;
  std::optional<rt::Timer> unlockRefreshTimer_;
  bool suppressUnlockRefresh_ = false;
  bool focusSetting_ = false;
  const pj::ViewContext* viewContext_ = nullptr;
  std::unique_ptr<ConnectivityManager> connectivity_;
  // The main worker's contacts manager; it follows the network through
  // connectivity_, so it goes first.
  std::unique_ptr<contacts::ContactsManager> contacts_;
  // Its lookups as the calls use them; installed while we live.
  std::shared_ptr<pj::ContactsLookup> contactsLookup_;
  bool mounted_ = true;
  std::unique_ptr<ConfigListener> config_;
  rt::Task<void> configReady_;
  // Whether the knock tone was asked for: stopping one that never played
  // would send the SIP worker a request for nothing on every call change.
  bool knockPlaying_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace call_control

// The worker's call control, made on first use (over the system's
// connectivity) and installed as callControl().
call_control::CallControl& cc();
