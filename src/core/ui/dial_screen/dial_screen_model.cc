/*
 * Drives the dialling screen: it searches contacts and the call log for what is typed, offers the
 * hits as proposals, and starts calls. A text change passes a delay timer to startSearch, and
 * inquireMatches then collects from its sources and stores the list in cache_ under the text,
 * where proposals finds it. searchText_ marks the newest search, so an older one can tell that it
 * was overtaken. Asynchronous steps hold a weak pointer to alive_ and test it before they touch
 * the model again. Changed contacts empty the cache and search anew.
 */
#include "ui/dial_screen/dial_screen_model.h"

#include <algorithm>

#include "calllog/call_log_records.h"
#include "config/call_data.h"
#include "config/live_config.h"
#include "contacts/contacts_manager.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace dial_screen {

using contacts::Contact;
using contacts::ContactPtr;
using contacts::PhoneNumber;
using contacts::PhoneNumberList;
using contacts::PhoneNumberPtr;

namespace {

const logging::Logger kLog("Dialer");

PhoneNumberList numbersOf(const std::vector<SearchEntry>& entries) {
  PhoneNumberList numbers;
  for (const auto& e : entries) numbers.push_back(e.number);
  return numbers;
}

// The call-log records in stored order; none without the box.
rt::Task<std::optional<std::vector<CallData>>> readCallLog() {
  // A failed read becomes nullopt, which both callers turn into an empty result instead of an
  // error.
  try {
    auto reading = readCallLogRecords();
    co_return co_await reading;
  } catch (const std::exception& e) {
    kLog.fine(std::string("no call log: ") + e.what());
  }
  co_return std::nullopt;
}

class ManagerContacts : public DialContacts {
 public:
  explicit ManagerContacts(contacts::ContactsManager& manager) : manager_(manager) {}
  bool isFetching() const override { return manager_.isFetching(); }
  std::vector<ContactPtr> getContacts() override { return manager_.getContacts(); }
  std::vector<ContactPtr> getStarred() override { return manager_.getStarred(); }
  std::vector<ContactPtr> localContacts() override { return manager_.localContacts(); }
  ContactPtr getByNumber(const std::string& number) override { return manager_.cache().getByNumber(number); }
  ContactPtr getContactById(ContactType kind, const std::string& id) override {
    return manager_.getContactById(kind, id);
  }
  void listen(CallbackKey key, std::function<void()> onChange) override {
    manager_.registerVoid(key, std::move(onChange));
  }
  void unlisten(CallbackKey key) override { manager_.deregister(key); }

 private:
  contacts::ContactsManager& manager_;
};

}  // namespace

std::shared_ptr<DialContacts> DialContacts::of(contacts::ContactsManager& manager) {
  return std::make_shared<ManagerContacts>(manager);
}

std::optional<std::string> SearchEntry::displayName() const {
  if (!contact) return std::nullopt;
  return contact->getTheName();
}

std::string SearchEntry::numberText() const { return number && number->number ? *number->number : std::string(); }

DialScreenModel::DialScreenModel(ViewContext& context, DialOperation dial, std::shared_ptr<DialContacts> contacts,
                                 std::optional<std::string> initialNumber)
    : context_(context), dial_(std::move(dial)), contacts_(std::move(contacts)), initialNumber_(initialNumber) {
  // The list that searches for typed text go through; onContactsChange renews it. The empty search
  // below asks contacts_ directly.
  contactList_ = contacts_->getContacts();
  contacts_->listen({this}, [this] { onContactsChange(); });
  startSearch("", true);
  LiveConfig::instance().registerVoidFor({this}, [this] { triggerRebuild(); },
                                         {static_cast<int>(LiveCfgChange::visiblityChanged)});
  feature_handling::GroupInfoManager::instance().registerListChangeListener(
      {this}, [this](const std::vector<feature_handling::NnidJson>& list) { onGroupListChanged(list); });
  number_->setText(initialNumber.value_or(""));
}

