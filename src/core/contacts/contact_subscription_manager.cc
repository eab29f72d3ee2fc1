/*
 * Keeps presence and dialog subscriptions in step with the local contacts while the phone is
 * registered, and answers status queries from the bodies they receive. Contacts are merged into
 * one wish per user@host key, and add and remove bring the two tables in line with it.
 * Registration and contact cache changes start a monitoring run, a new contacts section a
 * reconciliation pass; cancellation tokens and pendingChange_ keep the two from working on stale
 * data. On loss of registration the subscriptions move to retired_ and are let go only once
 * successors exist or a full pass shows they are unwanted.
 */
#include "contacts/contact_subscription_manager.h"

#include <functional>
#include <set>

#include "contacts/contacts_manager.h"
#include "helper/reg_state_mixin.h"
#include "logging/logger.h"

namespace contacts {
namespace {

const logging::Logger kLog("ContactSubscriptionManager");

// Expects a single kind: both would come out as "dialog", so add splits it into two calls first.
const char* typeText(SubscriptionType type) { return type == SubscriptionType::presence ? "presence" : "dialog"; }

std::optional<SubscriptionType> wantedType(const LocalContact& contact) {
  if (contact.dialogSubscription && contact.presenceSubscription) return SubscriptionType::both;
  if (contact.dialogSubscription) return SubscriptionType::dialog;
  if (contact.presenceSubscription) return SubscriptionType::presence;
  return std::nullopt;
}

// Every field that turning a number into a SIP URI reads.
bool sameIdentity(const helper::IdentityParams& a, const helper::IdentityParams& b) {
  // uriOfNumber drops its remembered URIs when this says no, so a field missing here would let
  // URIs built from an old identity live on.
  return a.username == b.username && a.domain == b.domain && a.displayName == b.displayName &&
         a.extension == b.extension && a.port == b.port && a.secure == b.secure && a.countryCode == b.countryCode &&
         a.areaCode == b.areaCode;
}

bool wantsPresence(const std::optional<SubscriptionType>& type) {
  return type == SubscriptionType::presence || type == SubscriptionType::both;
}
bool wantsDialog(const std::optional<SubscriptionType>& type) {
  return type == SubscriptionType::dialog || type == SubscriptionType::both;
}

}  // namespace

ContactSubscriptionManager::ContactSubscriptionManager(CallControlServices& cc, ContactsManager* contactsManager)
    : cc_(cc), contactsManager_(contactsManager) {
  ready_ = init(alive_);
}

ContactSubscriptionManager::~ContactSubscriptionManager() {
  // Comes first so that an init still waiting sees it when it resumes and leaves this object
  // alone.
  alive_->alive = false;
  cc_.deregister({this});
  if (contactsManager_) contactsManager_->deregister({this});
}

// alive is passed by value: the coroutine frame holds its own share, so the flag can still be read
// after the manager is gone. After the wait, no member may be touched before that check.
rt::Task<void> ContactSubscriptionManager::init(std::shared_ptr<Alive> alive) {
  auto listening = startCfgListening({CfgCat::contacts});
  co_await listening;
  if (!alive->alive) co_return;
  contacts_ = getLocalContacts();
  cc_.registerVoidFor({this}, [this] { onRegStateChanged(); }, {static_cast<int>(CcChange::regStateChanged)});
  if (!contactsManager_) contactsManager_ = ContactsManager::instance();
  if (contactsManager_) {
    contactsManager_->registerVoidFor({this}, [this] { onContactsUpdated(); },
                                      {static_cast<int>(ContactsEventType::contactsCacheUpChanged)});
  }
  // The phone may have registered before the callback was in place, so the present state is
  // handled once by hand.
  onRegStateChanged();
}

void ContactSubscriptionManager::onRegStateChanged() {
  const auto mode = cc_.mode();
  if (mode == pj::Mode::registered && !active_) {
    active_ = true;
    restartMonitoring();
  } else if (isUnregisteredMode(mode) && active_) {
    active_ = false;
    // Makes the next restartMonitoring run a full pass as well, which releases the retired
    // subscriptions that got no successor.
    pendingChange_ = true;
    if (monitoringToken_) monitoringToken_->cancel();
    if (reconciliationToken_) reconciliationToken_->cancel();
    // The SIP worker keeps its subscriptions across the loss and renews
    // them itself, so nothing is unsubscribed here.
    for (Table* table : {&presence_, &dialog_}) {
      for (auto& [key, subscription] : *table) {
        if (!subscription->container()) continue;
        // One slot per identifier. If a subscription from an earlier loss is still waiting there,
        // the older one is removed and the newer takes its place.
        auto& slot = retired_[subscription->identifier()];
        if (slot) cc_.removeSubscription(slot);  // its successor still holds the container
        slot = subscription;
      }
      table->clear();
    }
  }
}

void ContactSubscriptionManager::onContactsUpdated() {
  if (active_) restartMonitoring();
}

void ContactSubscriptionManager::restartMonitoring() {
  auto token = std::make_shared<CancellationToken>();
  monitoringToken_ = token;
  startMonitoring(token);
  // startMonitoring only visits numbers that contacts still have; the full pass also ends
  // subscriptions whose number is gone. Retired ones are released only if that pass was not
  // cancelled.
  if (pendingChange_ && !token->cancelled && handleConfigChange(token)) releaseRetired();
  // A nested restart may have put its own token here, which must stay.
  if (monitoringToken_ == token) monitoringToken_.reset();
}

void ContactSubscriptionManager::startMonitoring(const TokenPtr& token) {
  // Wishes are merged per number as in a reconciliation pass: a contact that
  // wants only presence must not take the busy lamp from another contact of
  // the same number.
  auto wanted = wantedMap(token, true);
  if (!wanted) return;
  for (const auto& [key, data] : *wanted) {
    if (token->cancelled) return;
    if (wantsPresence(data.type)) {
      add(key, data.uri, SubscriptionType::presence);
    } else {
      remove(key, SubscriptionType::presence);
    }
    if (wantsDialog(data.type)) {
      add(key, data.uri, SubscriptionType::dialog);
    } else {
      remove(key, SubscriptionType::dialog);
    }
  }
}

void ContactSubscriptionManager::onNewConfig(CfgCat cat, const ConfigValue& /*section*/) {
  if (cat != CfgCat::contacts) return;
  contacts_ = getLocalContacts();
  // Also an emptied section: deleting the last contact ends its subscriptions.
  if (active_) handleNewConfig();
}

void ContactSubscriptionManager::handleNewConfig() {
  // A run is already under way, so the change is only noted; starting a second pass here would
  // work on the same tables in the middle of the first.
  if (monitoringToken_ || reconciliationToken_) {
    pendingChange_ = true;
    return;
  }
  auto token = std::make_shared<CancellationToken>();
  reconciliationToken_ = token;
  pendingChange_ = true;
  // pendingChange_ is set beforehand so that the loop runs at least once, and it repeats while
  // changes arrive during a pass.
  while (pendingChange_ && !token->cancelled) {
    if (handleConfigChange(token)) releaseRetired();
  }
  token->cancel();
  if (reconciliationToken_ == token) reconciliationToken_.reset();
}

bool ContactSubscriptionManager::handleConfigChange(const TokenPtr& token) {
  // Cleared before the contacts are read, so a change that comes in during the pass sets it again
  // and is not lost.
  pendingChange_ = false;
  std::vector<std::string> presenceKeys, dialogKeys;
  // The keys are copied because remove erases from the tables, which would invalidate an iterator
  // over them.
  for (const auto& entry : presence_) presenceKeys.push_back(entry.first);
  for (const auto& entry : dialog_) dialogKeys.push_back(entry.first);
  auto wanted = wantedMap(token, false);
  if (!wanted || token->cancelled) return false;
  std::map<std::string, std::optional<SubscriptionType>> types;
  for (const auto& [key, data] : *wanted) types[key] = data.type;
  // A number no contact has and a number whose contacts want nothing both give no type, so both
  // are unsubscribed.
  auto typeOf = [&types](const std::string& key) {
    auto it = types.find(key);
    return it == types.end() ? std::nullopt : it->second;
  };
  for (const auto& key : presenceKeys) {
    if (!wantsPresence(typeOf(key))) remove(key, SubscriptionType::presence);
  }
  for (const auto& key : dialogKeys) {
    if (!wantsDialog(typeOf(key))) remove(key, SubscriptionType::dialog);
  }
  for (const auto& [key, data] : *wanted) {
    if (data.type) add(key, data.uri, *data.type);
  }
  return true;
}

std::optional<ContactSubscriptionManager::Wanted> ContactSubscriptionManager::wantedMap(const TokenPtr& token,
                                                                                      bool logMissing) {
  Wanted wanted;
  std::map<std::string, std::size_t> positions;
  // A copy, so that a new section replacing contacts_ during the loop cannot invalidate the
  // iteration.
  const LocalContactMap contacts = contacts_;
  for (const auto& [uuid, contact] : contacts) {
    auto uri = uriFor(contact);
    if (token->cancelled) return std::nullopt;
    if (!uri) {
      if (logMissing) kLog.info(std::to_string(std::hash<std::string>{}(uuid)) + ": got no uri");
      continue;
    }
    const std::string key = uri->uri->userAtHost();
    const auto type = wantedType(contact);
    auto [position, added] = positions.try_emplace(key, wanted.size());
    if (added) {
      wanted.emplace_back(key, SubscriptionData{*uri, type});
      continue;
    }
    SubscriptionData& entry = wanted[position->second].second;
    // If one contact wants presence for 200@host and a second wants dialog, the entry becomes
    // both, with the second contact's URI. A first contact without a wish simply takes on the wish
    // of the second. Equal wishes, or an entry that is already both, change nothing.
    if (type && entry.type != SubscriptionType::both && type != entry.type) {
      // A second wish for the same number: together they want what either does.
      entry = SubscriptionData{*uri, entry.type ? SubscriptionType::both : *type};
    }
  }
  return wanted;
}

std::optional<pj::NamedUri> ContactSubscriptionManager::uriFor(const LocalContact& contact) {
  std::string number = contact.number;
  ContactsManager* manager = contactsManager_ ? contactsManager_ : ContactsManager::instance();
  // Only a contact without a number of its own borrows the primary number of the contact it
  // extends; if that has none either, there is no URI.
  if (number.empty() && contact.extensionOf && contact.extensionOfId && manager) {
    if (auto found = manager->getContactById(*contact.extensionOf, *contact.extensionOfId)) {
      number = found->primaryNumber().value_or("");
    }
  }
  if (number.empty()) return std::nullopt;
  const helper::IdentityParams params = cc_.identity().params();
  try {
    pj::NamedUri uri(number, &params);
    if (!uri.uri || uri.uri->userAtHost().empty()) return std::nullopt;
    return uri;
  } catch (const std::exception& error) {
    kLog.fine(std::string("no uri for a local contact: ") + error.what());
    return std::nullopt;
  }
}

const ContactSubscriptionManager::NumberUri* ContactSubscriptionManager::uriOfNumber(const std::string& number) const {
  constexpr std::size_t kMaxRemembered = 4096;
  const helper::IdentityParams params = cc_.identity().params();
  // The whole memory is dropped when the identity changes or 4096 numbers are held. A returned
  // pointer is therefore good only until the next call.
  if (!numberUrisIdentity_ || !sameIdentity(*numberUrisIdentity_, params) || numberUris_.size() >= kMaxRemembered) {
    numberUris_.clear();
    numberUrisIdentity_ = params;
  }
  // The entry is made before converting, so a number that fails stays remembered as empty and is
  // not tried again on each query.
  auto [it, added] = numberUris_.try_emplace(number);
  if (added) {
    try {
      pj::SipUri uri = pj::SipUri::fromUserInput(number, &params);
      std::string key = uri.userAtHost();
      it->second = NumberUri{std::move(uri), std::move(key)};
    } catch (const std::exception&) {
      kLog.finer("no uri for a number");
    }
  }
  return it->second ? &*it->second : nullptr;
}

std::optional<std::string> ContactSubscriptionManager::keyOf(const std::string& number) const {
  const NumberUri* uri = uriOfNumber(number);
  return uri ? std::optional<std::string>(uri->key) : std::nullopt;
}

void ContactSubscriptionManager::add(const std::string& key, const pj::NamedUri& uri, SubscriptionType type) {
  if (type == SubscriptionType::both) {
    add(key, uri, SubscriptionType::presence);
    add(key, uri, SubscriptionType::dialog);
    return;
  }
  Table& table = type == SubscriptionType::presence ? presence_ : dialog_;
  // An existing target is kept as it is, so repeated passes do not subscribe anew.
  if (table.contains(key)) return;
  auto subscription = std::make_shared<pj::Subscription>(key, uri, typeText(type));
  table[key] = subscription;
  if (!cc_.isAtBastrion()) return;  // another registrar: nothing to subscribe to
  kLog.finer("added subscription: " + subscription->toString());
  cc_.addSubscription(subscription);
  // The retired predecessor goes only after the new subscription is added. In the other order
  // nobody would hold the container for a moment, and the running SIP subscription could end.
  if (auto it = retired_.find(subscription->identifier()); it != retired_.end()) {
    cc_.removeSubscription(it->second);
    retired_.erase(it);
  }
}

void ContactSubscriptionManager::remove(const std::string& key, SubscriptionType type) {
  Table& table = type == SubscriptionType::presence ? presence_ : dialog_;
  auto it = table.find(key);
  if (it == table.end()) return;
  auto subscription = it->second;
  table.erase(it);
  kLog.finer("removed subscription: " + subscription->toString());
  if (subscription->container()) cc_.removeSubscription(subscription);
}

void ContactSubscriptionManager::releaseRetired() {
  // After a full pass every wanted target has its successor; the rest are
  // no longer wanted and may be unsubscribed.
  auto retired = std::move(retired_);
  // A moved-from map has no guaranteed content, so it is emptied explicitly.
  retired_.clear();
  for (auto& [identifier, subscription] : retired) cc_.removeSubscription(subscription);
}

const Json* ContactSubscriptionManager::bodyOf(const Table& table, const std::string& key) const {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  const pj::SubscriptionContainer* container = it->second->container();
  if (!container || !container->body() || !container->body()->xml) return nullptr;
  // Points into the subscription's body, so use or copy it before the subscription can change.
  return &*container->body()->xml;
}

std::optional<Status> ContactSubscriptionManager::getStatusFor(const std::optional<std::string>& number,
                                                               const std::string& language) const {
  if (!number) {
    kLog.finer("getStatusFor: number is null");
    return std::nullopt;
  }
  const NumberUri* uri = uriOfNumber(*number);
  if (!uri) return std::nullopt;
  const Json* dialog = bodyOf(dialog_, uri->key);
  const Json* presence = bodyOf(presence_, uri->key);
  // One body is enough; the other is then passed as null.
  if (dialog || presence) return StatusParser::getStatus(dialog, presence, language, uri->uri);
  kLog.finer("getStatusFor: no status found " + uri->uri.toLog());
  return std::nullopt;
}

std::optional<Json> ContactSubscriptionManager::getLastDlgXml(const std::string& number) const {
  auto key = keyOf(number);
  const Json* body = key ? bodyOf(dialog_, *key) : nullptr;
  return body ? std::optional<Json>(*body) : std::nullopt;
}

// Null when the number gives no URI as well as when nothing is subscribed for it.
std::shared_ptr<pj::Subscription> ContactSubscriptionManager::getPresenceSubscription(const std::string& number) const {
  auto key = keyOf(number);
  auto it = key ? presence_.find(*key) : presence_.end();
  return it == presence_.end() ? nullptr : it->second;
}

std::shared_ptr<pj::Subscription> ContactSubscriptionManager::getDialogSubscription(const std::string& number) const {
  auto key = keyOf(number);
  auto it = key ? dialog_.find(*key) : dialog_.end();
  return it == dialog_.end() ? nullptr : it->second;
}

// thread_local gives each calling thread its own manager with its own tables, created on first
// use.
ContactSubscriptionManager& csm() {
  // Lives until the process ends: it is never torn down before call control.
  thread_local ContactSubscriptionManager* instance = new ContactSubscriptionManager(callControl());
  return *instance;
}

}  // namespace contacts
