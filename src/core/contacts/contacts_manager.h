#pragma once
// The contacts service of one worker: owns the contacts cache, runs the
// fetch cycle over the configured directory accounts (each query given at
// most 3 s before the cycle moves on), falls back to the offline copies of
// LDAP and EWS accounts, stores and deletes local contacts and answers
// lookups by number, URI and id. One per worker (main and SIP), reachable
// through instance() once set up.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_listening.h"
#include "contacts/contacts_cache.h"
#include "contacts/directory_service.h"
#include "pj/types/named_uri.h"
#include "runtime/async.h"
#include "runtime/clock.h"

namespace contacts {

class ContactsManager : public Notifier<ContactsEvent>, public ConfigListeningMixin {
 public:
  // (disconnected, change just noticed, no connectivity state before); gives
  // whether to deregister.
  using NetworkHandler = std::function<bool(bool, bool, bool)>;
  using NetworkRegistration = std::function<void(NetworkHandler)>;

  static constexpr rt::Duration kQueryWait = std::chrono::seconds(3);
  static constexpr rt::Duration kFetchDue = std::chrono::seconds(600);
  static constexpr rt::Duration kIdFetchGap = std::chrono::seconds(2);
  static constexpr rt::Duration kStreamBlock = std::chrono::seconds(86400);

  // The worker's manager after setup, else null.
  static ContactsManager* instance();

  ContactsManager();
  ~ContactsManager() override;

  void setup(NetworkRegistration registration, bool runsInBackgroundIsolate = false);

  std::vector<ContactPtr> getContacts(bool sortStarred = false);
  static std::vector<ContactPtr>& sortList(std::vector<ContactPtr>& list, bool sortStarred);
  // Waits for a running cycle, runs a full one and gives the accounts whose
  // query failed (also queries that ran past their 3 s).
  rt::Task<std::vector<ContactsAccount>> refreshContacts();
  void startFetchContacts(std::optional<ContactType> fetchAcc = std::nullopt);
  ContactPtr getContactById(ContactType kind, const std::string& id);
  ContactPtr getContactByNumber(const std::string& text) { return cache_->getByNumber(text); }
  ContactPtr findContactByUri(const pj::NamedUri& uri);
  std::vector<ContactPtr> localContacts() const { return cache_->getByAccount(ContactType::local); }
  std::vector<ContactPtr> getStarred() const { return cache_->getStarred(); }
  rt::Task<bool> storeLocalContact(LocalContact contact);
  rt::Task<bool> deleteLocalContact(ContactPtr contact);
  void addFailedStream(const std::string& url);
  bool checkStreamBlocking(const std::string& url);
  void deleteFailedStream(const std::string& url);
  void reset() { cache_->clear(); }
  bool networkChange(bool disconnected, bool noticed, bool noStateBefore);

  ContactsSortStyle sortStyle() const { return sortStyle_; }
  ContactsCacheImpl& cache() { return *cache_; }
  bool isFetching() const { return running_.has_value(); }
  std::optional<rt::TimePoint> lastFetch() const { return lastFetch_; }
  // Completes when the settings are read.
  rt::Task<void> ready() const { return ready_; }

 protected:
  void onNewConfig(CfgCat cat, const ConfigValue& section) override;

 private:
  using Outcomes = std::vector<rt::Task<std::optional<ContactsAccount>>>;
  struct Alive {
    bool alive = true;
  };
  // One directory query as the cycle follows it.
  struct Query {
    bool completed = false;
    // What a directory without offline copy showed before its partial list
    // replaced it: a failed query gives it back.
    std::optional<std::vector<ContactPtr>> shownBefore;
  };

  rt::Task<void> listen();
  void readSortStyle();
  void onCacheEvent(const std::vector<ContactsEvent>& events);
  void startCycle(std::optional<ContactType> fetchAcc, std::shared_ptr<Outcomes> outcomes);
  rt::Task<void> fetchContacts(std::optional<ContactType> fetchAcc, std::shared_ptr<Outcomes> outcomes);
  rt::Task<void> fetchRemoteContacts(ContactsAccount account, std::shared_ptr<Outcomes> outcomes);
  rt::Task<std::optional<ContactsAccount>> completeQuery(std::shared_ptr<DirectoryService> service,
                                                         rt::Task<std::optional<SourceRecords>> query,
                                                         ContactsAccount account, std::shared_ptr<Query> state);
  // `partialOf`: the result is that query's partial list, dropped once the
  // query has completed.
  rt::Task<void> applyResult(ContactsAccount account, std::optional<RecordPieces> records, bool offlineCopy,
                             std::shared_ptr<Query> partialOf = nullptr);
  bool isLoggedIn(const ContactsAccount& account) const;
  // Replaces the account's offline copy by the contacts it shows.
  rt::Task<void> writeOfflineCopy(ContactsAccount account, ContactType kind);

  std::unique_ptr<ContactsCacheImpl> cache_;
  NetworkRegistration registration_;
  bool runsInBackground_ = false;
  std::optional<rt::Task<void>> running_;
  std::optional<rt::TimePoint> lastFetch_;
  ContactsSortStyle sortStyle_ = ContactsSortStyle::firstname;
  std::map<std::string, rt::TimePoint> failedStreams_;
  std::map<std::string, rt::TimePoint> idFetchTimes_;
  rt::Task<void> ready_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  // Each store of a local contact reads the stored list, changes one record
  // and writes the whole list: one after the other, or two stores in flight
  // would each write a list without the other's record.
  std::shared_ptr<rt::SequentialTaskQueue> localStores_ = std::make_shared<rt::SequentialTaskQueue>();
};

}  // namespace contacts