DialScreenModel::~DialScreenModel() {
  *alive_ = false;
  // The timer's callback and the contacts listener below both capture this, so they have to go
  // while the model still exists.
  debounce_.cancel();
  contacts_->unlisten({this});
  LiveConfig::instance().deregister({this});
  auto& groups = feature_handling::GroupInfoManager::instance();
  groups.unregisterStatusChangeListener({this});
  feature_handling::GroupInfoManager::doDiffRegistration({}, groupList_, {this}, [] {});
}

// The callbacks capture this, so the pad must not call them once the model is gone.
DialpadOptions DialScreenModel::dialpadOptions() {
  DialpadOptions o;
  o.hint = context_.texts().enterPhoneNumber();
  o.buttonLabel = context_.texts().call();
  o.onDial = [this](const std::string& text, ViewContext&) { onDialRequest(text); };
  o.onChange = [this](const std::string& text, ViewContext* context) { return onTextChanged(text, context); };
  o.watchClipboard = true;
  o.hideOkButton = false;
  o.onInputTap = [this] { onInputTap(); };
  o.onHeights = [this](double input, double keys) { onHeights(input, keys); };
  o.controller = number_;
  return o;
}

std::vector<SearchEntry> DialScreenModel::proposals() const {
  if (!searchText_) return {};
  // A text still being searched has no entry yet and gives an empty list, not the previous text's
  // hits.
  auto it = cache_.find(*searchText_);
  return it == cache_.end() ? std::vector<SearchEntry>{} : it->second;
}

bool DialScreenModel::appVisible() const { return LiveConfig::instance().appIsVisible(); }

void DialScreenModel::triggerRebuild() {
  if (context_.mounted()) notify({DialScreenChange::rebuild});
}

// ---------------------------------------------------------------- typing

bool DialScreenModel::onTextChanged(const std::string& text, ViewContext* context) {
  // A change that comes without a view context is accepted but starts no search.
  if (!context) return true;
  // Nothing is lost by skipping: once the contacts change, onContactsChange searches the field's
  // current text.
  if (contacts_->isFetching()) return true;
  // Each further change restarts the delay, so fast typing leads to one search, for the text as it
  // stood last.
  debounce_.cancel();
  std::weak_ptr<bool> alive = alive_;
  debounce_ = rt::startTimer(kSearchDelay, [this, alive, text] {
    if (alive.lock() && context_.mounted()) startSearch(text, false);
  });
  return true;
}

void DialScreenModel::startSearch(std::string text, bool thenOrigin) {
  auto search = inquireMatches(std::move(text));
  if (!thenOrigin) {
    current_ = search;
  } else {
    std::weak_ptr<bool> alive = alive_;
    rt::Completer<void> both;
    search.onDone([this, alive, both, search] {
      search.ignoreError();
      if (alive.lock()) setContactToOriginContact();
      // Completed even when the model is gone, so that whoever waits on current_ is not left
      // hanging.
      both.complete();
    });
    // Finishes after the origin contacts were put in, not right after the search.
    current_ = both.task();
  }
  notify({DialScreenChange::proposals});
}

// ---------------------------------------------------------------- search

