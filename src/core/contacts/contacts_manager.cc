#include "contacts/contacts_manager.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "config/cfg_tools.h"
#include "config/config_box.h"
#include "config/sync_contacts.h"
#include "config/storable_texts.h"
#include "config/settings_refusals.h"
#include "contacts/account_changes.h"
#include "contacts/contact_helper.h"
#include "contacts/directory_answer.h"
#include "contacts/directory_stop.h"
#include "contacts/local_picture.h"
#include "contacts/login_activity.h"
#include "helper/string_utils.h"
#include "logging/logger.h"
#include "provisioning/contact_image_sweep.h"
#include "runtime/async.h"

namespace contacts {
namespace {
const logging::Logger kLog("ContactsManager");

ContactsManager*& instanceSlot() {
  thread_local ContactsManager* manager = nullptr;
  return manager;
}

std::string kindName(ContactType kind) { return std::string(EnumInfo<ContactType>::names[static_cast<size_t>(kind)]); }

std::optional<ContactType> contactTypeOf(ContactsAccountType type) {
  switch (type) {
    case ContactsAccountType::ldap: return ContactType::ldap;
    case ContactsAccountType::google: return ContactType::google;
    case ContactsAccountType::ews: return ContactType::ews;
    case ContactsAccountType::outlook: return ContactType::outlook;
    default: return std::nullopt;
  }
}

bool hasOfflineCopy(ContactType kind) { return kind == ContactType::ldap || kind == ContactType::ews; }

// Records copied on the worker a turn: a photo may be set on a shown
// contact's record meanwhile, so they are not copied off the worker.
constexpr std::size_t kRecordsCopiedPerTurn = 2000;

// Appends the records of contacts [from, to).
void copySources(const std::vector<ContactPtr>& contacts, std::size_t from, std::size_t to, SourceRecords& records) {
  for (std::size_t i = from; i < to; i++) {
    std::visit(
        [&records](const auto& source) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(source)>, std::monostate>) records.emplace_back(source);
        },
        contacts[i]->source());
  }
}

// The records of contacts shown, to be shown again as new contacts, copied
// in turns of kRecordsCopiedPerTurn.
rt::Task<SourceRecords> sourcesOf(std::vector<ContactPtr> contacts) {
  SourceRecords records;
  records.reserve(contacts.size());
  for (std::size_t from = 0; from < contacts.size(); from += kRecordsCopiedPerTurn) {
    if (from > 0) {
      auto turn = rt::nextTurn();
      co_await turn;
    }
    copySources(contacts, from, std::min(contacts.size(), from + kRecordsCopiedPerTurn), records);
  }
  co_return records;
}

// About what a contact's offline copy takes: from 256 contacts the copy is
// written off the worker.
constexpr std::size_t kCopyBytesPerContact = 256;

// The contacts of `kind` made of the records.
std::vector<ContactPtr> contactsOf(SourceRecords records, ContactType kind) {
  std::vector<ContactPtr> contacts;
  contacts.reserve(records.size());
  for (auto& record : records) {
    if (contacts::contactTypeOf(record) == kind) contacts.push_back(makeContact(std::move(record)));
  }
  return contacts;
}

// A kind without a registered directory: every query fails.
class NoService : public DirectoryService {
 public:
  rt::Task<std::optional<SourceRecords>> getContacts() override { co_return std::nullopt; }
  std::optional<SourceRecords> getCurrentQueryContacts() override { return std::nullopt; }
};

}  // namespace

ContactsManager* ContactsManager::instance() { return instanceSlot(); }

ContactsManager::ContactsManager()
    : Notifier<ContactsEvent>(Notifier<ContactsEvent>::oneCbPerEvtType(kContactsEventKinds)),
      cache_(std::make_unique<ContactsCacheImpl>()) {}

ContactsManager::~ContactsManager() {
  alive_->alive = false;
  cache_->deregister({this, 0});
  if (instanceSlot() == this) {
    instanceSlot() = nullptr;
    setLocalContactStore({});
    if (!runsInBackground_) provisioning::setContactPictureUpdater({});
  }
}

