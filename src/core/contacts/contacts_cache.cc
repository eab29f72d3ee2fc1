/*
 * Keeps a worker's contacts in one entry per account and replaces such an entry as a whole. A new
 * list is prepared from a copy of the worker's state (deduplicated by id, indexed by number,
 * sorted by name for directories), on another thread when it is large, and then swapped in and
 * announced on the worker. As that state can change during the preparation, counters tell whether
 * the result must be prepared again or dropped. A stored change of the local contacts loads them
 * afresh, while a changed or removed directory account is dropped here and announced, and its new
 * contacts come in through a later populate. Lookups and the sorted list read the finished entries
 * and bring an outdated index or sort order up to date when they are asked.
 */
#include "contacts/contacts_cache.h"

#include <algorithm>
#include <tuple>

#include "config/cfg_tools.h"
#include "config/storable_texts.h"
#include "contacts/analysis_defaults.h"
#include "helper/string_utils.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "runtime/async.h"

namespace contacts {
namespace {
const logging::Logger kLog("contacts_cache");

// Lists at least this long are prepared off the worker.
constexpr size_t kAnalyseOffWorkerFrom = 256;
// Texts remembered as found or not found.
constexpr size_t kMaxRemembered = 1000;

// Frees `value` on a thread of its own when it holds `size` contacts or
// more: the contacts of a large directory take long to free, and the
// worker's loop may be the GTK thread's.
template <class T>
void releaseOffWorker(T value, std::size_t size) {
  // A smaller value is destroyed at the return, on the calling thread. The size is a separate
  // argument because callers must read it before they move the value in.
  if (size >= kAnalyseOffWorkerFrom) rt::releaseOffWorker(std::move(value));
}

std::optional<std::string> authStateOf(const ContactsAccount& acc) {
  if (const std::string* state = acc.properties.find(ContactsAccount::kAuthStateKey)) return *state;
  return std::nullopt;
}

// An account without any state counts as done: none gives false, "done" gives false, any other
// text gives true.
bool notDone(const std::optional<std::string>& state) { return state && *state != "done"; }

// Equal but for what a fetch writes about itself (its count, its failure,
// the categories it found): storing that changes nothing a fetch reads, so
// it neither drops the account's contacts nor starts another fetch. A failed
// fetch's errorMsg would otherwise empty the very list it keeps.
bool sameForFetching(const ContactsAccount& a, const ContactsAccount& b) {
  // Spares the two copies below when nothing differs.
  if (a == b) return true;
  ContactsAccount left = a;
  ContactsAccount right = b;
  // Erased from both copies, so a report that only one side has, such as a first errorMsg, makes
  // no difference either.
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
    // Comes before the strings are read: ensureIndexCurrent rebuilds the index through this
    // function after the defaults changed, and needs the forms of the new analysis.
    analyzed.reanalyseIfNeeded();
    const auto& own = analyzed.getMatchStrings();
    strings.insert(strings.end(), own.begin(), own.end());
  }
  return strings;
}

ContactsCacheImpl::ContactsCacheImpl()
    : Notifier<ContactsEvent>(Notifier<ContactsEvent>::oneCbPerEvtType(kContactsEventKinds)),
      indexGeneration_(AnalysisDefaults::current().generation()) {
  // Kept as a member because localContactsLoaded() hands this task to those who wait for the first
  // load.
  localLoad_ = start();
  localLoad_.ignoreError();
}

// The flag outlives the cache through the copies that populateWith and resort hold. They read it
// after their co_await and return before touching a member.
ContactsCacheImpl::~ContactsCacheImpl() { *alive_ = false; }

rt::Task<void> ContactsCacheImpl::start() {
  auto listening = startCfgListening({CfgCat::contactsAccounts, CfgCat::contacts});
  auto defaults = ensureDefaultsReady();
  co_await listening;
  co_await defaults;
  // Nothing is indexed yet: the index is current for the defaults now in place.
  if (accounts_.empty()) indexGeneration_ = AnalysisDefaults::current().generation();
  // Comes last because preparing the contacts analyses their numbers, which needs the defaults
  // awaited above.
  loadLocalContacts();
}

// Splits the stored records in two: one that names both the contact it extends and that contact's
// id becomes an extension, filed under that id, and the rest become local contacts. An empty
// result is populated as well, so that deleted contacts leave the cache.
void ContactsCacheImpl::loadLocalContacts() {
  LocalContactMap stored = getLocalContacts();
  localExtensions_.clear();
  // A preparation still running with the old extensions sees the new number in current() and goes
  // round again.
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

// A given account decides the key whatever the kind is. A kind other than local or mobile without
// an account has no key, and callers treat that as "no contacts".
std::optional<std::string> ContactsCacheImpl::keyOf(ContactType kind, const ContactsAccount* acc) {
  if (acc) return acc->uuid;
  if (kind == ContactType::local) return std::string(kLocalContactsKey);
  if (kind == ContactType::mobile) return std::string(kMobileContactsKey);
  return std::nullopt;
}

// The pointer holds only until an account is added or dropped, since the entries live in a vector;
// code that awaits must look it up again. The vector keeps the accounts in order of arrival, which
// lookups and sorting rely on.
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

ContactsCacheImpl::SortContext ContactsCacheImpl::SortContext::current() {
  return SortContext{currentSortStyle(), registrarIsMakersPbx(), S::currentLocaleName()};
}

// Runs on the thread that does the preparing, before names are read there. An empty locale name
// leaves that thread's locale as it is.
void ContactsCacheImpl::SortContext::install() const {
  setCurrentSortStyle(style);
  setRegistrarIsMakersPbx(atMakersPbx);
  if (!locale.empty()) S::load(locale);
}

void ContactsCacheImpl::Preparation::install() const {
  AnalysisDefaults::current() = defaults;
  context.install();
}

void ContactsCacheImpl::attachExtension(Contact& contact, ContactType kind,
                                        const std::map<std::string, LocalContact>& extensions) {
  if (kind == ContactType::local) return;
  std::optional<LocalContact> extension;
  if (auto id = contact.identifier()) {
    // Found by the id as the settings store it (a character the settings
    // cannot hold is stored as U+FFFD).
    if (auto it = extensions.find(settingsXmlText(*id)); it != extensions.end()) extension = it->second;
  }
  // Also set when no extension was found: in a repeated preparation this takes away a local part
  // whose extension has gone meanwhile.
  contact.setLocalPart(std::move(extension));
}

void ContactsCacheImpl::indexContacts(AccountContacts& contacts) {
  // Emptied first because ensureIndexCurrent calls this again on accounts that are already
  // indexed.
  contacts.index.clear();
  for (const auto& contact : contacts.list) {
    // The first contact of the account keeps a text.
    for (auto& text : indexStringsOf(*contact)) contacts.index.try_emplace(std::move(text), contact);
  }
}

// Fills byName with lower-case keys and positions in the list, leaving the list itself in
// insertion order. Names "Bob", none, "adam" give the positions 1, 2, 0.
void ContactsCacheImpl::sortByName(AccountContacts& contacts) {
  contacts.byName.clear();
  contacts.byName.reserve(contacts.list.size());
  for (std::size_t i = 0; i < contacts.list.size(); i++) {
    auto name = contacts.list[i]->getTheSourceName();
    if (name) name = helper::StringUtils::toLower(*name);
    contacts.byName.push_back({std::move(name), i});
  }
  std::stable_sort(contacts.byName.begin(), contacts.byName.end(), [](const NamedContact& a, const NamedContact& b) {
    // Contacts without a name come first. Two without a name compare as equal, so the stable sort
    // leaves them in list order.
    if (!a.key || !b.key) return !a.key && b.key;
    return *a.key < *b.key;
  });
}

ContactsCacheImpl::AccountContacts ContactsCacheImpl::prepare(std::vector<ContactPtr> contacts, ContactType kind,
                                                              const Preparation& with) {
  AccountContacts prepared;
  prepared.list.reserve(contacts.size());
  for (auto& contact : contacts) {
    attachExtension(*contact, kind, with.extensions);
    // A contact without an id cannot be told from others: it is not kept.
    auto id = contact->identifier();
    if (!id) continue;
    // A later contact with the same id takes the place of the earlier one: ids x, y, x give a list
    // of two, with the third contact at position 0 and y at 1.
    if (auto it = prepared.byId.find(*id); it != prepared.byId.end()) {
      prepared.list[it->second] = std::move(contact);
    } else {
      prepared.byId.emplace(std::move(*id), prepared.list.size());
      prepared.list.push_back(std::move(contact));
    }
  }
  // Indexed only now, so that contacts replaced or left out above never get into the index.
  indexContacts(prepared);
  if (with.sorted) {
    sortByName(prepared);
    prepared.sortedFor = with.context;
  }
  return prepared;
}

// Compares only what the index and the local parts depend on. A changed sort style or language
// does not count here; getContactsSorted notices it through sortedFor.
bool ContactsCacheImpl::current(const Preparation& with) const {
  return with.defaults.generation() == AnalysisDefaults::current().generation() &&
         with.extensionsVersion == extensionsVersion_;
}

rt::Task<void> ContactsCacheImpl::populate(std::vector<ContactPtr> contacts, ContactType kind,
                                           std::optional<ContactsAccount> acc, std::function<bool()> stillWanted) {
  // Read before the list moves into the lambda, which leaves it empty.
  const std::size_t size = contacts.size();
  return populateWith([contacts = std::move(contacts)]() mutable { return std::move(contacts); }, size, kind,
                      std::move(acc), std::move(stillWanted));
}

// Takes a number, prepares the contacts from a snapshot, repeats that while the snapshot is
// outdated, and installs the result if it is still the latest for its account. The parameters are
// taken by value because the coroutine outlives the call.
rt::Task<void> ContactsCacheImpl::populateWith(std::function<std::vector<ContactPtr>()> make, std::size_t size,
                                               ContactType kind, std::optional<ContactsAccount> acc,
                                               std::function<bool()> stillWanted) {
  auto key = keyOf(kind, acc ? &*acc : nullptr);
  if (!key) co_return;
  auto alive = alive_;
  // With populates 4 and 5 running for one account, latestPopulate_ holds 5, so 4 is dropped even
  // if it ends last.
  const uint64_t number = ++populates_;
  latestPopulate_[*key] = number;
  // Without a current worker a list of any size is prepared right here.
  const bool offWorker = size >= kAnalyseOffWorkerFrom && rt::Worker::current();
  std::vector<ContactPtr> contacts;
  if (!offWorker) contacts = make();
  AccountContacts fresh;
  for (;;) {
    // Copied afresh in each round, so the other thread never reads the worker's own members.
    Preparation with{AnalysisDefaults::current(), SortContext::current(), localExtensions_, extensionsVersion_,
                     kind != ContactType::local && kind != ContactType::mobile};
    if (offWorker) {
      // The contacts are new and seen by nobody else until they are in the map.
      auto preparing = rt::runBlocking([make = std::move(make), contacts = std::move(contacts), kind, with]() mutable {
        with.install();
        if (make) contacts = make();
        return prepare(std::move(contacts), kind, with);
      });
      fresh = co_await preparing;
      // The worker has run other things during the wait, and the cache may be gone. This must come
      // before current() reads members.
      if (!*alive) co_return;
    } else {
      fresh = prepare(std::move(contacts), kind, with);
    }
    // The defaults or the local extensions changed meanwhile: prepared again.
    if (current(with)) break;
    // The contacts exist by now, so the next round must reuse them and not make them again. A
    // moved-from function may not test as empty, hence the explicit reset.
    make = nullptr;
    contacts = std::move(fresh.list);
  }
  // Overtaken (a partial list after the full one), or a later populate of
  // the account has come first: dropped, and freed off the worker.
  if ((stillWanted && !stillWanted()) || latestPopulate_[*key] != number) {
    const std::size_t held = fresh.list.size();
    releaseOffWorker(std::move(fresh), held);
    co_return;
  }
  // Lets resort see that the list it was sorting has been replaced.
  fresh.populated = number;
  install(std::move(fresh), *key);
}

void ContactsCacheImpl::install(AccountContacts fresh, const std::string& key) {
  auto started = std::chrono::steady_clock::now();
  // The new entry was prepared with the current defaults; this brings the other accounts to the
  // same generation before they are searched together.
  ensureIndexCurrent();
  // Both memories can be wrong from here on: a text not found before may belong to a new contact,
  // and a remembered local contact may have to give way to one from a directory.
  misses_.clear();
  lookups_.clear();
  AccountContacts* old = accountMap(key);
  bool hadContacts = old && !old->list.empty();
  bool hasContacts = !fresh.list.empty();
  if (old) {
    // After the swap `fresh` holds the old contacts, which are released below. The account keeps
    // its place among the others, and with it its rank in lookups.
    std::swap(*old, fresh);
  } else {
    accounts_.emplace_back(key, std::move(fresh));
  }
  // What the account held goes off the worker: a large list takes long to free.
  const std::size_t held = fresh.list.size();
  releaseOffWorker(std::move(fresh), held);
  // Replacing an empty account with an empty list is not announced.
  if (hasContacts || hadContacts) notify({ContactsEventType::contactsCacheUpChanged, {}});
  lastPopulateTurn_ = std::chrono::steady_clock::now() - started;
}

// Rebuilds the indexes on the worker the first time they are needed after the defaults changed,
// not at the change itself. Match strings of the old analysis would otherwise miss numbers looked
// up in their new forms.
void ContactsCacheImpl::ensureIndexCurrent() {
  uint64_t generation = AnalysisDefaults::current().generation();
  if (generation == indexGeneration_) return;
  kLog.fine("number analysis defaults changed, rebuilding number index");
  indexGeneration_ = generation;
  lookups_.clear();
  misses_.clear();
  for (auto& [key, map] : accounts_) indexContacts(map);
}

ContactPtr ContactsCacheImpl::findIndexed(const std::string& text) const {
  // A directory contact keeps a text before a local one; then the accounts
  // in the order they first came.
  for (bool directories : {true, false}) {
    for (const auto& [key, map] : accounts_) {
      // The first pass takes the directories only, the second only the local and mobile groups.
      if ((key != kLocalContactsKey && key != kMobileContactsKey) != directories) continue;
      auto it = map.index.find(text);
      if (it == map.index.end()) continue;
      // An entry whose contact is gone does not end the search; the next account may still have
      // the text.
      if (ContactPtr contact = it->second.lock()) return contact;
    }
  }
  return nullptr;
}

void ContactsCacheImpl::remember(const std::string& text, const ContactPtr& contact) {
  // Emptied as a whole at the limit instead of tracking which entries are oldest; what is lost is
  // just looked up again.
  if (lookups_.size() >= kMaxRemembered) lookups_.clear();
  lookups_.insert_or_assign(text, contact);
}

// Goes from cheap to costly: the remembered contact, the text as it stands in the index, the
// remembered misses, and only then an analysis of the text. The first of its forms found in the
// index wins and is remembered under the original text, so the next call skips the analysis.
ContactPtr ContactsCacheImpl::getByNumber(const std::string& text) {
  ensureIndexCurrent();
  if (auto it = lookups_.find(text); it != lookups_.end()) {
    if (ContactPtr contact = it->second.lock()) return contact;
    // The remembered contact is gone, but another one may have the number, so the search goes on.
    lookups_.erase(it);
  }
  if (ContactPtr contact = findIndexed(text)) return contact;
  if (misses_.count(text)) return nullptr;
  AnalyzedNumber analysed(text, true);
  for (const auto& form : analysed.getMatchStrings()) {
    if (ContactPtr contact = findIndexed(form)) {
      remember(text, contact);
      return contact;
    }
  }
  if (misses_.size() >= kMaxRemembered) misses_.clear();
  misses_.insert(text);
  return nullptr;
}

size_t ContactsCacheImpl::indexSize() const {
  size_t size = lookups_.size();
  for (const auto& [key, map] : accounts_) size += map.index.size();
  return size;
}

std::vector<ContactPtr> ContactsCacheImpl::getByAccount(ContactType kind, const ContactsAccount* acc) const {
  auto key = keyOf(kind, acc);
  if (!key) return {};
  const AccountContacts* map = accountMap(*key);
  return map ? map->list : std::vector<ContactPtr>{};
}

std::size_t ContactsCacheImpl::countByAccount(ContactType kind, const ContactsAccount* acc) const {
  auto key = keyOf(kind, acc);
  const AccountContacts* map = key ? accountMap(*key) : nullptr;
  return map ? map->list.size() : 0;
}

ContactPtr ContactsCacheImpl::getByAccountAndId(ContactType kind, const ContactsAccount* acc,
                                                const std::string& id) const {
  auto key = keyOf(kind, acc);
  if (!key) return nullptr;
  const AccountContacts* map = accountMap(*key);
  if (!map) return nullptr;
  auto it = map->byId.find(id);
  // Relies on byId holding exact positions in the list; prepare builds them and remove rebuilds
  // them.
  return it == map->byId.end() ? nullptr : map->list[it->second];
}

ContactPtr ContactsCacheImpl::getByUuid(const std::string& id, ContactType kind) const {
  if (kind == ContactType::local || kind == ContactType::mobile) {
    // Both kinds have a key without an account, so the dereference holds.
    const AccountContacts* map = accountMap(*keyOf(kind, nullptr));
    if (!map) return nullptr;
    auto it = map->byId.find(id);
    return it == map->byId.end() ? nullptr : map->list[it->second];
  }
  // For any other kind the search covers all accounts, the local and mobile ones included, and the
  // first account with the id wins.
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

// Sorts a directory again for the current style and language, on another thread, and announces the
// new order. The key is taken by value because the caller's string lives in accounts_, which may
// change during the wait.
rt::Task<void> ContactsCacheImpl::resort(std::string key) {
  AccountContacts* map = accountMap(key);
  // Repeated calls of getContactsSorted during the wait start no second sort.
  if (!map || map->resorting) co_return;
  map->resorting = true;
  auto alive = alive_;
  const uint64_t populated = map->populated;
  // Sorting reads no extensions, so none are copied.
  Preparation with{AnalysisDefaults::current(), SortContext::current(), {}, 0, true};
  // Only the records are read there, and they never change.
  auto sorting = rt::runBlocking([list = map->list, with]() mutable {
    with.install();
    AccountContacts sorted;
    sorted.list = std::move(list);
    sortByName(sorted);
    return std::move(sorted.byName);
  });
  std::vector<NamedContact> byName = co_await sorting;
  if (!*alive) co_return;
  // Looked up again, as accounts may have come or gone during the wait. If the list was replaced,
  // the sorted positions belong to the old one and are dropped.
  map = accountMap(key);
  if (!map || map->populated != populated) co_return;
  map->resorting = false;
  map->byName = std::move(byName);
  // Records the context the sort used, not the present one: if the style changed again meanwhile,
  // the next getContactsSorted sees the difference and sorts once more.
  map->sortedFor = with.context;
  notify({ContactsEventType::contactsCacheUpChanged, {}});
}

std::vector<ContactPtr> ContactsCacheImpl::getContactsSorted(bool sortStarred) {
  // One sorted run per directory (contacts named by a local part taken
  // out), and one of the rest, keyed here; merged as a stable sort of
  // getContactsList() orders them: by key, then account, then position.
  struct Run {
    std::size_t account;
    // The pointers refer to the keys in byName, which saves copying them; a run must not outlive
    // this call.
    std::vector<std::pair<const std::optional<std::string>*, std::size_t>> items;  // key, position
    std::size_t next = 0;
  };
  struct Keyed {
    std::optional<std::string> key;
    std::size_t account;
    std::size_t position;
    ContactPtr contact;
  };
  const SortContext context = SortContext::current();
  std::vector<Run> runs;
  std::vector<Keyed> keyedHere;
  std::size_t total = 0;
  for (std::size_t a = 0; a < accounts_.size(); a++) {
    const auto& [key, map] = accounts_[a];
    total += map.list.size();
    const bool sorted = key != kLocalContactsKey && key != kMobileContactsKey;
    if (sorted && !map.list.empty() && !(map.sortedFor == context)) {
      // Sorted by another style or language: sorted again off the worker;
      // the order stays that of the old keys until then.
      rt::Task<void> resorting = resort(key);
      resorting.ignoreError();
    }
    Run run{a, {}, 0};
    run.items.reserve(sorted ? map.byName.size() : 0);
    if (sorted) {
      for (const auto& named : map.byName) {
        const ContactPtr& contact = map.list[named.position];
        const auto& local = contact->localPart();
        if (local && !local->name.empty()) {
          // Its key in byName comes from the directory's name and would put it in the wrong place:
          // a record "Zimmer" named "Anna" locally must stand at "anna".
          keyedHere.push_back({helper::StringUtils::toLower(local->name), a, named.position, contact});
        } else {
          run.items.emplace_back(&named.key, named.position);
        }
      }
    } else {
      // Local and mobile lists are not sorted in advance, so each of their contacts gets its key
      // here.
      for (std::size_t i = 0; i < map.list.size(); i++) {
        auto name = map.list[i]->getTheName();
        if (name) name = helper::StringUtils::toLower(*name);
        keyedHere.push_back({std::move(name), a, i, map.list[i]});
      }
    }
    runs.push_back(std::move(run));
  }
  auto before = [](const std::optional<std::string>& a, std::size_t accountA, std::size_t positionA,
                   const std::optional<std::string>& b, std::size_t accountB, std::size_t positionB) {
    if (a != b) {
      if (!a || !b) return !a;
      return *a < *b;
    }
    return std::tie(accountA, positionA) < std::tie(accountB, positionB);
  };
  // An unstable sort is enough, since account and position settle every tie.
  std::sort(keyedHere.begin(), keyedHere.end(), [&before](const Keyed& x, const Keyed& y) {
    return before(x.key, x.account, x.position, y.key, y.account, y.position);
  });
  // The starred ones first when asked for, each part in order: split
  // while merging, with no second pass over the contacts.
  std::vector<ContactPtr> all;
  std::vector<ContactPtr> starred;
  all.reserve(total);
  auto take = [&all, &starred, sortStarred](ContactPtr contact) {
    (sortStarred && contact->isStarred() ? starred : all).push_back(std::move(contact));
  };
  std::size_t nextKeyed = 0;
  // Each round takes the smallest of the runs' next entries and the next contact keyed here. With
  // runs at "bob" and "carl" and "anna" keyed here, the order is anna, bob, carl.
  for (;;) {
    Run* best = nullptr;
    for (auto& run : runs) {
      if (run.next == run.items.size()) continue;
      const auto& [key, position] = run.items[run.next];
      if (!best || before(*key, run.account, position, *best->items[best->next].first, best->account,
                          best->items[best->next].second)) {
        best = &run;
      }
    }
    const bool keyedFirst =
        nextKeyed < keyedHere.size() &&
        (!best || before(keyedHere[nextKeyed].key, keyedHere[nextKeyed].account, keyedHere[nextKeyed].position,
                         *best->items[best->next].first, best->account, best->items[best->next].second));
    if (keyedFirst) {
      take(std::move(keyedHere[nextKeyed++].contact));
    } else if (best) {
      take(accounts_[best->account].second.list[best->items[best->next++].second]);
    } else {
      break;
    }
  }
  // Also the way out when sortStarred is off, as nothing is put into `starred` then.
  if (starred.empty()) return all;
  starred.insert(starred.end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
  return starred;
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

// Works on the local group whatever kind is passed, and sends no event. Index entries are matched
// by object and the list entry by id, so a contact without an id leaves only the index and the
// remembered lookups.
void ContactsCacheImpl::remove(const Contact& contact, ContactType /*kind*/) {
  AccountContacts* locals = accountMap(kLocalContactsKey);
  if (!locals) return;
  std::erase_if(locals->index, [&contact](const auto& entry) {
    ContactPtr indexed = entry.second.lock();
    return indexed && indexed.get() == &contact;
  });
  std::erase_if(lookups_, [&contact](const auto& entry) {
    ContactPtr indexed = entry.second.lock();
    return indexed && indexed.get() == &contact;
  });
  auto id = contact.identifier();
  if (!id) return;
  auto it = locals->byId.find(*id);
  if (it == locals->byId.end()) return;
  locals->list.erase(locals->list.begin() + static_cast<std::ptrdiff_t>(it->second));
  // The positions behind the erased contact have moved down by one: with a, b, c at 0, 1, 2,
  // removing b leaves c at 1.
  locals->byId.clear();
  for (size_t i = 0; i < locals->list.size(); i++) {
    if (auto own = locals->list[i]->identifier()) locals->byId.emplace(*own, i);
  }
}

void ContactsCacheImpl::clear() {
  for (auto& [key, map] : accounts_) {
    const std::size_t held = map.list.size();
    releaseOffWorker(std::move(map), held);
  }
  accounts_.clear();
  lookups_.clear();
  misses_.clear();
  localExtensions_.clear();
  extensionsVersion_++;
  // A populate still running now finds 0 for its account, a number no populate has since they
  // start at 1, and drops its result.
  latestPopulate_.clear();
  // With no known accounts, the next stored section is compared with nothing, so its accounts
  // count as added.
  knownAccounts_ = ContactsAccountMap();
}

void ContactsCacheImpl::dropAccount(const std::string& key) {
  // Someone else may still hold contacts of this account, so remembered entries could go on
  // finding them.
  lookups_.clear();
  // Makes a populate still running for the account drop its result instead of bringing the account
  // back.
  latestPopulate_.erase(key);
  for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
    if (it->first != key) continue;
    const std::size_t held = it->second.list.size();
    releaseOffWorker(std::move(it->second), held);
    accounts_.erase(it);
    return;
  }
}

// Compares the stored accounts with the known ones in two passes, one for added and changed
// accounts and one for removed ones, and announces the types concerned in a single event.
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
  for (const auto& [uuid, acc] : stored) {
    const ContactsAccount* old = knownAccounts_.find(uuid);
    if (!old) {
      // Not announced yet, but it becomes known below. Once its state turns to "done", the next
      // call finds it changed and announces it then.
      if (notDone(authStateOf(acc))) continue;
      kLog.fine("onNewConfig: contact account added uuid=" + uuid);
      changed.insert(acc.type);
      continue;
    }
    if (notDone(authStateOf(*old)) && notDone(authStateOf(acc))) continue;
    if (sameForFetching(*old, acc)) continue;
    kLog.fine("onNewConfig: contact account changed uuid=" + uuid);
    changed.insert(acc.type);
    // The old contacts leave at once; the account stays empty until it is populated again.
    dropAccount(uuid);
  }
  for (const auto& [uuid, acc] : knownAccounts_) {
    if (stored.contains(uuid)) continue;
    kLog.fine("onNewConfig: contact account removed uuid=" + uuid);
    changed.insert(acc.type);
    dropAccount(uuid);
  }
  // After both passes, which need the old accounts, and before the event, so that listeners
  // calling getAccountsByType get the new ones.
  knownAccounts_ = std::move(stored);
  if (!changed.empty()) {
    // The entries of the accounts that changed or left went with their maps;
    // the local contacts and the other accounts stay findable.
    misses_.clear();
    notify({ContactsEventType::contactsAccountsChanged, changed});
  }
}

}  // namespace contacts
