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
#include "contacts/analysis_defaults.h"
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
  // `acc`). A list of 256 and more is prepared off the worker (extensions
  // attached, numbers analysed, the account's number index built, sorted
  // by name); the worker then takes the finished account in one short turn
  // and announces it. `stillWanted`, when given, is asked in that turn: a
  // result that has been overtaken (a partial list after the full one) is
  // dropped; so is one whose account was replaced by a later populate.
  rt::Task<void> populate(std::vector<ContactPtr> contacts, ContactType kind,
                          std::optional<ContactsAccount> acc = std::nullopt,
                          std::function<bool()> stillWanted = nullptr);
  // The same with the contacts made by `make` where they are prepared;
  // `size`: about how many it makes (off the worker from 256).
  rt::Task<void> populateWith(std::function<std::vector<ContactPtr>()> make, std::size_t size, ContactType kind,
                              std::optional<ContactsAccount> acc = std::nullopt,
                              std::function<bool()> stillWanted = nullptr);
  // The contacts of one account in insertion order, empty when none.
  std::vector<ContactPtr> getByAccount(ContactType kind, const ContactsAccount* acc = nullptr) const;
  // How many contacts one account holds (getByAccount's size, not copied).
  std::size_t countByAccount(ContactType kind, const ContactsAccount* acc = nullptr) const;
  // The contact of one account with that identifier (Contact::identifier),
  // null when none.
  ContactPtr getByAccountAndId(ContactType kind, const ContactsAccount* acc, const std::string& id) const;
  ContactPtr getByUuid(const std::string& id, ContactType kind) const;
  std::vector<ContactPtr> getContactsList() const;
  // Every contact as ContactsManager::sortList orders getContactsList():
  // the directories' lists come sorted from where they were prepared and
  // are merged; only contacts named by a local part are keyed here.
  std::vector<ContactPtr> getContactsSorted(bool sortStarred);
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
  size_t indexSize() const;
  size_t missCount() const { return misses_.size(); }
  std::chrono::nanoseconds lastPopulateTurn() const { return lastPopulateTurn_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  // What a contact's name sort key depends on besides the contact.
  struct SortContext {
    ContactsSortStyle style = ContactsSortStyle::firstname;
    bool atMakersPbx = false;
    std::string locale;
    static SortContext current();
    void install() const;
    bool operator==(const SortContext&) const = default;
  };
  // A contact with the key of its directory record's name (lower case).
  struct NamedContact {
    std::optional<std::string> key;
    std::size_t position = 0;  // in the account's list
  };
  struct AccountContacts {
    std::vector<ContactPtr> list;  // insertion order
    std::unordered_map<std::string, size_t> byId;
    // Each match string of the contacts' numbers to the first contact
    // with it; never keeps a contact alive.
    std::unordered_map<std::string, std::weak_ptr<Contact>> index;
    // The list by the names of the directory records (directories only).
    std::vector<NamedContact> byName;
    SortContext sortedFor;
    bool resorting = false;
    uint64_t populated = 0;  // the populate that made it
  };
  // What an account is prepared with: a copy of the worker's state.
  struct Preparation {
    AnalysisDefaults defaults;
    SortContext context;
    std::map<std::string, LocalContact> extensions;
    uint64_t extensionsVersion = 0;
    bool sorted = false;  // a directory's list
    void install() const;
  };

  rt::Task<void> start();
  void loadLocalContacts();
  static AccountContacts prepare(std::vector<ContactPtr> contacts, ContactType kind, const Preparation& with);
  static void sortByName(AccountContacts& contacts);
  bool current(const Preparation& with) const;
  void install(AccountContacts fresh, const std::string& key);
  rt::Task<void> resort(std::string key);
  static void attachExtension(Contact& contact, ContactType kind, const std::map<std::string, LocalContact>& extensions);
  static void indexContacts(AccountContacts& contacts);
  void ensureIndexCurrent();
  ContactPtr findIndexed(const std::string& text) const;
  void remember(const std::string& text, const ContactPtr& contact);
  void dropAccount(const std::string& key);
  AccountContacts* accountMap(const std::string& key);
  const AccountContacts* accountMap(const std::string& key) const;
  static std::optional<std::string> keyOf(ContactType kind, const ContactsAccount* acc);

  std::vector<std::pair<std::string, AccountContacts>> accounts_;
  // Texts looked up before and the contact found (at most 1000).
  std::unordered_map<std::string, std::weak_ptr<Contact>> lookups_;
  uint64_t indexGeneration_;
  std::unordered_set<std::string> misses_;
  ContactsAccountMap knownAccounts_;
  std::map<std::string, LocalContact> localExtensions_;
  uint64_t extensionsVersion_ = 0;
  // The populates asked for, numbered: an older one that ends later is dropped.
  uint64_t populates_ = 0;
  std::map<std::string, uint64_t> latestPopulate_;
  rt::Task<void> localLoad_;
  std::chrono::nanoseconds lastPopulateTurn_{0};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The match strings a contact is indexed under: those of every number with
// a non-empty text, in order (duplicates kept).
std::vector<std::string> indexStringsOf(const Contact& contact);

}  // namespace contacts