void ContactsManager::setup(NetworkRegistration registration, bool runsInBackgroundIsolate) {
  registration_ = std::move(registration);
  runsInBackground_ = runsInBackgroundIsolate;
  instanceSlot() = this;
  setLocalContactStore([this](LocalContact contact) { return storeLocalContact(std::move(contact)); });
  // Pictures are shown (and fetched) in the main worker only.
  if (!runsInBackground_) provisioning::setContactPictureUpdater(updatePictures);
  ready_ = listen();
  ready_.ignoreError();
  cache_->registerCallback({this, 0}, [this](const std::vector<ContactsEvent>& events) { onCacheEvent(events); });
  if (registration_) {
    registration_([this](bool disconnected, bool noticed, bool noStateBefore) {
      return networkChange(disconnected, noticed, noStateBefore);
    });
  }
}

rt::Task<void> ContactsManager::listen() {
  auto listening = startCfgListening({CfgCat::contacts, CfgCat::generalSettings});
  co_await listening;
  readSortStyle();
  if (runsInBackground_) co_return;
  // A login the last run left "pending" would block its account for good.
  auto alive = alive_;
  auto loading = cache_->localContactsLoaded();
  co_await loading;
  if (!alive->alive) co_return;
  if (auto reset = withInterruptedLoginsReset(cache_->storedAccounts())) {
    kLog.info("interrupted directory logins set back to todo");
    auto storing = storeObject(*reset);
    co_await storing;
  }
}

void ContactsManager::readSortStyle() {
  const auto& sortBy = getGeneralSettings().sortContactsBy;
  sortStyle_ = sortBy && *sortBy == "lastname" ? ContactsSortStyle::lastname : ContactsSortStyle::firstname;
  setCurrentSortStyle(sortStyle_);
}

void ContactsManager::onNewConfig(CfgCat /*cat*/, const ConfigValue& /*section*/) { readSortStyle(); }

void ContactsManager::onCacheEvent(const std::vector<ContactsEvent>& events) {
  for (const auto& event : events) {
    if (event.change == ContactsEventType::contactsAccountsChanged) {
      kLog.fine("onCacheEvent: trigger startFetchContacts");
      startFetchContacts();
    } else {
      notify(event);
    }
  }
}

bool ContactsManager::networkChange(bool disconnected, bool noticed, bool noStateBefore) {
  if ((!disconnected && noticed) || noStateBefore) startFetchContacts();
  return false;
}

void ContactsManager::startFetchContacts(std::optional<ContactType> fetchAcc) { startCycle(fetchAcc, nullptr); }

void ContactsManager::startCycle(std::optional<ContactType> fetchAcc, std::shared_ptr<Outcomes> outcomes) {
  if (running_) return;
  rt::Task<void> cycle = fetchContacts(fetchAcc, std::move(outcomes));
  running_ = cycle;
  std::weak_ptr<Alive> alive = alive_;
  cycle.onDone([this, alive, cycle] {
    auto live = alive.lock();
    if (!live || !live->alive) return;
    try {
      cycle.result();
    } catch (const std::exception& e) {
      kLog.warning("fetch cycle ended early", e.what());
      // Not due again at once: a cycle that fails every time would run without pause.
      lastFetch_ = rt::now();
    }
    running_.reset();
  });
}

rt::Task<void> ContactsManager::fetchContacts(std::optional<ContactType> fetchAcc, std::shared_ptr<Outcomes> outcomes) {
  auto alive = alive_;
  kLog.fine("wait for local contacts");
  auto loading = cache_->localContactsLoaded();
  co_await loading;
  if (!alive->alive) co_return;
  kLog.fine("local contacts are present");
  kLog.fine("added locals");
  ContactsAccountMap accounts = cache_->storedAccounts();
  for (const auto& [uuid, account] : accounts) {
    auto kind = contactTypeOf(account.type);
    if (!kind || (fetchAcc && *fetchAcc != *kind)) continue;
    auto fetching = fetchRemoteContacts(account, outcomes);
    std::optional<std::string> failure;
    try {
      co_await fetching;
    } catch (const std::exception& e) {
      // One account's failure is that account's: the others are still fetched.
      failure = e.what();
    }
    if (!alive->alive) co_return;
    if (failure) {
      kLog.warning("contacts fetch of an account failed", *failure);
      auto telling = storeAccountChanges(uuid, {{kErrorMsgKey, DirectoryStop::ofFailure(*failure).text()}});
      co_await telling;
      if (!alive->alive) co_return;
    }
  }
  // A cycle limited to one kind leaves the others due.
  if (!fetchAcc) lastFetch_ = rt::now();
  kLog.fine("fetch done");
}

