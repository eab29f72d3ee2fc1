/*
 * Keeps a working copy of the contacts accounts for the settings page, derives what each row shows
 * and offers, and runs the logins. Edits change accounts_ and store the whole map; configuration
 * notices replace the copy through applyAccounts, which also ends a device dialog whose login has
 * finished. start has to run for notices to arrive. The destructor clears the flag behind alive_,
 * and coroutines that touch members after a wait read it first. Views are told of changes by kind:
 * accounts, expansion, focus or dialogs.
 */
#include "ui/sync_accounts/sync_account_settings_state.h"

#include "config/cfg_tools.h"
#include "config/storable_texts.h"
#include "contacts/contacts_manager.h"
#include "contacts/ews_contacts_service.h"
#include "contacts/google_contacts_service.h"
#include "contacts/outlook_contacts_service.h"
#include "contacts/url_opener.h"
#include "helper/json_helper.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "runtime/async.h"
#include "ui/elements/helper.h"

namespace sync_accounts {
namespace {

const logging::Logger kLog("SyncAccountsSettings");

// A missing key and an empty value both read as an empty string; use hasProperty where the
// difference counts.
std::string property(const ContactsAccount& account, const std::string& key) {
  const std::string* value = account.properties.find(key);
  return value ? *value : std::string();
}

bool hasProperty(const ContactsAccount& account, const std::string& key) {
  return account.properties.find(key) != nullptr;
}

std::string countText(const ContactsAccount& account, const S& s) {
  std::string count = property(account, "contactCount");
  return (count.empty() ? std::string("0") : count) + " " + s.contacts();
}

// Why the last fetch failed, on a line of its own; empty without a failure.
std::string errorLine(const ContactsAccount& account) {
  // The presence of the key decides: an empty errorMsg still yields a line break, which statusText
  // treats as a failure.
  return hasProperty(account, "errorMsg") ? "\n" + property(account, "errorMsg") : std::string();
}

using helper::jsonInt;
using helper::jsonText;

// Only an https address is handed to the browser.
bool canOpen(const std::string& url) { return url.rfind("https://", 0) == 0 && url.size() > 8; }

// Without a manager instance the request is dropped silently.
void startFetch(ContactType type) {
  if (auto* manager = contacts::ContactsManager::instance()) manager->startFetchContacts(type);
}

}  // namespace

SyncAccountSettingsState::SyncAccountSettingsState(ViewContext& context) : context_(context) {}

SyncAccountSettingsState::~SyncAccountSettingsState() {
  *alive_ = false;
  // The registered callback captures this, so it has to be removed before the object is gone.
  if (auto* manager = contacts::ContactsManager::instance()) manager->deregister({this});
  auto stopping = stopCfgListening();
  stopping.ignoreError();
}

rt::Task<void> SyncAccountSettingsState::start() {
  auto alive = alive_;
  // A repeated start must not register the callback twice; the configuration part below runs again
  // each time.
  if (!listening_) {
    listening_ = true;
    if (auto* manager = contacts::ContactsManager::instance()) {
      manager->registerCallback({this}, [this](const std::vector<contacts::ContactsEvent>& events) {
        // Just the last event of a batch is looked at; a cache change followed by another kind of
        // event causes no redraw here.
        if (!events.empty() && events.back().change == contacts::ContactsEventType::contactsCacheUpChanged) {
          changed(SyncAccountsChange::accounts);
        }
      });
    }
  }
  auto listening = startCfgListening({CfgCat::contactsAccounts});
  co_await listening;
  if (!*alive) co_return;
  applyAccounts(getContactsAccounts());
}

std::vector<std::string> SyncAccountSettingsState::shownUuids() const {
  std::vector<std::string> uuids;
  for (const auto& [uuid, account] : accounts_) {
    // LDAP accounts are hidden but stay in accounts_, so storing the map keeps them.
    if (account.type != ContactsAccountType::ldap) uuids.push_back(uuid);
  }
  return uuids;
}

// The first unmet condition decides the text, beginning with the name. The flag is true when
// something is missing, pending or failed, and false for a finished login without an error or an
// EWS account that is ready to connect.
StatusText SyncAccountSettingsState::statusText(const ContactsAccount& account, const S& s) {
  if (account.name.empty()) return {s.accountNeedsName(), true};
  const AuthState state = account.authState();
  switch (account.type) {
    case ContactsAccountType::ews:
      // With a contactCount of 12 and an errorMsg of "timeout", the text is 12 and the contacts
      // label, then "timeout" on the next line, and the flag is true.
      if (state == AuthState::done) return {countText(account, s) + errorLine(account), !errorLine(account).empty()};
      // For EWS the pending state is shown as a connection error, unlike the other two types,
      // where it means a login in progress.
      if (state == AuthState::pending) return {s.connectionError(), true};
      if (property(account, "uri").empty()) return {s.accountNeedsUri(), true};
      if (property(account, "user").empty()) return {s.accountNeedsUsername(), true};
      if (property(account, "password").empty()) return {s.accountNeedsPassword(), true};
      return {"", false};
    case ContactsAccountType::google:
    case ContactsAccountType::outlook: {
      const std::string error = errorLine(account);
      const bool failed = !error.empty();
      // A fetch that failed while logged in is told under the count of the
      // last list, which is still shown.
      if (state == AuthState::done) return {countText(account, s) + error, failed};
      if (state == AuthState::pending) return {s.authPending(), true};
      return {s.needsAuth() + error, true};
    }
    default:
      return {std::string("ContactsAccountType.") +
                  std::string(EnumInfo<ContactsAccountType>::names[static_cast<std::size_t>(account.type)]) + " " +
                  s.unknown(),
              true};
  }
}

// Once an account holds login data of its type, the type may no longer change. For EWS one filled
// field is enough; types outside the menu, such as LDAP, are locked at all times.
bool SyncAccountSettingsState::typeLocked(const ContactsAccount& account) {
  switch (account.type) {
    case ContactsAccountType::google:
      return hasProperty(account, "refreshToken");
    case ContactsAccountType::ews:
      return !property(account, "uri").empty() || !property(account, "user").empty() ||
             !property(account, "password").empty();
    case ContactsAccountType::outlook:
      return hasProperty(account, "credentials");
    default:
      return true;
  }
}

std::vector<ContactsAccountTypeMenuItem> SyncAccountSettingsState::typeMenu(const S& s) {
  return {{ContactsAccountType::google, s.google()},
          {ContactsAccountType::ews, s.ews()},
          {ContactsAccountType::outlook, s.outlook()}};
}

std::vector<std::pair<std::string, std::string>> SyncAccountSettingsState::categoryEntries(
    const ContactsAccount& account, const S& s) {
  // The empty value stands for all contacts and comes first, so the list has an entry even without
  // categories.
  std::vector<std::pair<std::string, std::string>> entries{{"", s.allContactsLabel()}};
  // Parsing is told not to throw. Missing or malformed text gives a value that is no array and
  // adds nothing; ["Work", 3] adds just Work.
  const Json categories = Json::parse(property(account, "categories"), nullptr, false);
  if (categories.is_array()) {
    for (const auto& category : categories) {
      if (category.is_string()) entries.emplace_back(category.get<std::string>(), category.get<std::string>());
    }
  }
  return entries;
}

// Offered in the pending state too, so a failed connection can be tried again.
bool SyncAccountSettingsState::connectOffered(const ContactsAccount& account) {
  return account.type == ContactsAccountType::ews && !account.name.empty() && account.authState() != AuthState::done;
}

bool SyncAccountSettingsState::authenticateOffered(const ContactsAccount& account) {
  return (account.type == ContactsAccountType::google || account.type == ContactsAccountType::outlook) &&
         !account.name.empty() && account.authState() == AuthState::todo;
}

// The new account lives in accounts_ alone until an edit stores the map.
std::string SyncAccountSettingsState::add() {
  ContactsAccount account;
  account.type = ContactsAccountType::google;
  account.properties.set(ContactsAccount::kAuthStateKey, "todo");
  // Copied first, because the account is moved into the map on the next line.
  const std::string uuid = account.uuid;
  accounts_.set(uuid, std::move(account));
  expanded_ = uuid;
  changed(SyncAccountsChange::expanded);
  std::weak_ptr<bool> alive = alive_;
  focusTimer_ = rt::startTimer(kFocusDelay, [this, alive, uuid] {
    auto living = alive.lock();
    // A running coroutine may hold the shared flag beyond the destructor, so a successful lock
    // does not prove that the object lives; the value has to be read as well.
    if (!living || !*living) return;
    focusRequest_ = uuid;
    changed(SyncAccountsChange::focus);
  });
  return uuid;
}

void SyncAccountSettingsState::setExpanded(const std::string& uuid, bool expanded) {
  if (expanded) {
    // One uuid is held, so expanding a row collapses the previous one. Collapsing a row that is
    // not the expanded one changes nothing but still notifies.
    expanded_ = uuid;
    if (const auto* account = accounts_.find(uuid); account && account->type == ContactsAccountType::google) {
      auto building = buildGroupCache(uuid);
      building.ignoreError();
    }
  } else if (expanded_ == uuid) {
    expanded_.reset();
  }
  changed(SyncAccountsChange::expanded);
}

// Gives write access to an entry of accounts_, or null for an unknown uuid. The pointer must not
// be used after a wait, since applyAccounts may have replaced the map by then.
ContactsAccount* SyncAccountSettingsState::editable(const std::string& uuid) {
  return const_cast<ContactsAccount*>(accounts_.find(uuid));
}

void SyncAccountSettingsState::store() {
  auto storing = storeObject(accounts_);
  storing.ignoreError();
}

void SyncAccountSettingsState::chooseType(const std::string& uuid, ContactsAccountType type) {
  ContactsAccount* account = editable(uuid);
  // The lock is tested here too, so a late choice from the view cannot change the type of an
  // account with login data.
  if (!account || typeLocked(*account) || account->type == type) return;
  account->type = type;
  store();
  changed(SyncAccountsChange::accounts);
}

void SyncAccountSettingsState::nameChanged(const std::string& uuid, const std::string& name) {
  ContactsAccount* account = editable(uuid);
  if (!account || account->name == name) return;
  account->name = name;
  // Before the login is done every change is stored at once. Afterwards typing changes just the
  // working copy, and nameFocusLost stores the result.
  if (account->authState() != AuthState::done) store();
  changed(SyncAccountsChange::accounts);
}

void SyncAccountSettingsState::nameFocusLost(const std::string& uuid) {
  if (accounts_.contains(uuid)) store();
}

void SyncAccountSettingsState::ewsFieldChanged(const std::string& uuid, const std::string& key,
                                               const std::string& value) {
  ContactsAccount* account = editable(uuid);
  // The key becomes a property name, so anything but the three EWS fields is refused.
  if (!account || (key != "uri" && key != "user" && key != "password")) return;
  if (property(*account, key) == value) return;
  account->properties.set(key, value);
  account->properties.set(ContactsAccount::kAuthStateKey, "todo");
  store();
  changed(SyncAccountsChange::accounts);
}

rt::Task<void> SyncAccountSettingsState::connect(std::string uuid) {
  auto alive = alive_;
  const ContactsAccount* found = accounts_.find(uuid);
  if (!found || !connectOffered(*found)) co_return;
  // The service is built before the wait, as found may dangle once a notice has replaced
  // accounts_.
  auto service = std::make_shared<contacts::EwsContactsService>(*found);
  auto checking = service->checkConnection();
  const bool reached = co_await checking;
  if (!reached) co_return;
  // The fetch needs no member of this object, so it starts even if the page closed during the
  // check; just the notification needs the flag.
  startFetch(ContactType::ews);
  if (*alive) changed(SyncAccountsChange::accounts);
}

// Google continues in the device code dialog, which starts the polling later, whereas Outlook is
// awaited here until the authorisation ends.
rt::Task<void> SyncAccountSettingsState::authenticate(std::string uuid) {
  auto alive = alive_;
  const ContactsAccount* found = accounts_.find(uuid);
  if (!found || !authenticateOffered(*found)) co_return;
  if (found->type == ContactsAccountType::google) {
    auto requesting = contacts::GoogleContactsService::requestDeviceCode();
    Json answer = co_await requesting;
    if (!*alive || !context_.mounted()) co_return;
    openDeviceDialog(uuid, answer);
    co_return;
  }
  auto service = contacts::OutlookContactsService::instance(*found, true);
  outlookLogin_ = uuid;
  changed(SyncAccountsChange::dialogs);
  auto authorising = service->doAuthorisation();
  const bool success = co_await authorising;
  // Placed ahead of the alive test so that a successful login fetches contacts even after the page
  // was left.
  if (success) startFetch(ContactType::outlook);
  if (!*alive || !context_.mounted()) co_return;
  // The login may have been cancelled, or another account's login started, during the wait; the
  // marker is cleared just when it still names this account.
  if (outlookLogin_ == uuid) {
    outlookLogin_.reset();
    changed(SyncAccountsChange::dialogs);
  }
}

void SyncAccountSettingsState::cancelOutlookLogin() {
  if (!outlookLogin_) return;
  // Looked up before the reset, which discards the uuid.
  const ContactsAccount* account = accounts_.find(*outlookLogin_);
  outlookLogin_.reset();
  changed(SyncAccountsChange::dialogs);
  if (account) contacts::OutlookContactsService::instance(*account, true)->stopAuthorization();
}

bool SyncAccountSettingsState::openDeviceDialog(const std::string& uuid, const Json& answer) {
  DeviceCodeDialog dialog;
  dialog.uuid = uuid;
  // An answer that is no object leaves the texts empty and is rejected by the test below.
  if (answer.is_object()) {
    dialog.userCode = jsonText(answer, "user_code");
    dialog.verificationUrl = jsonText(answer, "verification_url");
    dialog.deviceCode = jsonText(answer, "device_code");
    dialog.interval = jsonInt(answer, "interval", contacts::GoogleContactsService::kDefaultIntervalSeconds);
    dialog.expiresIn = jsonInt(answer, "expires_in", contacts::GoogleContactsService::kDefaultLifetimeSeconds);
  }
  if (dialog.userCode.empty() || dialog.verificationUrl.empty() || dialog.deviceCode.empty()) {
    kLog.warning("_displayDeviceCodeDialog: deviceCodeResponse is wrong");
    return false;
  }
  // dialogAuthenticate divides by the interval, so zero and negative values are replaced.
  if (dialog.interval < 1) dialog.interval = contacts::GoogleContactsService::kDefaultIntervalSeconds;
  deviceDialog_ = std::move(dialog);
  waiting_ = false;
  changed(SyncAccountsChange::dialogs);
  return true;
}

void SyncAccountSettingsState::dialogAuthenticate() {
  if (!deviceDialog_) return;
  // A copy, since notifications further down may lead to the dialog being closed and its data
  // reset.
  const DeviceCodeDialog dialog = *deviceDialog_;
  waiting_ = true;
  // Only a web address goes to the browser; anything else the answer names
  // (a file, a program's scheme) is refused and the login does not start.
  if (!canOpen(dialog.verificationUrl)) {
    kLog.warning("_authenticateUser: can not Launch Url=" + dialog.verificationUrl);
    return;
  }
  // A browser that fails to open is logged, and the login goes on to the polling regardless.
  if (!contacts::urlOpener()->open(dialog.verificationUrl)) {
    kLog.warning("_authenticateUser: can not Launch Url=" + dialog.verificationUrl);
  }
  ContactsAccount* account = editable(dialog.uuid);
  if (!account) return;
  account->properties.set(ContactsAccount::kAuthStateKey, "pending");
  store();
  changed(SyncAccountsChange::accounts);
  ContactsAccountMap current = getContactsAccounts();
  if (current.empty()) return;
  // The last argument is how many intervals fit into the lifetime: 1800 seconds at 5 seconds each
  // gives 360.
  contacts::GoogleContactsService::startRefreshTokenPolling(std::move(current), *account, dialog.deviceCode,
                                                            dialog.interval, dialog.expiresIn / dialog.interval);
}

void SyncAccountSettingsState::dialogClosed() {
  // Returning early avoids a needless notification when applyAccounts or deleteAccount has already
  // closed the dialog.
  if (!deviceDialog_ && !waiting_) return;
  deviceDialog_.reset();
  waiting_ = false;
  changed(SyncAccountsChange::dialogs);
}

// Null until buildGroupCache has finished for the account. The pointer refers into the map and
// ends with the entry, for instance when the account is deleted.
const ContactGroupCache* SyncAccountSettingsState::groupCache(const std::string& uuid) const {
  auto it = groupCaches_.find(uuid);
  return it == groupCaches_.end() ? nullptr : &it->second;
}

rt::Task<void> SyncAccountSettingsState::buildGroupCache(std::string uuid) {
  auto alive = alive_;
  const ContactsAccount* found = accounts_.find(uuid);
  if (!found || found->type != ContactsAccountType::google || found->authState() != AuthState::done) co_return;
  // Groups are loaded once per account: a finished cache or a request still under way ends the
  // call, so repeated expanding sends no further requests.
  if (groupCaches_.contains(uuid) || groupCacheRunning_[uuid]) co_return;
  groupCacheRunning_[uuid] = true;
  std::string selectedName = property(*found, "selectedGroup");
  // Without a stored choice the group of all contacts counts as selected; a stored empty value is
  // left as it is.
  if (!found->properties.find("selectedGroup")) selectedName = contacts::GoogleContactsService::kAllGroup;
  selectedName = settingsXmlText(selectedName);
  auto service = std::make_shared<contacts::GoogleContactsService>(*found);
  auto loading = service->getContactGroup();
  std::vector<Json> groups = co_await loading;
  if (!*alive) co_return;
  groupCacheRunning_[uuid] = false;
  const S& s = context_.texts();
  ContactGroupCache cache;
  // Of the system groups just all contacts and the starred ones are kept, with translated labels;
  // other groups show their formatted name. The selected index counts kept entries: all, a skipped
  // system group, then Team puts Team at index 1.
  for (const auto& group : groups) {
    const std::string name = jsonText(group, "resourceName");
    std::string label;
    if (jsonText(group, "groupType") == "SYSTEM_CONTACT_GROUP") {
      if (name == "contactGroups/all") {
        label = s.allContactsLabel();
      } else if (name == "contactGroups/starred") {
        label = s.favoritesContactsLabel();
      } else {
        continue;
      }
    } else {
      label = jsonText(group, "formattedName");
    }
    // The choice comes back from the settings in their form of the name.
    if (settingsXmlText(name) == selectedName && !cache.selected) cache.selected = cache.entries.size();
    cache.entries.push_back({name, label});
  }
  groupCaches_[uuid] = std::move(cache);
  changed(SyncAccountsChange::accounts);
}

// Touches no member after the delay, so it may finish when the page is gone.
rt::Task<void> SyncAccountSettingsState::fetchLater(ContactType type) {
  auto waiting = rt::delay(kFetchDelay);
  co_await waiting;
  startFetch(type);
}

rt::Task<void> SyncAccountSettingsState::chooseGroup(std::string uuid, std::size_t index) {
  auto it = groupCaches_.find(uuid);
  ContactsAccount* account = editable(uuid);
  // The index refers to the cached entries, so a choice without a cache, without an account or
  // past the end is ignored.
  if (it == groupCaches_.end() || !account || index >= it->second.entries.size()) co_return;
  it->second.selected = index;
  account->properties.set("selectedGroup", it->second.entries[index].resourceName);
  auto storing = storeObject(accounts_);
  // Waiting for the store first makes sure that the fetch is not started before the new choice is
  // written.
  co_await storing;
  auto fetching = fetchLater(ContactType::google);
  co_await fetching;
}

rt::Task<void> SyncAccountSettingsState::chooseCategory(std::string uuid, std::string value) {
  ContactsAccount* account = editable(uuid);
  if (!account) co_return;
  // An empty value is the entry for all contacts from categoryEntries.
  account->properties.set("selectedCategory", value);
  auto storing = storeObject(accounts_);
  co_await storing;
  auto fetching = fetchLater(ContactType::outlook);
  co_await fetching;
}

rt::Task<void> SyncAccountSettingsState::deleteAccount(std::string uuid) {
  auto alive = alive_;
  const S& s = context_.texts();
  const std::string title = s.deleteLabel();
  const std::string body = s.deleteSyncAccount();
  auto asking = elements::showConfirmationDialog(context_, title, body);
  const bool confirmed = co_await asking;
  if (!confirmed || !*alive) co_return;
  // Looked up after the dialog, because the account may have vanished or moved while the question
  // was open.
  const ContactsAccount* found = accounts_.find(uuid);
  if (!found) co_return;
  // A login still running would store the account back.
  contacts::GoogleContactsService::stopRefreshTokenPolling(*found);
  // Has to come before the erase: cancelOutlookLogin finds the account in accounts_ to stop its
  // authorisation.
  if (outlookLogin_ == uuid) cancelOutlookLogin();
  if (deviceDialog_ && deviceDialog_->uuid == uuid) dialogClosed();
  accounts_.erase(uuid);
  groupCaches_.erase(uuid);
  expanded_.reset();
  store();
  changed(SyncAccountsChange::accounts);
}

void SyncAccountSettingsState::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::contactsAccounts) return;
  applyAccounts(CfgTools::castMap<std::string, ContactsAccount>(section));
}

// Replaces the whole map, which invalidates pointers into the old one; group caches are kept, as
// they are held by uuid.
void SyncAccountSettingsState::applyAccounts(ContactsAccountMap accounts) {
  accounts_ = std::move(accounts);
  if (deviceDialog_) {
    // Copied because dialogClosed resets the dialog, while the uuid is still needed to load the
    // groups.
    const std::string uuid = deviceDialog_->uuid;
    const ContactsAccount* account = accounts_.find(uuid);
    if (account && account->authState() == AuthState::done) {
      dialogClosed();
      auto building = buildGroupCache(uuid);
      building.ignoreError();
    } else if (waiting_ && (!account || account->authState() == AuthState::todo)) {
      dialogClosed();
    }
  }
  changed(SyncAccountsChange::accounts);
}

}  // namespace sync_accounts
