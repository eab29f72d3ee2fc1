/*
 * Each change of the contacts, the settings or the filter ends in rebuild(), which filters through
 * the index, splits the result into sections and then notifies, so listeners find both lists
 * current. Typing reaches the filter through a debounce timer, while submit() applies it at once.
 * The details model isn't kept in the page object but in thread-local state per embedding, which
 * the constructor picks up again and the destructor leaves behind with a timer. Work that may
 * finish after the page is gone holds a weak pointer to alive_ and checks it before touching
 * members.
 */
#include "ui/contacts/contacts_page_model.h"

#include <glib.h>

#include <algorithm>
#include <map>

#include "config/pui_settings.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "ui/elements/toast.h"

namespace contacts_page {

using contacts::Contact;
using contacts::ContactPtr;
using contacts::PhoneNumberList;

namespace {

const logging::Logger kLog("ContactsWidget");

// What outlives one page object, per embedding.
struct PageWide {
  // Empty means that nothing is remembered: a page that finds it so sets it to 0 and drops any
  // details.
  std::optional<int> lastTab;
  std::shared_ptr<ContactDetailsModel> details;
  rt::Timer cleanup;
};

// Where a remembered details page points while no page shows it.
class DetachedContext : public ViewContext {
 public:
  const S& texts() const override { return S::current(); }
  void showToast(const std::string&, rt::Duration) override {}
  void showDialog(DialogRequest request) override {
    // Answering at once with nothing keeps a requester from waiting for a dialog that no page will
    // show.
    if (request.onAnswer) request.onAnswer(std::nullopt);
  }
  bool mounted() const override { return false; }
};

DetachedContext& detached() {
  // Details models keep a pointer to this object, so it has to live beyond any single page; thread
  // storage gives it that.
  thread_local DetachedContext context;
  return context;
}

std::map<Embedding, PageWide>& pageWide() {
  thread_local std::map<Embedding, PageWide> state;
  return state;
}

std::string lowered(const std::string& text) {
  // GLib lowers whole UTF-8 characters, so "MÜLLER" becomes "müller", which a bytewise tolower
  // would miss. The result is a new allocation: it is copied into out before g_free, and g_free
  // accepts null.
  gchar* down = g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size()));
  std::string out = down ? down : text;
  g_free(down);
  return out;
}

bool anyCanMessage(const PhoneNumberList& numbers) {
  return std::any_of(numbers.begin(), numbers.end(), [](const auto& n) { return n->canMessage(); });
}

}  // namespace

ContactSearchIndex::Entry& ContactSearchIndex::entryOf(const ContactPtr& contact) {
  auto it = entries_.find(contact.get());
  // The key is a bare address, which a new contact can get after an old one has been freed. Only
  // an entry whose weak pointer still leads to this very contact is reused; otherwise it is built
  // anew and overwritten below.
  if (it != entries_.end() && it->second.contact.lock() == contact) return it->second;
  Entry entry;
  entry.contact = contact;
  if (auto name = contact->getTheName()) entry.name = lowered(*name);
  entry.numbers = contact->getNumbersPrioritized();
  entry.callable = contact->getCallableNumbers();
  entry.anyCanMessage = anyCanMessage(entry.callable);
  // References to unordered_map elements survive a rehash, so the caller may use the returned one
  // while the map grows.
  return entries_[contact.get()] = std::move(entry);
}

bool ContactSearchIndex::matches(Entry& e, const std::string& filter, const std::string& lowFilter, bool restricted) {
  // Names are compared with the lowered filter, numbers with the filter as typed. A contact
  // without a name can match only by number.
  bool nameMatch = e.name && e.name->find(lowFilter) != std::string::npos;
  if (!restricted) return nameMatch || Contact::findMatchingPhoneNr(filter, e.numbers, nullptr, false, nullptr, false);
  // When restricted, a name match needs just one number that can receive messages, but a number
  // match needs the matching number itself to do so.
  if (nameMatch && e.anyCanMessage) return true;
  PhoneNumberList tried;
  for (auto number = Contact::findMatchingPhoneNr(filter, e.numbers, nullptr, false, nullptr, false); number;
       number = Contact::findMatchingPhoneNr(filter, e.numbers, &tried, false, nullptr, false)) {
    if (number->canMessage()) return true;
    // Each rejected number goes into the list handed to the next search. The loop relies on this
    // to move on to another match and to end when none is left.
    tried.push_back(number);
  }
  return false;
}