rt::Task<void> DialScreenModel::inquireMatches(std::string text) {
  std::weak_ptr<bool> alive = alive_;
  // Set before the first suspension: a search still running for another text sees the difference
  // and gives up.
  searchText_ = text;
  // Going from 123 to 12 and back to 123 takes this way and reads no source again.
  if (cache_.count(text)) {
    triggerRebuild();
    co_return;
  }
  enum class Source { starred, calllog, others };
  // The order is the ranking: earlier sources fill the list first, and later ones get the room
  // that is left.
  std::vector<Source> sources = {Source::starred, Source::calllog};
  if (!text.empty()) sources.push_back(Source::others);
  std::vector<SearchEntry> found;
  for (size_t i = 0; i < sources.size(); i++) {
    // A full list makes the remaining sources unnecessary, including the call log read.
    if (found.size() >= kMaxProposals) break;
    std::vector<SearchEntry> entries;
    try {
      switch (sources[i]) {
        case Source::starred:
          entries = inquireContacts(text, true, found);
          break;
        case Source::calllog: {
          auto reading = inquireCalllog(text, found);
          entries = co_await reading;
          break;
        }
        case Source::others:
          entries = inquireContacts(text, false, found);
          break;
      }
    } catch (const std::exception& e) {
      // A source that throws adds nothing for this text, and the sources after it still run.
      if (!alive.lock()) co_return;
      kLog.severe("failed to search for " + text + ", " + e.what());
    }
    // Reading the call log may have suspended, and the model can be gone by now.
    if (!alive.lock()) co_return;
    for (auto& entry : entries) {
      // Compares the number pointers, not the digits. A repeated number object takes over the
      // earlier entry's place, so the list does not grow.
      auto same = std::find_if(found.begin(), found.end(), [&](const auto& f) { return f.number == entry.number; });
      if (same != found.end()) {
        *same = std::move(entry);
      } else {
        found.push_back(std::move(entry));
      }
    }
    if (i + 1 < sources.size()) {
      // A newer text typed meanwhile is seen before the next source runs.
      auto turn = rt::nextTurn();
      co_await turn;
      // Leaving here stores nothing, so a half-collected list does not end up in the cache and the
      // same text is searched in full next time.
      if (!alive.lock() || searchText_ != text) co_return;
    }
  }
  cache_[text] = std::move(found);
  // For the empty text the call log comes last, and no check follows its read. A newer text may
  // have taken over by then; the list is still stored, but the redraw is left to the newer search.
  if (searchText_ == text) triggerRebuild();
}

std::vector<SearchEntry> DialScreenModel::inquireContacts(const std::string& text, bool starred,
                                                          const std::vector<SearchEntry>& found) {
  // The room left in the list. Without the min, more finds than kMaxProposals would wrap the
  // unsigned difference to a huge limit.
  size_t limit = kMaxProposals - std::min(kMaxProposals, found.size());
  std::vector<ContactPtr> list;
  if (!text.empty()) {
    // This list mixes starred and other contacts; the isStarred test in the loop separates them.
    list = contactList_;
  } else {
    list = starred ? contacts_->getStarred() : contacts_->localContacts();
  }
  PhoneNumberList seen = numbersOf(found);
  std::vector<SearchEntry> out;
  for (const auto& contact : list) {
    if (out.size() >= limit) break;
    if (!contact || contact->isStarred() != starred) continue;
    PhoneNumberPtr number;
    if (!text.empty()) {
      auto all = contact->getNumbersPrioritized();
      number = Contact::findMatchingPhoneNr(text, all, &seen, false, nullptr, false);
    } else {
      auto callable = contact->getCallableNumbers();
      // The first callable number stands for the contact. If an earlier entry already has it, the
      // contact is left out, even when it has further numbers.
      if (!callable.empty()) number = callable.front();
      if (number && std::any_of(seen.begin(), seen.end(), [&](const PhoneNumberPtr& other) {
            return number->analyzedNumber().matchesAnalyseNr(other->analyzedNumber());
          })) {
        number = nullptr;
      }
    }
    if (!number || !number->number || number->number->empty()) continue;
    out.push_back(SearchEntry{number, std::nullopt, 1, contact});
    // Counts for the contacts still to come as well, so that two contacts sharing a number do not
    // both propose it.
    seen.push_back(number);
  }
  return out;
}

