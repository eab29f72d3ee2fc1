#include "contacts/contacts_cache.h"

#include <algorithm>

#include "config/cfg_tools.h"
#include "config/storable_texts.h"
#include "contacts/analysis_defaults.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace contacts {
namespace {
const logging::Logger kLog("contacts_cache");

// Lists at least this long are analysed off the worker.
constexpr size_t kAnalyseOffWorkerFrom = 256;

bool isLocal(const ContactPtr& c) { return c && c->type() == ContactType::local; }

std::optional<std::string> authStateOf(const ContactsAccount& acc) {
  if (const std::string* state = acc.properties.find(ContactsAccount::kAuthStateKey)) return *state;
  return std::nullopt;
}

bool notDone(const std::optional<std::string>& state) { return state && *state != "done"; }

// Equal but for what a fetch writes about itself (its count, its failure,
// the categories it found): storing that changes nothing a fetch reads, so
// it neither drops the account's contacts nor starts another fetch. A failed
// fetch's errorMsg would otherwise empty the very list it keeps.
bool sameForFetching(const ContactsAccount& a, const ContactsAccount& b) {
  if (a == b) return true;
  ContactsAccount left = a;
  ContactsAccount right = b;
  for (const char* report : {"contactCount", "errorMsg", "categories"}) {
    left.properties.erase(report);
    right.properties.erase(report);
  }
  return left == right;
}

}  // namespace

std::vector<std::string> indexStringsOf(const Contact& contact) {
  std::vector<std::string> strings;
  for (const auto& number : contact.phoneNumbers()) {
    if (!number->number || number->number->empty()) continue;
    AnalyzedNumber& analyzed = number->analyzedNumber();
    analyzed.reanalyseIfNeeded();
    const auto& own = analyzed.getMatchStrings();
    strings.insert(strings.end(), own.begin(), own.end());
  }
  return strings;
}

ContactsCacheImpl::ContactsCacheImpl()
    : Notifier<ContactsEvent>(Notifier<ContactsEvent>::oneCbPerEvtType(kContactsEventKinds)),
      indexGeneration_(AnalysisDefaults::current().generation()) {
  localLoad_ = start();
  localLoad_.ignoreError();
}

ContactsCacheImpl::~ContactsCacheImpl() { *alive_ = false; }

rt::Task<void> ContactsCacheImpl::start() {
  auto listening = startCfgListening({CfgCat::contactsAccounts, CfgCat::contacts, CfgCat::syncContacts});
  auto defaults = ensureDefaultsReady();
  co_await listening;
  co_await defaults;
  // Nothing is indexed yet: the index is current for the defaults now in place.
  if (index_.empty()) indexGeneration_ = AnalysisDefaults::current().generation();
  loadLocalContacts();
}

void ContactsCacheImpl::loadLocalContacts() {
  LocalContactMap stored = getLocalContacts();
  localExtensions_.clear();
  extensionsVersion_++;
  std::vector<ContactPtr> locals;
  for (const auto& [uuid, record] : stored) {
    if (record.extensionOf && record.extensionOfId) {
      localExtensions_.insert_or_assign(*record.extensionOfId, record);
    } else {
      locals.push_back(std::make_shared<Contact>(record));
    }
  }
  rt::Task<void> populating = populate(std::move(locals), ContactType::local);
  populating.ignoreError();
}

std::optional<std::string> ContactsCacheImpl::keyOf(ContactType kind, const ContactsAccount* acc) {
  if (acc) return acc->uuid;
  if (kind == ContactType::local) return std::string(kLocalContactsKey);
  if (kind == ContactType::mobile) return std::string(kMobileContactsKey);
  return std::nullopt;
}

ContactsCacheImpl::AccountContacts* ContactsCacheImpl::accountMap(const std::string& key) {
  for (auto& [k, map] : accounts_) {
    if (k == key) return &map;
  }
  return nullptr;
}

const ContactsCacheImpl::AccountContacts* ContactsCacheImpl::accountMap(const std::string& key) const {
  for (const auto& [k, map] : accounts_) {
    if (k == key) return &map;
  }
  return nullptr;
}

