#pragma once
// Presence and busy lamp of local contacts (main worker only): for every
// local contact that asks for it, a "presence" and/or "dialog" subscription
// per number, kept while the account is registered and handed to call
// control while the registrar is the maker's PBX line; getStatusFor turns
// the last NOTIFY bodies of a number into a Status.
//
// Keys are the user@host of SipUri::fromUserInput(number, identity). The
// wanted subscriptions are reconciled on every registration, every update of
// the contacts cache and every stored change of the local contacts; two
// contacts of one number merge their wishes.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "call/call_control_services.h"
#include "config/config_listening.h"
#include "config/local_contact.h"
#include "contacts/status_parser.h"
#include "pj/subscription/subscription.h"
#include "runtime/task.h"

namespace contacts {

class ContactsManager;

enum class SubscriptionType { dialog, presence, both };

struct SubscriptionData {
  pj::NamedUri uri;
  // None: a contact of this key wants nothing (its subscriptions go).
  std::optional<SubscriptionType> type;
};

struct CancellationToken {
  bool cancelled = false;
  void cancel() { cancelled = true; }
};
using TokenPtr = std::shared_ptr<CancellationToken>;

class ContactSubscriptionManager : public ConfigListeningMixin {
 public:
  // `contactsManager` null: the worker's manager, if it exists at start.
  explicit ContactSubscriptionManager(CallControlServices& cc, ContactsManager* contactsManager = nullptr);
  ~ContactSubscriptionManager() override;

  std::optional<Status> getStatusFor(const std::optional<std::string>& number, const std::string& language) const;
  std::optional<Json> getLastDlgXml(const std::string& number) const;
  std::shared_ptr<pj::Subscription> getPresenceSubscription(const std::string& number) const;
  std::shared_ptr<pj::Subscription> getDialogSubscription(const std::string& number) const;

  // Brings the subscriptions of every local contact in line with its flags.
  void startMonitoring(const TokenPtr& token);

  // Completes once the contacts section is loaded and the listeners are in.
  rt::Task<void> ready() const { return ready_; }
  bool active() const { return active_; }
  std::size_t presenceCount() const { return presence_.size(); }
  std::size_t dialogCount() const { return dialog_.size(); }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  using Table = std::map<std::string, std::shared_ptr<pj::Subscription>>;
  using Wanted = std::vector<std::pair<std::string, SubscriptionData>>;
  struct Alive {
    bool alive = true;
  };

  rt::Task<void> init(std::shared_ptr<Alive> alive);
  void onRegStateChanged();
  void onContactsUpdated();
  void restartMonitoring();
  void handleNewConfig();
  // One reconciliation pass; false when the token stopped it.
  bool handleConfigChange(const TokenPtr& token);
  // Merged wishes per key, in the contacts' order; none when cancelled.
  std::optional<Wanted> wantedMap(const TokenPtr& token, bool logMissing);
  std::optional<pj::NamedUri> uriFor(const LocalContact& contact);
  struct NumberUri {
    pj::SipUri uri;
    std::string key;
  };
  // The number's SIP URI and key under the current identity; none when the
  // text gives no URI. Remembered per text: analysing a number is the
  // costly part of a repaint of many tiles.
  const NumberUri* uriOfNumber(const std::string& number) const;
  std::optional<std::string> keyOf(const std::string& number) const;
  void add(const std::string& key, const pj::NamedUri& uri, SubscriptionType type);
  void remove(const std::string& key, SubscriptionType type);
  void releaseRetired();
  const Json* bodyOf(const Table& table, const std::string& key) const;

  CallControlServices& cc_;
  ContactsManager* contactsManager_;
  LocalContactMap contacts_;
  Table dialog_;
  Table presence_;
  // Dropped with the registration but still filed with call control, by
  // identifier: taken out once their successor has joined, so the SIP worker
  // never hears an unsubscribe for a target that is wanted again.
  std::map<std::string, std::shared_ptr<pj::Subscription>> retired_;
  bool active_ = false;
  bool pendingChange_ = true;
  TokenPtr monitoringToken_;
  TokenPtr reconciliationToken_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  rt::Task<void> ready_;
  mutable std::unordered_map<std::string, std::optional<NumberUri>> numberUris_;
  mutable std::optional<helper::IdentityParams> numberUrisIdentity_;
};

// The main worker's manager, made on first use with the worker's call control.
ContactSubscriptionManager& csm();

}  // namespace contacts