// The parameters are taken by value because the coroutine suspends during the read, and copies in
// its own frame stay valid.
rt::Task<std::vector<SearchEntry>> DialScreenModel::inquireCalllog(std::string text, std::vector<SearchEntry> found) {
  size_t limit = kMaxProposals - std::min(kMaxProposals, found.size());
  std::weak_ptr<bool> alive = alive_;
  auto reading = readCallLog();
  auto records = co_await reading;
  if (!records || !alive.lock()) co_return std::vector<SearchEntry>{};
  PhoneNumberList seen = numbersOf(found);
  std::vector<std::pair<std::string, SearchEntry>> groups;
  for (const auto& record : *records) {
    if (record.hidden == true) continue;
    auto uri = pj::NamedUri::parse1(record.uri, true);
    // A caller who withheld the number is not proposed. A uri that cannot be parsed is kept and
    // goes on as raw text.
    if (uri && !uri->presentationAllowed()) continue;
    std::optional<std::string> label = uri ? uri->displayName : std::nullopt;
    // For sip:100@host this is 100; without a user part the recorded text itself serves as the
    // number.
    std::string numberText = uri && uri->uri && uri->uri->user ? *uri->uri->user : record.uri;
    auto number = std::make_shared<PhoneNumber>(std::nullopt, label, numberText);
    PhoneNumberList candidates{number};
    if (!Contact::findMatchingPhoneNr(text, candidates, &seen, false, nullptr, false)) continue;
    // Records are grouped by this form of the number, so repeated calls share one entry even if
    // they were recorded in different spellings that reduce to the same form.
    std::string form = number->analyzedNumber().getNumberForPartialMatchUi();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == form; });
    if (group == groups.end()) {
      groups.emplace_back(form, SearchEntry{number, record.start, 1, nullptr});
    } else {
      // Records of one number starting at 9, 12 and 10 o'clock end as count 3 with time 12. The
      // number object and its label stay those of the first record.
      group->second.count++;
      if (!group->second.time || record.start > *group->second.time) group->second.time = record.start;
    }
  }
  std::vector<SearchEntry> entries;
  for (auto& [form, entry] : groups) entries.push_back(std::move(entry));
  // Sorting comes before the cut, so the cut drops the lowest ranked entries; equal ones keep
  // their log order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SearchEntry& a, const SearchEntry& b) { return compareSearchEntries(a, b) < 0; });
  if (entries.size() > limit) entries.resize(limit);
  for (auto& entry : entries) {
    // Contacts are looked up after the cut, which spares the lookup for entries that are not
    // shown.
    if (!entry.numberText().empty()) entry.contact = contacts_->getByNumber(entry.numberText());
  }
  co_return entries;
}

// Negative puts a first: more calls, then the later time, then the greater number text. A count of
// 3 goes before 1. The last step compares characters, not values, so 9 goes before 10.
int DialScreenModel::compareSearchEntries(const SearchEntry& a, const SearchEntry& b) {
  if (a.count != b.count) return a.count > b.count ? -1 : 1;
  if (a.time && b.time && *a.time != *b.time) return *a.time > *b.time ? -1 : 1;
  if (a.number && a.number->number && b.number && b.number->number) {
    int c = a.number->number->compare(*b.number->number);
    if (c != 0) return c > 0 ? -1 : 1;
  }
  return 0;
}

rt::Task<std::string> DialScreenModel::getLastCallNr() {
  auto reading = readCallLog();
  auto records = co_await reading;
  if (!records) co_return std::string();
  // Walks from the end, so the record stored last wins.
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (it->hidden == true) continue;
    auto uri = pj::NamedUri::parse1(it->uri, true);
    // Unlike in the search, a record that cannot be parsed is passed over here.
    if (!uri || !uri->presentationAllowed()) continue;
    if (it->direction != Direction::outgoing) continue;
    // Either a user or a host is enough. A parsed record without an inner uri is judged by its raw
    // text.
    bool hasTarget = uri->uri ? (uri->uri->user.value_or("") != "" || uri->uri->host.value_or("") != "")
                              : !it->uri.empty();
    if (hasTarget) co_return uri->simplePuiNr();
  }
  co_return std::string();
}

// --------------------------------------------------------------- dialling

void DialScreenModel::enableDial(bool value) {
  // Stored even when the view is not mounted, because onDialRequest and tapProposal test this flag
  // themselves.
  dialEnabled_ = value;
  if (context_.mounted()) notify({DialScreenChange::dialEnabled});
}