void ContactsCacheImpl::attachExtension(Contact& contact, ContactType kind) const {
  if (kind == ContactType::local) return;
  std::optional<LocalContact> extension;
  if (auto id = contact.identifier()) {
    // Found by the id as the settings store it (a character the settings
    // cannot hold is stored as U+FFFD).
    if (auto it = localExtensions_.find(settingsXmlText(*id)); it != localExtensions_.end()) extension = it->second;
  }
  contact.setLocalPart(std::move(extension));
}

rt::Task<void> ContactsCacheImpl::populate(std::vector<ContactPtr> contacts, ContactType kind,
                                           std::optional<ContactsAccount> acc, std::function<bool()> stillWanted) {
  auto key = keyOf(kind, acc ? &*acc : nullptr);
  if (!key) co_return;
  for (auto& contact : contacts) attachExtension(*contact, kind);
  uint64_t extensionsVersion = extensionsVersion_;
  AnalysisDefaults defaults = AnalysisDefaults::current();
  std::vector<Prepared> prepared;
  prepared.reserve(contacts.size());
  for (auto& contact : contacts) prepared.push_back({std::move(contact), {}});
  if (prepared.size() >= kAnalyseOffWorkerFrom && rt::Worker::current()) {
    // The contacts are new and seen by nobody else until they are in the map.
    auto analysing = rt::runBlocking([prepared = std::move(prepared), defaults]() mutable {
      AnalysisDefaults::current() = defaults;
      for (auto& p : prepared) p.matchStrings = indexStringsOf(*p.contact);
      return std::move(prepared);
    });
    prepared = co_await analysing;
    if (!*alive_) co_return;
  } else {
    for (auto& p : prepared) p.matchStrings = indexStringsOf(*p.contact);
  }
  if (stillWanted && !stillWanted()) co_return;
  populateNow(std::move(prepared), kind, *key, defaults.generation(), extensionsVersion);
}

void ContactsCacheImpl::populateNow(std::vector<Prepared> prepared, ContactType kind, const std::string& key,
                                    uint64_t generation, uint64_t extensionsVersion) {
  auto started = std::chrono::steady_clock::now();
  ensureIndexCurrent();
  bool stale = generation != AnalysisDefaults::current().generation() || extensionsVersion != extensionsVersion_;
  if (stale) {
    for (auto& p : prepared) {
      attachExtension(*p.contact, kind);
      p.matchStrings = indexStringsOf(*p.contact);
    }
  }
  // Only this account's entries go: the other accounts of the same kind
  // keep theirs.
  misses_.clear();
  dropIndexOf(key);
  uint32_t account = accountId(key);
  size_t strings = 0;
  for (const auto& p : prepared) strings += p.matchStrings.size();
  index_.reserve(index_.size() + strings);
  indexKeysByAccount_[account].reserve(strings);
  AccountContacts* old = accountMap(key);
  bool hadContacts = old && !old->list.empty();
  AccountContacts fresh;
  for (auto& p : prepared) {
    if (auto id = p.contact->identifier()) {
      if (auto it = fresh.byId.find(*id); it != fresh.byId.end()) {
        fresh.list[it->second] = p.contact;
      } else {
        fresh.byId.emplace(*id, fresh.list.size());
        fresh.list.push_back(p.contact);
      }
    }
    indexContact(account, p.contact, p.matchStrings);
  }
  bool hasContacts = !fresh.list.empty();
  if (old) {
    *old = std::move(fresh);
  } else {
    accounts_.emplace_back(key, std::move(fresh));
  }
  if (hasContacts || hadContacts) notify({ContactsEventType::contactsCacheUpChanged, {}});
  lastPopulateTurn_ = std::chrono::steady_clock::now() - started;
}

uint32_t ContactsCacheImpl::accountId(const std::string& key) {
  auto [it, added] = accountIds_.try_emplace(key, static_cast<uint32_t>(accountIds_.size()));
  return it->second;
}

