#pragma once
// Every contact one worker knows, grouped by account, and the number index
// that answers "whose number is this text" with one map access for a text
// seen before. Index entries never keep a contact alive. The cache also
// keeps the directory accounts as last stored and announces which kinds of
// them were added, removed or changed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config_listening.h"
#include "config/contacts_account.h"
#include "contacts/contact.h"
#include "contacts/contacts_event.h"
#include "helper/observe.h"

namespace contacts {

inline constexpr const char* kLocalContactsKey = "__local_contacts";
inline constexpr const char* kMobileContactsKey = "mobile_local_contacts";

class ContactsCacheImpl : public Notifier<ContactsEvent>, public ConfigListeningMixin {
 public:
  ContactsCacheImpl();
  ~ContactsCacheImpl() override;

  // Completes once the sections are loaded, the analysis defaults are ready
  // and the local contacts are in.
  rt::Task<void> localContactsLoaded() const { return localLoad_; }

  ContactPtr getByNumber(const std::string& text);
  // Replaces the contacts of one account (the local or mobile group without
  // `acc`). The numbers are analysed first (a large list off the worker); the
  // replacement, indexing and announcement then happen in one turn.
  // `stillWanted`, when given, is asked in that turn: a result that has
  // been overtaken (a partial list after the full one) is dropped.
  rt::Task<void> populate(std::vector<ContactPtr> contacts, ContactType kind,
                          std::optional<ContactsAccount> acc = std::nullopt,
                          std::function<bool()> stillWanted = nullptr);
  // The contacts of one account in insertion order, empty when none.
  std::vector<ContactPtr> getByAccount(ContactType kind, const ContactsAccount* acc = nullptr) const;
  // The contact of one account with that identifier (Contact::identifier),
  // null when none.
  ContactPtr getByAccountAndId(ContactType kind, const ContactsAccount* acc, const std::string& id) const;
  ContactPtr getByUuid(const std::string& id, ContactType kind) const;
  std::vector<ContactPtr> getContactsList() const;
  std::vector<ContactPtr> getStarred() const;
  bool hasContactsFor(ContactType kind, const ContactsAccount& acc) const;
  // Known accounts of that type, in map order.
  std::vector<ContactsAccount> getAccountsByType(ContactsAccountType type) const;
  // The accounts as currently stored (the cache's copy of the section).
  ContactsAccountMap storedAccounts() const { return getContactsAccounts(); }
  void remove(const Contact& contact, ContactType kind);
  void clear();

  // Size of the number index and of the misses, and how long the last
  // replacement of an account (one worker turn) took (tests, benchmarks).
  size_t indexSize() const { return index_.size(); }
  size_t missCount() const { return misses_.size(); }
  std::chrono::nanoseconds lastPopulateTurn() const { return lastPopulateTurn_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  struct AccountContacts {
    std::vector<ContactPtr> list;  // insertion order
    std::unordered_map<std::string, size_t> byId;
  };
  struct IndexEntry {
    std::weak_ptr<Contact> contact;
    uint32_t account;  // see accountIds_
  };
  struct Prepared {
    ContactPtr contact;
    std::vector<std::string> matchStrings;
  };

  rt::Task<void> start();
  void loadLocalContacts();
  void populateNow(std::vector<Prepared> prepared, ContactType kind, const std::string& key, uint64_t generation,
                   uint64_t extensionsVersion);
  void attachExtension(Contact& contact, ContactType kind) const;
  void ensureIndexCurrent();
  void indexContact(uint32_t account, const ContactPtr& contact, const std::vector<std::string>& strings);
  void setIndex(const std::string& text, const ContactPtr& contact, uint32_t account);
  void dropIndexOf(const std::string& account);
  uint32_t accountId(const std::string& key);
  AccountContacts* accountMap(const std::string& key);
  const AccountContacts* accountMap(const std::string& key) const;
  static std::optional<std::string> keyOf(ContactType kind, const ContactsAccount* acc);

  std::vector<std::pair<std::string, AccountContacts>> accounts_;
  std::unordered_map<std::string, IndexEntry> index_;
  // The texts each account wrote into the index, by account id.
  std::unordered_map<uint32_t, std::vector<std::string>> indexKeysByAccount_;
  std::unordered_map<std::string, uint32_t> accountIds_;
  uint64_t indexGeneration_;
  std::unordered_set<std::string> misses_;
  ContactsAccountMap knownAccounts_;
  std::map<std::string, LocalContact> localExtensions_;
  uint64_t extensionsVersion_ = 0;
  rt::Task<void> localLoad_;
  std::chrono::nanoseconds lastPopulateTurn_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The match strings a contact is indexed under: those of every number with
// a non-empty text, in order (duplicates kept).
std::vector<std::string> indexStringsOf(const Contact& contact);

}  // namespace contacts