void DialScreenModel::runDial(contacts::ChosenTarget target) {
  // Locks dialling before the operation starts, so a second request made meanwhile is ignored.
  // Each way out below unlocks it while the model lives.
  enableDial(false);
  rt::Task<void> dialling;
  try {
    // The operation can throw right here or fail later through its task; the catch handles the
    // first case and onDone the second.
    dialling = dial_(std::move(target));
  } catch (const std::exception& e) {
    kLog.warning(std::string("dial failed: ") + e.what());
    enableDial(true);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  dialling.onDone([this, alive, dialling] {
    dialling.ignoreError();
    if (alive.lock()) enableDial(true);
  });
}

void DialScreenModel::onDialRequest(const std::string& text) {
  kLog.finest("dial");
  if (!dialEnabled_) {
    kLog.finest("dial ignored");
    return;
  }
  if (!text.empty()) {
    contacts::ChosenTarget target;
    target.number = text;
    runDial(std::move(target));
    return;
  }
  // With an empty field the button fetches the last outgoing number into the field and places no
  // call; pressing again dials it.
  auto asking = getLastCallNr();
  std::weak_ptr<bool> alive = alive_;
  asking.onDone([this, alive, asking] {
    asking.ignoreError();
    // The error test has to come before result is read.
    if (!alive.lock() || !context_.mounted() || asking.hasError()) return;
    number_->setText(asking.result());
  });
}

void DialScreenModel::tapProposal(const SearchEntry& entry) {
  // A double click is two taps; the second would hang up the first call.
  if (!dialEnabled_) {
    kLog.finest("dial ignored");
    return;
  }
  contacts::ChosenTarget target;
  target.number = entry.numberText();
  target.contact = entry.contact;
  runDial(std::move(target));
}

// ------------------------------------------------------------- the pad box

void DialScreenModel::showDialpad(bool value) {
  if (value == dialpadShown_) return;
  dialpadShown_ = value;
  notify({DialScreenChange::dialpad});
}

void DialScreenModel::onHeights(double inputArea, double) {
  // Just the input area counts here: it is the height that remains when the keys are hidden.
  collapsedHeight_ = inputArea;
  triggerRebuild();
}

void DialScreenModel::setInitialNumber(const std::optional<std::string>& number) {
  // Handing in the same number again changes nothing, so it does not overwrite what was typed
  // since.
  if (!number || number == initialNumber_) return;
  initialNumber_ = number;
  number_->setText(*number);
}

// ------------------------------------------------------- contacts, groups

void DialScreenModel::onContactsChange() {
  // The cached entries point to contacts of the old list. They have to go before the search below,
  // which would otherwise answer from the cache.
  cache_.clear();
  contactList_ = contacts_->getContacts();
  // The field's text, not the text searched last: a number typed during a
  // fetch was not searched.
  startSearch(number_->text(), true);
}

void DialScreenModel::setContactToOriginContact() {
  // During a fetch the origin contact may not be there yet; the next contacts change runs this
  // step again.
  if (contacts_->isFetching()) return;
  // Works on the list for the empty text alone, the one shown before something is typed.
  auto it = cache_.find("");
  if (it == cache_.end() || it->second.empty()) return;
  for (auto& entry : it->second) {
    if (!entry.contact || !entry.contact->localPart()) continue;
    const auto& local = *entry.contact->localPart();
    if (!local.extensionOf || !local.extensionOfId) continue;
    // An entry whose local contact extends another one shows that other contact, while its number
    // stays. If the origin is not found, the local contact remains.
    if (auto origin = contacts_->getContactById(*local.extensionOf, *local.extensionOfId)) entry.contact = origin;
  }
  triggerRebuild();
}

void DialScreenModel::onGroupListChanged(const std::vector<feature_handling::NnidJson>& list) {
  std::weak_ptr<bool> alive = alive_;
  // Needs the previous list to find the difference, so groupList_ is replaced after this call.
  feature_handling::GroupInfoManager::doDiffRegistration(list, groupList_, {this}, [this, alive] {
    if (alive.lock()) triggerRebuild();
  });
  groupList_ = list;
}

}  // namespace dial_screen