void ContactsCacheImpl::setIndex(const std::string& text, const ContactPtr& contact, uint32_t account) {
  index_.insert_or_assign(text, IndexEntry{contact, account});
  indexKeysByAccount_[account].push_back(text);
}

void ContactsCacheImpl::indexContact(uint32_t account, const ContactPtr& contact,
                                     const std::vector<std::string>& strings) {
  bool directory = !isLocal(contact);
  auto& keys = indexKeysByAccount_[account];
  for (const auto& text : strings) {
    auto [it, added] = index_.try_emplace(text, IndexEntry{contact, account});
    if (!added) {
      ContactPtr existing = it->second.contact.lock();
      // The first contact keeps a text; a directory contact takes it over
      // from a local one.
      if (existing && !(isLocal(existing) && directory)) continue;
      it->second = IndexEntry{contact, account};
    }
    keys.push_back(text);
  }
}

void ContactsCacheImpl::dropIndexOf(const std::string& key) {
  uint32_t account = accountId(key);
  auto keys = indexKeysByAccount_.find(account);
  if (keys == indexKeysByAccount_.end()) return;
  for (const auto& text : keys->second) {
    auto it = index_.find(text);
    if (it != index_.end() && (it->second.account == account || it->second.contact.expired())) index_.erase(it);
  }
  indexKeysByAccount_.erase(keys);
}

void ContactsCacheImpl::ensureIndexCurrent() {
  uint64_t generation = AnalysisDefaults::current().generation();
  if (generation == indexGeneration_) return;
  kLog.fine("number analysis defaults changed, rebuilding number index");
  indexGeneration_ = generation;
  index_.clear();
  indexKeysByAccount_.clear();
  misses_.clear();
  for (const auto& [key, map] : accounts_) {
    uint32_t account = accountId(key);
    for (const auto& contact : map.list) indexContact(account, contact, indexStringsOf(*contact));
  }
}

ContactPtr ContactsCacheImpl::getByNumber(const std::string& text) {
  ensureIndexCurrent();
  if (auto it = index_.find(text); it != index_.end()) {
    if (ContactPtr contact = it->second.contact.lock()) return contact;
  }
  if (misses_.count(text)) return nullptr;
  AnalyzedNumber analysed(text, true);
  for (const auto& form : analysed.getMatchStrings()) {
    auto it = index_.find(form);
    if (it == index_.end()) continue;
    if (ContactPtr contact = it->second.contact.lock()) {
      setIndex(text, contact, it->second.account);
      return contact;
    }
  }
  if (misses_.size() > 999) misses_.clear();
  misses_.insert(text);
  return nullptr;
}

std::vector<ContactPtr> ContactsCacheImpl::getByAccount(ContactType kind, const ContactsAccount* acc) const {
  auto key = keyOf(kind, acc);
  if (!key) return {};
  const AccountContacts* map = accountMap(*key);
  return map ? map->list : std::vector<ContactPtr>{};
}

ContactPtr ContactsCacheImpl::getByAccountAndId(ContactType kind, const ContactsAccount* acc,
                                                const std::string& id) const {
  auto key = keyOf(kind, acc);
  if (!key) return nullptr;
  const AccountContacts* map = accountMap(*key);
  if (!map) return nullptr;
  auto it = map->byId.find(id);
  return it == map->byId.end() ? nullptr : map->list[it->second];
}

ContactPtr ContactsCacheImpl::getByUuid(const std::string& id, ContactType kind) const {
  if (kind == ContactType::local || kind == ContactType::mobile) {
    const AccountContacts* map = accountMap(*keyOf(kind, nullptr));
    if (!map) return nullptr;
    auto it = map->byId.find(id);
    return it == map->byId.end() ? nullptr : map->list[it->second];
  }
  for (const auto& [key, map] : accounts_) {
    if (auto it = map.byId.find(id); it != map.byId.end()) return map.list[it->second];
  }
  return nullptr;
}