rt::Task<void> ContactsManager::fetchRemoteContacts(ContactsAccount account, std::shared_ptr<Outcomes> outcomes) {
  auto alive = alive_;
  ContactType kind = *contactTypeOf(account.type);
  std::string name = kindName(kind);
  kLog.fine("_fetchRemoteContacts from " + name);
  if ((kind == ContactType::google || kind == ContactType::outlook) && account.authState() != AuthState::done) {
    kLog.fine(name + " contacts query skipped: account not yet authorized");
    auto emptying = applyResult(account, std::nullopt, false);
    co_await emptying;
    co_return;
  }
  std::shared_ptr<DirectoryService> service;
  if (auto factory = directoryServiceFactory(account.type)) {
    service = factory(account, cache_->storedAccounts(), runsInBackground_);
  }
  if (!service) {
    kLog.fine("no directory service for " + name);
    service = std::make_shared<NoService>();
  }
  auto query = service->getContacts();
  auto state = std::make_shared<Query>();
  // Handed over, not copied: the awaiter of a task held only once takes its
  // records by move, one held twice copies them on the worker.
  auto completion = completeQuery(service, std::move(query), account, state);
  if (outcomes) {
    outcomes->push_back(completion);
  } else {
    completion.ignoreError();
  }
  auto waiting = rt::withTimeout(completion, kQueryWait);
  bool timedOut = false;
  try {
    co_await waiting;
  } catch (const rt::TimeoutError&) {
    timedOut = true;
  }
  if (!timedOut || !alive->alive) co_return;
  auto partial = service->currentQueryPieces();
  std::size_t gathered = 0;
  if (partial) {
    for (const auto& piece : *partial) gathered += piece->size();
  }
  if (gathered > 0) {
    kLog.fine("got " + std::to_string(gathered) + " " + name + " contacts after timeout");
    if (!hasOfflineCopy(kind)) state->shownBefore = cache_->getByAccount(kind, &account);
    auto applying = applyResult(account, std::move(partial), hasOfflineCopy(kind), state);
    co_await applying;
  } else {
    kLog.fine(name + " contacts query still running");
  }
}

rt::Task<std::optional<ContactsAccount>> ContactsManager::completeQuery(std::shared_ptr<DirectoryService> service,
                                                                        rt::Task<std::optional<SourceRecords>> query,
                                                                        ContactsAccount account,
                                                                        std::shared_ptr<Query> state) {
  auto alive = alive_;
  std::optional<SourceRecords> records = co_await query;
  state->completed = true;
  service.reset();  // kept until its query completed
  if (!alive->alive) co_return std::nullopt;
  ContactType kind = *contactTypeOf(account.type);
  std::string name = kindName(kind);
  if (!records) {
    kLog.info(name + " contacts query failed");
  } else {
    kLog.fine("got " + std::to_string(records->size()) + " " + name + " contacts");
  }
  bool failed = !records;
  notify({ContactsEventType::syncStateChanged, {}});
  if (failed && !hasOfflineCopy(kind) && isLoggedIn(account)) {
    // A failed query is no empty directory (a bad answer, a lost network):
    // what the account showed before stays while it is logged in.
    kLog.fine(name + " contacts kept");
    if (!state->shownBefore) co_return account;
    auto copying = sourcesOf(std::move(*state->shownBefore));
    records = co_await copying;
    if (!alive->alive) co_return std::nullopt;
  }
  std::optional<RecordPieces> pieces;
  if (records) pieces = RecordPieces{std::make_shared<SourceRecords>(std::move(*records))};
  auto applying = applyResult(account, std::move(pieces), hasOfflineCopy(kind));
  co_await applying;
  if (failed) co_return account;
  co_return std::nullopt;
}

bool ContactsManager::isLoggedIn(const ContactsAccount& account) const {
  const ContactsAccountMap stored = cache_->storedAccounts();
  const ContactsAccount* now = stored.find(account.uuid);
  return now && now->authState() == AuthState::done;
}

