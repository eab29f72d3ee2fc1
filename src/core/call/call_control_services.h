#pragma once
// What main-worker services (the PBX feature managers, presence) use of call
// control: the registration mode and its changes, the boot flag, the
// identity, subscriptions and hidden calls. Call control implements it and
// installs itself; until then an inert stand-in answers: no mode, not
// booted, nothing subscribed or dialled.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/identity.h"
#include "config/sip_status.h"
#include "helper/observe.h"
#include "helper/version_helper.h"
#include "pj/sip_enums.h"
#include "pj/subscription/subscription.h"
#include "pj/types/named_uri.h"
#include "runtime/task.h"

namespace pj {
class UiCall;
}
class ConnectivityManager;

// A call as the features place it: to `uri` when given, else to `number`,
// with extra SIP headers (name to values).
struct CallRequest {
  std::string number;
  std::optional<pj::NamedUri> uri;
  std::map<std::string, std::vector<std::string>> headers;
  bool hidden = false;
  bool holdOtherCalls = true;
};

// Positions are the notifier's event kinds: never reorder.
enum class CcChange { newMainCall, terminatingAccount, creatingAccount, regStateChanged };
using CcEvent = ChangeEvent<CcChange>;

class CallControlServices : public Notifier<CcEvent> {
 public:
  // The mode last reported by the SIP worker; none before the first report.
  virtual std::optional<pj::Mode> mode() const = 0;
  // "provisoningDone" and "appState" have gone to the SIP worker.
  virtual bool bootCompleted() const = 0;
  virtual const Identity& identity() const = 0;
  // Files the listener under its identifier; the first one subscribes.
  virtual void addSubscription(const std::shared_ptr<pj::Subscription>& subscription) = 0;
  // The last listener of an identifier leaving unsubscribes.
  virtual void removeSubscription(const std::shared_ptr<pj::Subscription>& subscription) = 0;
  virtual pj::SubscriptionContainer* getSubscription(const std::string& identifier) = 0;
  // Dials `number` (a call of the identity's PBX); a hidden call shows
  // nowhere; without holdOtherCalls the active calls stay as they are.
  virtual void doCall(const std::string& number, bool hidden, bool holdOtherCalls) = 0;
  // The same with a target and headers; the new call, or null when not
  // registered or when the call did not come about.
  virtual rt::Task<std::shared_ptr<pj::UiCall>> placeCall(CallRequest request) = 0;
  // From the last registration report: whether the registrar is the maker's
  // PBX line, and its version (none when unknown).
  virtual bool isAtBastrion() const { return false; }
  virtual std::optional<Version> pbxVersion() const { return std::nullopt; }
  // The last SIP status of the registration; none before the first report.
  virtual std::optional<SipStatus> registrationStatus() const { return std::nullopt; }
  // Sends a new registration.
  virtual void reRegister() {}
  // The host's network connections; null when call control has none.
  virtual ConnectivityManager* connectivityManager() const { return nullptr; }
};

// The calling worker's call control: the installed one, else the stand-in.
CallControlServices& callControl();
// Installs `services` for the calling worker (null: back to the stand-in).
void installCallControl(CallControlServices* services);
// True while a call control other than the stand-in is installed here.
bool callControlInstalled();
// Runs `action` once, when call control is next installed on the calling
// worker: listeners made before it (on the stand-in) move over to it.
// `owner` names the wish for cancelWhenCallControlInstalled.
void whenCallControlInstalled(const void* owner, std::function<void()> action);
void cancelWhenCallControlInstalled(const void* owner);