std::vector<ContactPtr> ContactsCacheImpl::getContactsList() const {
  std::vector<ContactPtr> all;
  for (const auto& [key, map] : accounts_) all.insert(all.end(), map.list.begin(), map.list.end());
  return all;
}

std::vector<ContactPtr> ContactsCacheImpl::getStarred() const {
  std::vector<ContactPtr> starred;
  for (const auto& [key, map] : accounts_) {
    for (const auto& c : map.list) {
      if (c->isStarred()) starred.push_back(c);
    }
  }
  return starred;
}

bool ContactsCacheImpl::hasContactsFor(ContactType kind, const ContactsAccount& acc) const {
  const AccountContacts* map = accountMap(*keyOf(kind, &acc));
  return map && !map->list.empty();
}

std::vector<ContactsAccount> ContactsCacheImpl::getAccountsByType(ContactsAccountType type) const {
  std::vector<ContactsAccount> out;
  for (const auto& [uuid, acc] : knownAccounts_) {
    if (acc.type == type) out.push_back(acc);
  }
  return out;
}

void ContactsCacheImpl::remove(const Contact& contact, ContactType /*kind*/) {
  for (const auto& number : contact.phoneNumbers()) {
    if (!number->number) continue;
    auto it = index_.find(*number->number);
    if (it != index_.end() && isLocal(it->second.contact.lock())) index_.erase(it);
  }
  auto id = contact.identifier();
  AccountContacts* locals = accountMap(kLocalContactsKey);
  if (!id || !locals) return;
  auto it = locals->byId.find(*id);
  if (it == locals->byId.end()) return;
  locals->list.erase(locals->list.begin() + static_cast<std::ptrdiff_t>(it->second));
  locals->byId.clear();
  for (size_t i = 0; i < locals->list.size(); i++) {
    if (auto own = locals->list[i]->identifier()) locals->byId.emplace(*own, i);
  }
}

void ContactsCacheImpl::clear() {
  accounts_.clear();
  index_.clear();
  indexKeysByAccount_.clear();
  misses_.clear();
  localExtensions_.clear();
  extensionsVersion_++;
  knownAccounts_ = ContactsAccountMap();
}

void ContactsCacheImpl::onNewConfig(CfgCat cat, const ConfigValue& /*section*/) {
  if (cat == CfgCat::contacts) {
    // Also an emptied section: the last local contact deleted in another
    // worker must leave this cache too.
    kLog.fine("updating local contacts");
    loadLocalContacts();
    return;
  }
  ContactsAccountMap stored = getContactsAccounts();
  std::set<ContactsAccountType> changed;
  auto dropAccount = [this](const std::string& uuid) {
    dropIndexOf(uuid);
    accounts_.erase(std::remove_if(accounts_.begin(), accounts_.end(), [&](const auto& e) { return e.first == uuid; }),
                    accounts_.end());
  };
  for (const auto& [uuid, acc] : stored) {
    const ContactsAccount* old = knownAccounts_.find(uuid);
    if (!old) {
      if (notDone(authStateOf(acc))) continue;
      kLog.fine("onNewConfig: contact account added uuid=" + uuid);
      changed.insert(acc.type);
      continue;
    }
    if (notDone(authStateOf(*old)) && notDone(authStateOf(acc))) continue;
    if (sameForFetching(*old, acc)) continue;
    kLog.fine("onNewConfig: contact account changed uuid=" + uuid);
    changed.insert(acc.type);
    dropAccount(uuid);
  }
  for (const auto& [uuid, acc] : knownAccounts_) {
    if (stored.contains(uuid)) continue;
    kLog.fine("onNewConfig: contact account removed uuid=" + uuid);
    changed.insert(acc.type);
    dropAccount(uuid);
  }
  knownAccounts_ = std::move(stored);
  if (!changed.empty()) {
    // The entries of the accounts that changed or left went with their maps;
    // the local contacts and the other accounts stay findable.
    misses_.clear();
    notify({ContactsEventType::contactsAccountsChanged, changed});
  }
}

}  // namespace contacts