rt::Task<void> ContactsManager::applyResult(ContactsAccount account, std::optional<RecordPieces> records,
                                            bool offlineCopy, std::shared_ptr<Query> partialOf) {
  auto alive = alive_;
  ContactType kind = *contactTypeOf(account.type);
  bool realList = records.has_value();
  // The contacts are made where the list is prepared: off the worker for a
  // large one.
  std::function<std::vector<ContactPtr>()> make;
  std::size_t size = 0;
  if (records) {
    for (const auto& piece : *records) size += piece->size();
    make = [pieces = std::move(*records), kind]() mutable { return contactsOf(joinPieces(std::move(pieces)), kind); };
  } else if (offlineCopy) {
    kLog.fine(kindName(kind) + " contacts null");
    // Read when needed: the copies of large directories are not kept here
    // as well, nor read again at each change.
    auto reading = retrieve(CfgCat::syncContacts);
    std::optional<ConfigValue> copies = co_await reading;
    if (!alive->alive) co_return;
    std::vector<std::string> copy;
    if (copies) copy = ContactHelper::copyOf(*copies, account.uuid);
    size = copy.size();
    make = [copy = std::move(copy), account, kind]() mutable {
      return contactsOf(ContactHelper::readCopy(copy, account), kind);
    };
  } else {
    make = [] { return std::vector<ContactPtr>(); };
  }
  std::function<bool()> stillWanted;
  if (partialOf) stillWanted = [partialOf] { return !partialOf->completed; };
  auto populating = cache_->populateWith(std::move(make), size, kind, account, std::move(stillWanted));
  co_await populating;
  if (!alive->alive) co_return;
  // Only a complete list replaces the copy: a partial one would become what
  // a failed query shows.
  if (offlineCopy && realList && !partialOf) {
    auto writing = writeOfflineCopy(account, kind);
    co_await writing;
  }
}

rt::Task<void> ContactsManager::writeOfflineCopy(ContactsAccount account, ContactType kind) {
  auto alive = alive_;
  std::vector<ContactPtr> contacts = cache_->getByAccount(kind, &account);
  auto reading = retrieve(CfgCat::syncContacts);
  std::optional<ConfigValue> stored = co_await reading;
  if (!alive->alive || !stored) co_return;
  // The records never change once shown: a large copy is written out, and
  // the section made anew, off the worker; the section is handed to the box
  // as it is stored (copies are stored as they are), not copied again here.
  const std::size_t bytes = contacts.size() * kCopyBytesPerContact;
  auto writing = readAnswer(bytes, [contacts = std::move(contacts), stored = std::move(*stored), uuid = account.uuid,
                                    configured = cache_->storedAccounts()]() mutable -> std::optional<ConfigValue> {
    auto updated = ContactHelper::updatedCopies(CfgTools::castMap<std::string, std::vector<std::string>>(stored), uuid,
                                                ContactHelper::copyTexts(contacts), configured);
    if (!updated) return std::nullopt;
    return ContactHelper::storedCopies(std::move(*updated));
  });
  std::optional<ConfigValue> section = co_await writing;
  if (!alive->alive || !section) co_return;
  auto boxing = currentConfigBox();
  std::shared_ptr<ConfigBox> box = co_await boxing;
  if (!box) co_return;
  auto putting = box->put(SyncContacts::kInnerMapName, std::move(*section));
  co_await putting;
}

std::vector<ContactPtr> ContactsManager::getContacts(bool sortStarred) {
  bool due = !running_ && (!lastFetch_ || rt::now() - *lastFetch_ > kFetchDue);
  if (due) startFetchContacts();
  // Sorted as sortList sorts, from the lists sorted where they were prepared.
  return cache_->getContactsSorted(sortStarred);
}

std::vector<ContactPtr>& ContactsManager::sortList(std::vector<ContactPtr>& list, bool sortStarred) {
  struct Key {
    ContactPtr contact;
    bool starred;
    std::optional<std::string> name;  // lower case
  };
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (auto& c : list) {
    auto name = c->getTheName();
    if (name) name = helper::StringUtils::toLower(*name);
    keys.push_back({c, sortStarred && c->isStarred(), std::move(name)});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.starred != b.starred) return a.starred;
    if (!a.name || !b.name) return !a.name && b.name;
    return *a.name < *b.name;
  });
  for (size_t i = 0; i < list.size(); i++) list[i] = std::move(keys[i].contact);
  return list;
}

