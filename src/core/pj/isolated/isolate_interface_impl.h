#pragma once
// The SIP worker's front: the only place where the SIP worker meets call
// control. It owns the endpoint, the account and the worker-side calls,
// serves every message on "pjsipPort", sends events to "callControlPort"
// (looked up before every send), holds registration back until call
// control reports the end of booting, keeps an announced new call until
// call control acknowledges it (one replay), and follows the identity and
// telephony sections itself.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "config/config_listening.h"
#include "pj/isolated/account.h"
#include "pj/isolated/endpoint.h"
#include "pj/isolated/isolate_interface.h"
#include "pj/isolated/worker_services.h"
#include "pj/messages/port_message.h"
#include "runtime/ports.h"
#include "runtime/task.h"

class S;

namespace pj {

class IsolateInterfaceImpl : public IsolateInterface, public ConfigListeningMixin {
 public:
  static constexpr std::chrono::milliseconds kAckWait{200};
  static constexpr std::chrono::milliseconds kPortRetry{200};
  static constexpr std::chrono::milliseconds kWakeupRetryDelay{200};
  static constexpr int kWakeupAttempts = 3;

  explicit IsolateInterfaceImpl(std::unique_ptr<WorkerServices> services = std::make_unique<SipWorkerServices>());
  ~IsolateInterfaceImpl() override;

  // The worker's one front, or nullptr.
  static IsolateInterfaceImpl* instance();

  // Starts the endpoint, the contacts manager and configuration listening,
  // then registers "pjsipPort" and serves it.
  rt::Task<void> init(const S& texts);
  void setAlive() { alive = true; }

  // IsolateInterface.
  std::set<std::int64_t> knownCalls() const override { return knownCalls_; }
  CallRepository<PjCall>& calls() override { return repository_; }
  Identity currentIdentity() const override;
  Telephony currentTelephony() const override;
  void sendToCC(const Json& message) override;
  bool canSendToCallControl() const override;
  void sendNewCall(const NewCall& call) override;
  rt::Task<void> handleCheckSync(SipMessage message) override;
  void wakeupFailed(std::int64_t code, const std::string& resumeCode, const std::optional<std::string>& uuid) override;
  void sendCallState(const Json& event) override;

  Account& account() { return *account_; }
  Endpoint& endpoint() { return *endpoint_; }
  // The message handler of "pjsipPort" (a text or a map).
  void onMessage(const Json& message);
  void onAccountEvent(const std::vector<AccountEvent>& events);
  const std::optional<Json>& cachedNewCall() const { return newCallMsg_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  void withWhat(What what, const std::optional<PortMessage>& message);
  // Starts the SIP engine with the stored jitter-buffer settings.
  rt::Task<void> startEndpoint();
  rt::Task<void> registerPortName();
  rt::Task<bool> onNewIdSettings();
  void checkForBootCompleted();
  void sendRegChange(Mode mode);
  void onAck(const Json& message);
  rt::Task<void> awaitNewCallAck(Json message);
  rt::Task<void> sendPendingNewCall(std::string reason);
  void sendRingingNotice(const NewCall& call, const std::string& uuid);
  void onCallOp(const Json& message);
  void onRepoChange(const std::vector<RepoEvent<PjCall>>& events);
  void onCallChange(const std::vector<CallEvent>& events);
  void onAppState(const Json& message);
  bool resumeApp();
  void onNetworkChanged(bool disconnected, std::optional<bool> noticed);
  void onExitRequested(const Json& message);
  void onWakeupNotify(const Json& message);
  void handleWakeupNotify(const std::string& resumeCode, const std::optional<std::string>& uuid,
                          bool withSettingConfig = false);
  rt::Task<void> handleWakeupNotifyAsync(std::string resumeCode, std::optional<std::string> uuid,
                                         bool withSettingConfig);
  void onWakeupEvents(const std::vector<AccountEvent>& events);
  void removeWakeupListener();
  void retryStoredWakeup();
  void keep(rt::Task<void> task);
  void keep(rt::Task<bool> task);

  std::unique_ptr<WorkerServices> services_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::set<std::int64_t> knownCalls_;
  CallRepository<PjCall> repository_;
  std::map<std::string, std::int64_t> uuidToCall_;
  std::map<std::string, CallAction> uuidToAction_;  // nothing fills it on the desktop
  std::optional<Json> newCallMsg_;
  std::optional<std::pair<std::string, std::optional<std::string>>> wakeupRequest_;
  bool destroyEndpoint_ = false;
  // An exit request destroyed the engine while the process goes on: the
  // next identity with user name and domain starts it again.
  bool endpointDestroyed_ = false;
  std::map<What, rt::Completer<std::optional<Json>>> pendingAcks_;
  bool provisioningDone_ = false;
  NetworkChangeCallback contactsCallback_;
  bool wakeupListening_ = false;
  int wakeupAttempts_ = 0;
  std::string wakeupResumeCode_;
  std::optional<std::string> wakeupUuid_;
  MessageIntake intake_;
  std::unique_ptr<rt::ReceivePort> port_;
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<Account> account_;
  std::vector<rt::Task<void>> runningVoid_;
  std::vector<rt::Task<bool>> runningBool_;
};

}  // namespace pj