std::vector<ContactPtr> ContactSearchIndex::filter(const std::vector<ContactPtr>& all, const std::string& filter,
                                                   bool restricted) {
  // Entries of contacts that are gone go when the index has grown well
  // beyond the list.
  if (entries_.size() > 2 * all.size() + 64) {
    // With 100 contacts the sweep starts once more than 264 entries are held, so most passes skip
    // it. Only entries whose contact has been freed are removed.
    std::erase_if(entries_, [](const auto& e) { return e.second.contact.expired(); });
  }
  std::vector<ContactPtr> out;
  const std::string lowFilter = lowered(filter);
  for (const auto& contact : all) {
    Entry& e = entryOf(contact);
    // This comes before the filter test, so a contact without a callable number stays out even
    // when the filter is empty.
    if (e.callable.empty()) continue;
    if (restricted && !e.anyCanMessage) continue;
    if (!filter.empty() && !matches(e, filter, lowFilter, restricted)) continue;
    out.push_back(contact);
  }
  return out;
}

std::vector<ContactSection> splitSections(const std::vector<ContactPtr>& filtered) {
  ContactSection starred{"starred", true, {}};
  ContactSection subscribed{"subscribed", true, {}};
  ContactSection others{"others", false, {}};
  for (const auto& c : filtered) {
    // The star is tested first, so a contact both starred and subscribed appears once, under
    // "starred".
    if (c->isStarred()) {
      starred.contacts.push_back(c);
    } else if (ContactsPageModel::subscribed(*c)) {
      subscribed.contacts.push_back(c);
    } else {
      others.contacts.push_back(c);
    }
  }
  std::vector<ContactSection> sections;
  if (!starred.contacts.empty()) sections.push_back(std::move(starred));
  if (!subscribed.contacts.empty()) sections.push_back(std::move(subscribed));
  // Must follow the two pushes above, as it asks whether either section exists. One starred
  // contact and no others gives two sections, the second an empty "others" with a header; with
  // plain contacts only there is a single section without header; an empty input gives none.
  others.header = !sections.empty();
  if (others.header || !others.contacts.empty()) sections.push_back(std::move(others));
  return sections;
}

ContactsPageModel::ContactsPageModel(ViewContext& context, std::shared_ptr<PageContacts> contacts,
                                     std::shared_ptr<PagePresence> presence, PageOptions options)
    : context_(context), contacts_(std::move(contacts)), presence_(std::move(presence)), options_(std::move(options)) {
  PageWide& wide = pageWide()[options_.embedding];
  // Stops the timer a previous page of this embedding left running; otherwise it would clear the
  // remembered state under the new page.
  wide.cleanup.cancel();
  if (!wide.lastTab) {
    wide.lastTab = 0;
    wide.details.reset();
  } else if (wide.details) {
    wide.details->rebind(context_, [this] { comeBackFromDetails(); });
  }
  // Remembered details decide the start tab: the second if there are any, else the first.
  int tab = wide.details ? 1 : 0;
  tabs_ = std::make_unique<elements::TabController>(2, tab);
  tabs_->registerVoid({this}, [this] {
    pageWide()[options_.embedding].lastTab = tabs_->index();
    notify({PageChange::tab});
  });
  contacts_->listen({this}, [this] { rebuild(); });
  // Fills the list before the settings have loaded, so the page need not wait for ready_.
  rebuild();
  ready_ = startCfgListening({CfgCat::userInterface});
  ready_.ignoreError();
  // The loaded section (folded sections, restriction) applies at once.
  std::weak_ptr<bool> alive = alive_;
  ready_.onDone([this, alive] {
    if (alive.lock()) rebuild();
  });
  // The option has three states: unset does nothing, true opens the creation of a contact, false
  // shows the contact in initialData if there is one.
  if (options_.createRequest == true) {
    createContact();
  } else if (options_.createRequest == false) {
    if (auto* contact = std::get_if<ContactPtr>(&options_.initialData); contact && *contact) {
      showContactDetails(*contact);
    }
  }
}

ContactsPageModel::~ContactsPageModel() {
  *alive_ = false;
  contacts_->unlisten({this});
  tabs_->deregister({this});
  debounce_.cancel();
  stopCfgListening().ignoreError();
  Embedding embedding = options_.embedding;
  PageWide& wide = pageWide()[embedding];
  // The close action held by the details captures this page, and their context may go with it.
  // Both are replaced here so that the surviving model doesn't call into a destroyed page.
  if (wide.details) wide.details->rebind(detached(), nullptr);
  wide.cleanup.cancel();
  // The callback captures the embedding by value and never this, because it runs after the page
  // has been destroyed.
  wide.cleanup = rt::startTimer(kCleanupDelay, [embedding] {
    PageWide& w = pageWide()[embedding];
    w.lastTab.reset();
    w.details.reset();
  });
}