rt::Task<std::vector<ContactsAccount>> ContactsManager::refreshContacts() {
  auto alive = alive_;
  while (running_) {
    rt::Task<void> current = *running_;
    try {
      co_await current;
    } catch (const std::exception&) {
      // Logged by the cycle's completion step.
    }
    if (!alive->alive) co_return std::vector<ContactsAccount>{};
  }
  auto outcomes = std::make_shared<Outcomes>();
  startCycle(std::nullopt, outcomes);
  if (running_) {
    rt::Task<void> cycle = *running_;
    try {
      co_await cycle;
    } catch (const std::exception&) {
    }
  }
  std::vector<ContactsAccount> failed;
  for (auto& outcome : *outcomes) {
    try {
      std::optional<ContactsAccount> account = co_await outcome;
      if (account) failed.push_back(std::move(*account));
    } catch (const std::exception&) {
    }
  }
  co_return failed;
}

ContactPtr ContactsManager::getContactById(ContactType kind, const std::string& id) {
  if (auto found = cache_->getByUuid(id, kind)) return found;
  std::string key = kindName(kind) + ":" + id;
  rt::TimePoint now = rt::now();
  auto it = idFetchTimes_.find(key);
  if (it == idFetchTimes_.end() || now - it->second > kIdFetchGap) {
    std::erase_if(idFetchTimes_, [now](const auto& entry) { return now - entry.second > kIdFetchGap; });
    idFetchTimes_[key] = now;
    startFetchContacts(kind);
  }
  return nullptr;
}

ContactPtr ContactsManager::findContactByUri(const pj::NamedUri& uri) {
  if (!uri.uri) return nullptr;
  std::string text = uri.uri->toString();
  if (text.empty()) return nullptr;
  AnalyzedNumber analysed(text, true);
  ContactPtr found = getContactByNumber(analysed.first() ? analysed.first()->international : text);
  if (found) return found;
  return getContactByNumber(uri.uri->user ? *uri.uri->user : text);
}

namespace {
// The local contacts as stored now, `change` made, written back. Read from
// the box, not from the listener's copy: that copy is brought up to date
// only after the write before has been announced.
rt::Task<bool> changeStoredLocalContacts(std::function<void(LocalContactMap&)> change) {
  auto reading = Config::getSectionOrDefault(CfgCat::contacts);
  std::optional<ConfigValue> value = co_await reading;
  if (!value) co_return false;
  LocalContactMap stored = CfgTools::castMap<std::string, LocalContact>(*value);
  change(stored);
  auto storing = CfgTools::store(std::move(stored));
  // The store's own result: a failed write is no success.
  co_return co_await storing;
}
}  // namespace

rt::Task<bool> ContactsManager::storeLocalContact(LocalContact contact) {
  if (!storableExtension(contact)) {
    // Stored without its id it would come back as a contact of its own.
    tellSettingsRefusal({SettingsRefusal::Kind::directoryId,
                         "contact " + contact.uuid + ": the id of the directory contact it extends is longer than " +
                             std::to_string(kMaxStoredDirectoryIdBytes) + " bytes as written"});
    co_return false;
  }
  auto queue = localStores_;
  auto storing = queue->add([contact = std::move(contact)] {
    return changeStoredLocalContacts([contact](LocalContactMap& stored) { stored.set(contact.uuid, contact); });
  });
  co_return co_await storing;
}

rt::Task<bool> ContactsManager::deleteLocalContact(ContactPtr contact) {
  if (!contact || !contact->localPart()) co_return false;
  if (contact->localPart()->hasAvatar()) contact->deleteLocalImage();
  const std::string uuid = contact->localPart()->uuid;
  cache_->remove(*contact, ContactType::local);
  contact->setLocalPart(std::nullopt);
  auto queue = localStores_;
  auto storing = queue->add([uuid] {
    return changeStoredLocalContacts([uuid](LocalContactMap& stored) { stored.erase(uuid); });
  });
  co_return co_await storing;
}

void ContactsManager::addFailedStream(const std::string& url) { failedStreams_[url] = rt::now() + kStreamBlock; }

bool ContactsManager::checkStreamBlocking(const std::string& url) {
  auto it = failedStreams_.find(url);
  if (it == failedStreams_.end()) return false;
  if (it->second > rt::now()) return true;
  failedStreams_.erase(it);
  return false;
}

void ContactsManager::deleteFailedStream(const std::string& url) { failedStreams_.erase(url); }

}  // namespace contacts
