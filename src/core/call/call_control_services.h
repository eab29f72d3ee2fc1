#pragma once
// What main-worker services (the PBX feature managers, presence) use of call
// control: the registration mode and its changes, the boot flag, the
// identity, subscriptions and hidden calls. Call control implements it and
// installs itself; until then an inert stand-in answers: no mode, not
// booted, nothing subscribed or dialled.
#include <memory>
#include <optional>
#include <string>

#include "config/identity.h"
#include "helper/version_helper.h"
#include "helper/observe.h"
#include "pj/sip_enums.h"
#include "pj/subscription/subscription.h"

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
  // From the last registration report: whether the registrar is the maker's
  // PBX line, and its version (none when unknown).
  virtual bool isAtBastrion() const { return false; }
  virtual std::optional<Version> pbxVersion() const { return std::nullopt; }
};

// The calling worker's call control: the installed one, else the stand-in.
CallControlServices& callControl();
// Installs `services` for the calling worker (null: back to the stand-in).
void installCallControl(CallControlServices* services);