void ContactsPageModel::resetPageWide() {
  for (auto& [embedding, wide] : pageWide()) wide.cleanup.cancel();
  pageWide().clear();
}

void ContactsPageModel::onNewConfig(CfgCat, const ConfigValue&) {
  if (!context_.mounted()) return;
  rebuild();
}

bool ContactsPageModel::restricted() const {
  // Outside selection mode the setting has no effect; within it, a missing setting counts as on.
  if (!options_.selectionMode) return false;
  auto& self = const_cast<ContactsPageModel&>(*this);
  return self.getPui().restrictMessageableNumbers.value_or(true);
}

void ContactsPageModel::rebuild() {
  filtered_ = index_.filter(contacts_->getContacts(), filter_, restricted());
  sections_ = splitSections(filtered_);
  notify({PageChange::list});
}

// ---------------------------------------------------------------- filter

void ContactsPageModel::setFieldText(const std::string& text) {
  // Setting the same text again leaves a running delay alone instead of restarting it.
  if (text == fieldText_) return;
  fieldText_ = text;
  filterList(text);
}

void ContactsPageModel::filterList(const std::string& text) {
  // Each call restarts the delay: with changes at 0 ms and 300 ms, only the second text is
  // applied, at 800 ms.
  debounce_.cancel();
  std::weak_ptr<bool> alive = alive_;
  debounce_ = rt::startTimer(kFilterDelay, [this, alive, text] {
    if (!alive.lock() || !context_.mounted()) return;
    filter_ = text;
    rebuild();
  });
}

rt::Task<void> ContactsPageModel::submit() {
  const std::string text = fieldText_;
  if (text.empty()) co_return;
  // The field's text first: what was typed just now counts.
  debounce_.cancel();
  if (filter_ != text) {
    filter_ = text;
    rebuild();
  }
  if (filtered_.empty()) {
    createContact();
    co_return;
  }
  ContactPtr first = filtered_.front();
  DialRequest request;
  // The number is chosen before dialNr, which clears the filter. The number that matched wins over
  // the contact's primary one.
  auto match = filter_.empty() ? nullptr : first->findPartialNrMatch(filter_);
  request.number = match && match->number ? match->number : first->primaryNumber();
  auto dialling = dialNr(std::move(request));
  co_await dialling;
}

rt::Task<void> ContactsPageModel::dialNr(DialRequest request) {
  debounce_.cancel();
  fieldText_.clear();
  filter_.clear();
  notify({PageChange::field});
  rebuild();
  // Without a dial action the call still clears the field and the filter. No member is used after
  // the await below, so the page may go while dialling runs.
  if (!options_.dial) co_return;
  auto dialling = options_.dial(std::move(request));
  co_await dialling;
}

// ---------------------------------------------------------------- sections

std::string ContactsPageModel::sectionTitle(const std::string& key) const {
  const S& s = context_.texts();
  if (key == "starred") return s.favoritesContactsLabel();
  if (key == "subscribed") return s.subscribedLabel();
  return s.allContactsLabel();
}

std::string ContactsPageModel::sectionTooltip(const std::string& key) const {
  const S& s = context_.texts();
  auto title = sectionTitle(key);
  // The tooltip names what a press will do, so a folded section offers to show. The cast is needed
  // because isCollapsed reads the settings through a non-const getter.
  return const_cast<ContactsPageModel&>(*this).isCollapsed(key) ? s.showCategory(title) : s.hideCategory(title);
}

bool ContactsPageModel::isCollapsed(const std::string& key) {
  const auto& map = getPui().collapsedContactSections;
  // A missing map or a missing key both mean unfolded.
  if (!map) return false;
  const bool* folded = map->find(key);
  return folded && *folded;
}

void ContactsPageModel::toggleSection(const std::string& key) {
  bool folded = isCollapsed(key);
  PuiSettings& pui = getPui();
  OrderedMap<bool> copy = pui.collapsedContactSections.value_or(OrderedMap<bool>());
  copy.set(key, !folded);
  pui.collapsedContactSections = copy;
  // Folding doesn't change which contacts are listed, so a notification is enough and rebuild()
  // isn't needed. It is sent without waiting for the store, whose failure is ignored.
  notify({PageChange::list});
  storeObject(pui).ignoreError();
}

// ---------------------------------------------------------------- cards

bool ContactsPageModel::bellVisible() const {
  return !options_.selectionMode && presence_ && presence_->isAtBastrion();
}

bool ContactsPageModel::subscribed(const Contact& contact) {
  const auto& local = contact.localPart();
  return local && (local->dialogSubscription || local->presenceSubscription);
}

rt::Task<void> ContactsPageModel::toggleSubscription(ContactPtr contact) {
  if (!contact) co_return;
  std::weak_ptr<bool> alive = alive_;
  LocalContact& local = contact->createExtensionOrSelf();
  // Either subscription counts as on. With dialog on and presence off, a press turns both off; the
  // next turns both on.
  bool on = !(local.dialogSubscription || local.presenceSubscription);
  local.dialogSubscription = on;
  local.presenceSubscription = on;
  auto storing = contacts_->storeLocalContact(local);
  co_await storing;
  if (alive.lock()) rebuild();
}

rt::Task<void> ContactsPageModel::toggleStar(ContactPtr contact) {
  if (!contact) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto starring = contact->starUnstar();
  // Runs before the await so that the list is redrawn without waiting for the result.
  rebuild();
  const bool stored = co_await starring;
  // A star the settings refused is taken back (the window says why).
  if (!stored && alive.lock()) rebuild();
}

std::unique_ptr<PhoneNumberModel> ContactsPageModel::numberRow(const ContactPtr& contact) {
  if (contact->getNumbersPrioritized().empty()) return nullptr;
  std::weak_ptr<bool> alive = alive_;
  DialAction dial = [this, alive](DialRequest request) -> rt::Task<void> {
    // The row is handed out and may outlive the page; its dial action then returns a finished task
    // and does nothing.
    if (!alive.lock()) return rt::Task<void>::done();
    return dialNr(std::move(request));
  };
  return std::make_unique<PhoneNumberModel>(contact, filter_, options_.selectionMode, restricted(), presence_, bell_,
                                            std::move(dial), context_.texts());
}

// ---------------------------------------------------------------- details

std::shared_ptr<ContactDetailsModel> ContactsPageModel::details() const {
  return pageWide()[options_.embedding].details;
}

ContactDetailsModel::Options ContactsPageModel::detailsOptions(ContactPtr contact, bool editAllowed) {
  ContactDetailsModel::Options o;
  o.contact = std::move(contact);
  o.close = [this] { comeBackFromDetails(); };
  o.number = options_.dial;
  o.message = options_.openMessages;
  o.editAllowed = editAllowed;
  return o;
}

void ContactsPageModel::setDetails(std::shared_ptr<ContactDetailsModel> details) {
  // Stored before the notification, so a listener that asks for details() already gets the new
  // model.
  pageWide()[options_.embedding].details = std::move(details);
  notify({PageChange::details});
  tabs_->animateTo(1);
}

void ContactsPageModel::showContactDetails(ContactPtr contact) {
  // Selection mode rules out editing, whatever the option says.
  bool editAllowed = options_.selectionMode ? false : options_.editAllowed;
  setDetails(std::make_shared<ContactDetailsModel>(context_, contacts_, presence_,
                                                   detailsOptions(std::move(contact), editAllowed)));
}

void ContactsPageModel::comeBackFromDetails() {
  // Dropped before the switch back, so a page rebuilt from here on starts on the list.
  pageWide()[options_.embedding].details.reset();
  notify({PageChange::details});
  tabs_->animateTo(0);
}

void ContactsPageModel::createContact() {
  if (auto* text = std::get_if<std::string>(&options_.initialData)) {
    fieldText_ = *text;
  } else if (auto* contact = std::get_if<ContactPtr>(&options_.initialData); contact && *contact) {
    if (auto number = (*contact)->primaryNumber()) {
      fieldText_ = *number;
    } else {
      // The field keeps its previous text in this case, and the steps below go on with that.
      kLog.warning("failure to parse number to contact add page");
    }
  }
  // While selecting, no record is created: the text itself is dialled as a number.
  if (options_.selectionMode) {
    DialRequest request;
    request.number = fieldText_;
    if (options_.dial) options_.dial(std::move(request)).ignoreError();
    return;
  }
  // A null contact makes the details model start a new local contact, prefilled with the text.
  // That text is copied into the options before the field is cleared.
  auto o = detailsOptions(nullptr, options_.editAllowed);
  o.initialText = fieldText_;
  setDetails(std::make_shared<ContactDetailsModel>(context_, contacts_, presence_, std::move(o)));
  fieldText_.clear();
  notify({PageChange::field});
}

rt::Task<void> ContactsPageModel::refresh() {
  std::weak_ptr<bool> alive = alive_;
  auto refreshing = contacts_->refreshContacts();
  auto failed = co_await refreshing;
  // The page may have gone while the refresh ran, and context_ can be read only if it hasn't,
  // hence this order of the two tests.
  if (!alive.lock() || !context_.mounted()) co_return;
  for (const auto& name : failed) elements::makeToast(&context_, context_.texts().contactRequestFailed(name), kFailedToastSeconds);
}

}  // namespace contacts_page
