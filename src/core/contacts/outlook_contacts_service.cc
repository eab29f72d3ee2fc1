/*
 * Fetches the contacts of a Microsoft account page by page from Graph, and runs the browser login
 * that this needs. Each account has one service per thread, found by uuid; its state lives in the
 * account's properties, which storeAccount() writes back to the settings. doAuthorisation()
 * obtains credentials, createOAuthClient() turns them into a client, getContacts() gathers the
 * pages, filters them by category and then starts loadPhotos(). Fetches and photo loads each take
 * a number from a counter, and one that finds a newer number after a wait gives up. Reading and
 * filtering large answers happens off the worker.
 */
#include "contacts/outlook_contacts_service.h"

#include <glib.h>

#include <algorithm>
#include <set>

#include "config/cfg_tools.h"
#include "config/storable_texts.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_addresses.h"
#include "contacts/directory_answer.h"
#include "contacts/directory_entry_bounds.h"
#include "contacts/directory_groups.h"
#include "contacts/directory_paging.h"
#include "contacts/directory_stop.h"
#include "contacts/local_picture.h"
#include "contacts/login_activity.h"
#include "contacts/tovr_network_image.h"
#include "contacts/url_opener.h"
#include "helper/header_numbers.h"
#include "helper/http_date.h"
#include "helper/string_utils.h"
#include "helper/json_helper.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "net/log_safety.h"
#include "net/query_encoding.h"
#include "runtime/async.h"
#include "runtime/worker.h"

namespace contacts {
namespace {

const logging::Logger kLog("OutlookContactService");

constexpr const char* kCredentialsKey = "credentials";
constexpr const char* kCategoriesKey = "categories";
constexpr const char* kSelectedCategoryKey = "selectedCategory";
constexpr const char* kContactCountKey = "contactCount";

using Instances = std::map<std::string, std::shared_ptr<OutlookContactsService>>;
// The map owns the services: one lives on until its account leaves the settings or dropInstances()
// is called, apart from the running coroutines that hold it too.
Instances& instances() {
  thread_local Instances all;
  return all;
}

std::string seconds(rt::Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

// The longest wait a "retry-after" is read as (more is longer than any wait
// taken anyway).
constexpr std::int64_t kLongestRetryAfter = 999'999'999'999;

// Now by the answer's own "date" (the server's clock, which its date in
// "retry-after" goes by), else by ours.
std::int64_t answerTime(const net::HttpResponse& response) {
  auto date = response.header("date");
  if (auto at = date ? helper::httpDateSeconds(helper::StringUtils::trim(*date)) : std::nullopt) return *at;
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A "retry-after" (RFC 9110 10.2.3): whole seconds (leading zeros and all),
// or an HTTP date, read as the seconds from the answer's time to it (zero
// for a date past). At most kLongestRetryAfter.
std::optional<std::chrono::seconds> retryAfter(const net::HttpResponse& response) {
  auto value = response.header("retry-after");
  if (!value) return std::nullopt;
  const std::string text = helper::StringUtils::trim(*value);
  if (auto seconds = helper::digitsValueAtMost(text, kLongestRetryAfter)) return std::chrono::seconds(*seconds);
  auto at = helper::httpDateSeconds(text);
  if (!at) return std::nullopt;
  // With an answer dated 12:00:00 and a retry-after of 12:02:00 the wait is 120 s, even when our
  // own clock is an hour off.
  const std::int64_t now = answerTime(response);
  if (*at <= now) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min(*at - now, kLongestRetryAfter));
}

// Takes a single text as a list of one and skips entries that are no text, so an odd value never
// throws.
std::vector<std::string> textsOf(const Json& value) {
  std::vector<std::string> texts;
  if (value.is_string()) texts.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& v : value) {
      if (v.is_string()) texts.push_back(v.get<std::string>());
    }
  }
  return texts;
}

std::vector<std::string> categoriesOf(const OutlookContact& contact) {
  auto it = contact.json.find("categories");
  return it == contact.json.end() ? std::vector<std::string>() : textsOf(*it);
}

// The answer page with its two placeholders filled.
std::string answerPage(bool gotCode) {
  std::string file = std::string(SOFTPHONE_DEFAULT_ASSETS_DIR) + "/html/" +
                     (gotCode ? "oauth_response_success.html" : "oauth_response_failed.html");
  gchar* contents = nullptr;
  gsize length = 0;
  std::string page;
  // An unreadable file leaves the page empty; the replacements then find nothing and the browser
  // gets an empty page, while the login itself goes on.
  if (g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
    page.assign(contents, length);
    g_free(contents);
  }
  const S& texts = S::current();
  auto replaceFirst = [&page](const std::string& placeholder, const std::string& text) {
    if (auto at = page.find(placeholder); at != std::string::npos) page.replace(at, placeholder.size(), text);
  };
  replaceFirst("<!-- textplaceholder -->", gotCode ? texts.needsMSLoginResponse() : texts.needsMSLoginFailedResponse());
  replaceFirst("<!-- textplaceholder sign out -->", texts.msSignOut());
  return page;
}

// Paging links must stay with Graph: the bearer token goes along.
bool isGraphAddress(const std::string& url) {
  // The added slash closes the base: without it, an address whose host name merely begins with the
  // base's would match too.
  std::string base = graphBase() + "/";
  return url.compare(0, base.size(), base) == 0;
}

// What a page of contacts holds, read off the worker: the contacts taken
// (bounded) and its next link.
struct GraphPage {
  bool hasValues = false;  // "value" is a list
  SourceRecords contacts;
  bool hasNext = false;
  std::optional<std::string> next;  // the link, when it is text
  EntryBounds bounds;
};

// Moves the contacts out of `answer`, which is of no use afterwards. An answer without a "value"
// list comes back with hasValues false, which getContacts() treats as no page at all; an empty
// list is a valid page.
GraphPage readGraphPage(Json& answer, DirectoryPaging& paging) {
  GraphPage page;
  auto values = answer.find("value");
  if (values == answer.end() || !values->is_array()) return page;
  page.hasValues = true;
  for (auto& value : *values) {
    if (!value.is_object()) continue;
    auto id = value.find("id");
    // An entry without a text id is offered with an empty id. Entries that the paging or the
    // bounds turn down are skipped, and the page goes on.
    if (!paging.takeItem(id != value.end() && id->is_string() ? id->get_ref<const std::string&>() : std::string(),
                         value)) {
      continue;
    }
    if (!boundGraphContact(value, page.bounds)) continue;
    // The photo starts as null; loadPhotos() brings it later and it is matched by id.
    page.contacts.push_back(OutlookContact{std::move(value), nullptr});
  }
  auto next = answer.find("@odata.nextLink");
  // A null link means the last page. A link that is no text sets hasNext but leaves `next` none,
  // and that pair tells getContacts() that the list is cut short.
  page.hasNext = next != answer.end() && !next->is_null();
  if (page.hasNext && next->is_string()) page.next = next->get<std::string>();
  return page;
}

// About what a Graph contact of the fields asked for takes: a list of
// 64 KiB and more is finished off the worker.
constexpr std::size_t kGraphContactBytes = 256;

// A complete list's categories (first seen first, at most
// kMaxDirectoryGroups; the count of all), whether the chosen one is among
// them, and its contacts (all without a choice) with their ids.
struct FinishedList {
  std::vector<std::string> categories;
  std::size_t knownCategories = 0;
  bool selectedKnown = false;
  SourceRecords result;
  std::vector<std::string> ids;
};

// Two passes are needed: whether the choice filters at all is known only after all categories were
// seen. With one contact in "Red" and one in "Blue", choosing "Red" gives the first, while
// choosing "Green" gives both. It works on its arguments alone, because it may run off the worker.
FinishedList finishList(const RecordPieces& pieces, const std::string& selected) {
  FinishedList finished;
  // The set keeps the check linear however many there are. Names are
  // compared as the settings hold them: the chosen one comes back from the
  // settings in that form.
  std::set<std::string> known;
  for (const auto& piece : pieces) {
    for (const auto& record : *piece) {
      for (const auto& category : categoriesOf(std::get<OutlookContact>(record))) {
        std::string stored = settingsXmlText(category);
        // The insert has to come before the size check: names past the limit must still enter
        // `known`, both for the count of those left out and for finding the chosen category among
        // them.
        if (known.insert(stored).second && finished.categories.size() < kMaxDirectoryGroups) {
          finished.categories.push_back(std::move(stored));
        }
      }
    }
  }
  finished.knownCategories = known.size();
  finished.selectedKnown = known.contains(selected);
  // A chosen category that vanished chooses none: every contact is shown.
  const bool filtering = !selected.empty() && finished.selectedKnown;
  for (const auto& piece : pieces) {
    for (const auto& record : *piece) {
      const auto& contact = std::get<OutlookContact>(record);
      if (filtering) {
        auto own = categoriesOf(contact);
        if (std::none_of(own.begin(), own.end(),
                         [&selected](const std::string& category) { return settingsXmlText(category) == selected; })) {
          continue;
        }
      }
      finished.result.push_back(contact);
      // Kept in step with `result`: the id at a position belongs to the contact at that position,
      // and filtered contacts get no photo request.
      finished.ids.push_back(contact.id());
    }
  }
  return finished;
}

// The comma expression registers the factory while static objects are initialised, so no caller
// has to do it.
const bool kOutlookRegistered = (OutlookContactsService::registerFactory(), true);

}  // namespace

std::shared_ptr<OutlookContactsService> OutlookContactsService::instance(const ContactsAccount& account,
                                                                         bool loadPhotos) {
  auto& all = instances();
  // An existing service is given back as it is: `account` and `loadPhotos` count only for the call
  // that creates it. Later changes of the account arrive through onNewConfig().
  if (auto it = all.find(account.uuid); it != all.end()) return it->second;
  std::shared_ptr<OutlookContactsService> service(new OutlookContactsService(account, loadPhotos));
  all[account.uuid] = service;
  return service;
}

void OutlookContactsService::registerFactory() {
  (void)kOutlookRegistered;
  setDirectoryServiceFactory(ContactsAccountType::outlook,
                             [](const ContactsAccount& account, const ContactsAccountMap&, bool background) {
                               // A service made for a background fetch loads no photos.
                               return instance(account, !background);
                             });
}

void OutlookContactsService::dropInstances() { instances().clear(); }

OutlookContactsService::OutlookContactsService(ContactsAccount account, bool loadPhotos)
    : account_(std::move(account)), loadPhotos_(loadPhotos) {
  // Kept as a member because storeAccount() waits for it before each write.
  ready_ = startCfgListening({CfgCat::contactsAccounts});
  ready_.ignoreError();
  createOAuthClient();
}

OutlookContactsService::~OutlookContactsService() {
  photoNotice_.cancel();
  if (authorising_) setLoginRunning(account_.uuid, false);
  if (server_) server_->close();
}

std::string OutlookContactsService::contactsAddress() { return graphBase() + "/v1.0/me/contacts"; }

void OutlookContactsService::createOAuthClient() {
  // Dropped first, so every early return leaves no client. getContacts() and loadPhotos() test for
  // that.
  client_.reset();
  if (account_.authState() != AuthState::done) {
    kLog.info("createOAuthClient: authorisation not yet done");
    return;
  }
  const std::string* text = account_.properties.find(kCredentialsKey);
  auto credentials = text ? OAuthCredentials::fromJson(*text) : std::nullopt;
  if (!credentials) {
    kLog.info("createOAuthClient: no readable credentials");
    return;
  }
  // The service owns the client and the client owns this callback; a strong pointer here would
  // close the circle and neither would ever be freed.
  std::weak_ptr<OutlookContactsService> weak = weak_from_this();
  client_ = std::make_shared<OAuthClient>(*credentials, microsoftClientId(), [weak](const OAuthCredentials& fresh) {
    auto self = weak.lock();
    if (!self) return;
    // Stored at once, because the refreshed credentials may hold a new refresh token that the next
    // run needs. The callback cannot wait, so the store runs on by itself.
    self->setProperty(kCredentialsKey, fresh.toJson().dump());
    kLog.finer("onCredentialsRefreshed: on account=" + self->account_.getSafeName());
    auto storing = self->storeAccount();
    storing.ignoreError();
  });
}

rt::Task<void> OutlookContactsService::storeAccount() {
  auto self = shared_from_this();
  // Never store before the section is there: an empty one would replace it.
  auto waiting = ready_;
  co_await waiting;
  // Read only after the wait. Just this account's entry is replaced below, and the others go back
  // as they are now.
  ContactsAccountMap section = getContactsAccounts();
  // An account removed meanwhile stays removed.
  if (!section.contains(account_.uuid)) co_return;
  section.set(account_.uuid, account_);
  auto storing = storeObject(section);
  co_await storing;
}

void OutlookContactsService::onNewConfig(CfgCat cat, const ConfigValue& section) {
  if (cat != CfgCat::contactsAccounts) return;
  auto accounts = CfgTools::castMap<std::string, ContactsAccount>(section);
  // Whichever service hears the change sweeps the whole map, not only itself.
  auto& all = instances();
  for (auto it = all.begin(); it != all.end();) {
    if (accounts.contains(it->first)) {
      ++it;
      continue;
    }
    // Released on a later turn: this listener may be the one dropped.
    if (auto* worker = rt::Worker::current()) worker->post([gone = it->second] {});
    it = all.erase(it);
  }
  // A removed account is not found here, so its service keeps the last known values for coroutines
  // still running.
  if (const ContactsAccount* mine = accounts.find(account_.uuid)) account_ = *mine;
}

std::optional<SourceRecords> OutlookContactsService::getCurrentQueryContacts() {
  // Works on a copy: the gathered records themselves carry no photos, and those loaded so far are
  // filled in by id.
  SourceRecords records = gathered_.copy();
  for (auto& record : records) {
    auto& contact = std::get<OutlookContact>(record);
    if (auto photo = photos_.find(contact.id()); photo != photos_.end()) contact.photo = photo->second;
  }
  return records;
}

// Gives the gathered pieces as they are, without filling in photos as getCurrentQueryContacts()
// does.
std::optional<RecordPieces> OutlookContactsService::currentQueryPieces() { return gathered_.pieces(); }

// Gives the contacts of a completed fetch, or none when the contacts shown should stay. Each call
// takes a new generation and compares it after its waits: when call 5 is waiting for a page and
// call 6 starts, call 5 returns none and leaves the gathered list and the account to call 6.
rt::Task<std::optional<SourceRecords>> OutlookContactsService::getContacts() {
  auto self = shared_from_this();
  long generation = ++queryGen_;
  // Ends a photo load still running for the previous list.
  ++photoGen_;
  kLog.fine("getContacts: start");
  if (account_.authState() != AuthState::done) {
    kLog.fine("getContacts: Not yet authorised");
    co_return std::nullopt;
  }
  // Made anew for each fetch, since the settings may have brought other credentials or another
  // state since the last one.
  createOAuthClient();
  if (!client_) {
    kLog.fine("getContacts: Not properly authorised: reset auth status");
    // The state says "done" but the credentials cannot be read: the user has to log in again, and
    // no count of contacts is claimed until then.
    setProperty(ContactsAccount::kAuthStateKey, "todo");
    setProperty(kContactCountKey, "0");
    auto storing = storeAccount();
    co_await storing;
    co_return std::nullopt;
  }
  DirectoryPaging paging(kLog, "getContacts", kPageSize);
  EntryBounds bounds;
  std::string address = contactsAddress() + kSelect;
  int retries = 0;
  rt::Duration wait = kFirstRetryWait;
  bool anyPage = false;
  std::optional<std::string> errorMsg;
  bool loginLost = false;
  // No complete list came: none is given, so the contacts shown stay.
  bool unfinished = false;
  // Cleared only past the checks above, so a fetch refused for a missing login leaves the earlier
  // contacts and photos in place.
  gathered_.clear();
  photos_.clear();
  while (!address.empty()) {
    net::HttpRequest request;
    request.url = address;
    net::HttpResponse response;
    // The outcome is carried out of the try block, because a handler may not co_await and storing
    // the account has to.
    std::optional<std::string> failure;
    bool authFailure = false;
    try {
      // A newer fetch may replace client_ during the wait; the local pointer keeps this one alive
      // until its request is done.
      auto client = client_;
      auto sending = client->send(request);
      response = co_await sending;
    } catch (const OAuthAuthorizationError& e) {
      failure = e.what();
      authFailure = true;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      kLog.warning("getContacts: request failed", *failure);
      // Checked before the account is touched: an outdated fetch must not write its error over the
      // state of the newer one.
      if (generation != queryGen_) co_return std::nullopt;
      // Only a refused login needs the browser again; a network failure keeps it.
      if (authFailure) setProperty(ContactsAccount::kAuthStateKey, "todo");
      setProperty(kErrorMsgKey, DirectoryStop::ofFailure(*failure).text());
      auto storing = storeAccount();
      co_await storing;
      co_return std::nullopt;
    }
    if (response.statusCode != 200) {
      kLog.warning("getContacts: request to " + net::redactUrl(address) +
                   " failed, response.statusCode=" + std::to_string(response.statusCode));
    }
    // Stays an empty object unless an answer other than 200 decodes, so the search for "error"
    // further down finds nothing and needs no special case.
    Json body = Json::object();
    std::optional<GraphPage> page;
    if (response.statusCode == 200 && !response.body.empty()) {
      // Decoded, taken and bounded off the worker; nothing else touches the
      // paging meanwhile.
      auto reading = readDirectoryAnswer(std::move(response.body), kLog,
                                         [&paging](Json& answer) { return readGraphPage(answer, paging); });
      page = co_await reading;
      if (!page) kLog.warning("getContacts: decode body failed");
    } else if (!response.body.empty()) {
      auto decoding = decodeDirectoryAnswer(std::move(response.body), kLog);
      std::optional<Json> decoded = co_await decoding;
      if (decoded) {
        body = std::move(*decoded);
      } else {
        kLog.warning("getContacts: decode body failed");
      }
    }
    if (generation != queryGen_) {
      kLog.fine("getContacts: aborted (newer call started)");
      co_return std::nullopt;
    }
    if (page && page->hasValues) {
      bounds.merge(page->bounds);
      // Added only after the generation check, because a newer call has emptied the list for its
      // own pages.
      gathered_.add(std::move(page->contacts));
      anyPage = true;
      errorMsg.reset();
      // With the address empty the loop ends, unless the next link is put in below.
      address.clear();
      // Only an answer without a next link is the last page. A link that is
      // no text, or one outside Graph (not followed: the bearer token would
      // go along), ends a list that is not complete.
      if (page->hasNext && (!page->next || !isGraphAddress(*page->next))) {
        kLog.warning("getContacts: next link outside Microsoft Graph not followed");
        errorMsg = DirectoryStop{DirectoryStop::Kind::nextPageElsewhere}.text();
        unfinished = true;
        break;
      }
      // False means either the last page or a limit that was reached; stop() tells the two apart,
      // and only a limit makes the list unfinished.
      if (paging.nextPage(page->hasNext)) {
        address = *page->next;
      } else if (auto stop = paging.stop()) {
        errorMsg = stop->text();
        unfinished = true;
        break;
      }
      // Retries and waits are counted per page, so a long list is not given up for trouble that
      // earlier pages got over.
      retries = 0;
      wait = kFirstRetryWait;
      continue;
    }
    if (response.statusCode == 429 || response.statusCode >= 500) {
      std::optional<std::chrono::seconds> after;
      // The server's own wait is read for 429 only; a 5xx answer goes by the doubling wait.
      if (response.statusCode == 429) after = retryAfter(response);
      if (after && *after > kMaxServerWait) {
        // Not obeyed (a day, or years): the fetch fails now and tells why;
        // the manager's next fetch asks again.
        kLog.warning("getContacts: " + std::to_string(response.statusCode) + " received, retry-after " +
                     seconds(*after) + "s is longer than the " + seconds(kMaxServerWait) + "s a fetch waits");
        errorMsg = DirectoryStop{DirectoryStop::Kind::serverWait, static_cast<std::uint64_t>(after->count())}.text();
        unfinished = true;
        break;
      }
      // Tested before the count goes up: a page is asked for once and then again at most kRetries
      // times.
      if (retries == kRetries) {
        kLog.warning("getContacts: giving up after " + std::to_string(kRetries) + " retries for " +
                     net::redactUrl(address));
        errorMsg = DirectoryStop::ofStatus(response.statusCode).text();
        unfinished = true;
        break;
      }
      retries++;
      // Without a retry-after the waits are kFirstRetryWait, then twice, then four times that. The
      // doubling also goes on after a wait the server named: 5 s from the server the first time is
      // followed by 2 * kFirstRetryWait if the next answer names none.
      rt::Duration thisWait = after ? rt::Duration(*after) : wait;
      kLog.warning("getContacts: " + std::to_string(response.statusCode) + " received, retry " +
                   std::to_string(retries) + "/" + std::to_string(kRetries) + " in " + seconds(thisWait) + "s");
      auto waiting = rt::delay(thisWait);
      co_await waiting;
      wait *= 2;
      if (generation != queryGen_) {
        kLog.fine("getContacts: aborted (newer call started)");
        co_return std::nullopt;
      }
      // The address is unchanged, so the same page is asked for again.
      continue;
    }
    auto error = body.find("error");
    // Only a failed status with Graph's "error" object counts as a refusal. A 403 with an HTML
    // page keeps the login and the contacts shown; a 403 with {"error": {"message": "x"}} ends the
    // login with the message "x".
    if (response.statusCode == 200 || error == body.end() || !error->is_object()) {
      // Not Graph refusing (a page without a list of contacts, a portal's
      // page in its place, text that is no JSON): no reason to log out.
      kLog.warning("getContacts: the answer of " + net::redactUrl(address) + " holds no list of contacts");
      errorMsg = DirectoryStop{DirectoryStop::Kind::unreadable}.text();
      unfinished = true;
      break;
    }
    std::optional<std::string> message;
    if (auto m = error->find("message"); m != error->end() && m->is_string()) message = m->get<std::string>();
    kLog.info("getContacts: failed error: " + message.value_or("unknown error"));
    errorMsg = message.value_or(S::current().unknownError2());
    // Unlike the unfinished cases this goes on to the end of the method: what was gathered so far
    // becomes the list. A refusal of the first page thus gives an empty list and the count "0".
    loginLost = true;
    break;
  }
  bounds.log(kLog, "getContacts");
  // The old message goes first, then one about entries that were cut or left out may take its
  // place. An error that ended the fetch has precedence over that one.
  if (anyPage && !errorMsg) account_.properties.erase(kErrorMsgKey);
  if (!unfinished && !loginLost && bounds.accountText()) errorMsg = bounds.accountText();
  if (errorMsg) setProperty(kErrorMsgKey, *errorMsg);
  if (loginLost) setProperty(ContactsAccount::kAuthStateKey, "todo");
  if (unfinished) {
    // The stored count and categories stay those of the last complete list.
    auto storing = storeAccount();
    co_await storing;
    co_return std::nullopt;
  }
  std::string selected;
  // Brought into the same stored form as the names in finishList(), or a name changed by the
  // settings would never match.
  if (const std::string* chosen = account_.properties.find(kSelectedCategoryKey)) selected = settingsXmlText(*chosen);
  // The categories and the chosen one's contacts, gathered off the worker.
  auto finishing = readAnswer(gathered_.size() * kGraphContactBytes,
                              [pieces = gathered_.pieces(), selected] { return finishList(pieces, selected); });
  // At 256 bytes a contact, about 256 contacts reach the 64 KiB from which the work leaves the
  // worker. The pieces and the choice were captured by value, so the job reads no member of the
  // service.
  FinishedList finished = co_await finishing;
  // From here on the account is changed; a fetch overtaken during the wait must stop before that.
  if (generation != queryGen_) co_return std::nullopt;
  if (finished.knownCategories > finished.categories.size()) {
    kLog.warning("getContacts: more than " + std::to_string(kMaxDirectoryGroups) + " categories, " +
                 std::to_string(finished.knownCategories - finished.categories.size()) + " left out");
  }
  // One stored property: the menu keeps the names that fit in it.
  StorableNames menu = storableNameList(finished.categories);
  if (menu.leftOut > 0) {
    kLog.warning("getContacts: the category names exceed what the settings store for the menu, " +
                 std::to_string(menu.leftOut) + " left out");
  }
  setProperty(kCategoriesKey, menu.json);
  // The choice is forgotten for good, not only for this list: should the category come back, the
  // user has to choose it again.
  if (!selected.empty() && !finished.selectedKnown) account_.properties.erase(kSelectedCategoryKey);
  // The count is that of the filtered list: of 200 contacts with 30 in the chosen category, "30"
  // is stored.
  setProperty(kContactCountKey, std::to_string(finished.result.size()));
  auto storing = storeAccount();
  co_await storing;
  // Asked again because storing has waited. The load is not awaited, so the contacts are given
  // back at once and the photos follow.
  if (loadPhotos_ && generation == queryGen_) {
    auto loading = loadPhotos(std::move(finished.ids));
    loading.ignoreError();
  }
  kLog.fine("getContacts: finished; " + std::to_string(finished.result.size()) + " contacts fetched");
  // A member of a local is not moved by itself on return; without the move the whole list would be
  // copied.
  co_return std::move(finished.result);
}

// Loads the photos one after the other, with a few attempts for each. A photo that fails is
// skipped and the next id is tried; a newer list, too long a wait named by the server or the byte
// limit of the fetch ends the whole load.
rt::Task<void> OutlookContactsService::loadPhotos(std::vector<std::string> ids) {
  auto self = shared_from_this();
  long generation = ++photoGen_;
  kLog.finer("_loadPhotosAsync: start with currentGen=" + std::to_string(generation));
  std::size_t kept = 0;  // bytes of the photos taken by this fetch
  // The contact whose photo found the fetch's bytes spent.
  std::optional<std::string> firstLeftOut;
  for (const auto& id : ids) {
    // Without an id the address names no contact's photo.
    if (id.empty()) continue;
    if (kept >= kMaxPhotoBytesPerFetch) {
      firstLeftOut = id;
      break;
    }
    rt::Duration wait = kFirstPhotoWait;
    int attempt = 0;
    for (; attempt < kPhotoAttempts; attempt++) {
      // Looked at before each request, so also after each wait for a retry.
      if (generation != photoGen_) {
        kLog.finer("_loadPhotosAsync: abort currentGen=" + std::to_string(generation));
        co_return;
      }
      if (!client_) break;
      net::HttpRequest request;
      request.url = contactsAddress() + "/" + net::encodeQueryValue(id) + "/photo/$value";
      // A photo is bounded as pictures are, and by what the fetch has left:
      // the read stops past the bound.
      const std::size_t room = kMaxPhotoBytesPerFetch - kept;
      // With 10 MiB left, the bound is 10 MiB instead of the 16 MiB of a picture. An answer that
      // is too large then says that the fetch's share is used up, not that the photo itself is
      // over the limit, and the two cases are told apart below.
      request.maxResponseBytes = std::min(kMaxPictureBytes, room);
      net::HttpResponse response;
      std::optional<std::string> failure;
      bool tooLarge = false;
      try {
        auto client = client_;
        auto sending = client->send(request);
        response = co_await sending;
      } catch (const net::HttpError& e) {
        failure = e.what();
        tooLarge = e.kind() == net::HttpErrorKind::tooLarge;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (tooLarge && room < kMaxPictureBytes) {
        // Past what the fetch has left: this photo and the later ones.
        firstLeftOut = id;
        break;
      } else if (tooLarge) {
        // The contact stays, without the photo; asking again brings the same.
        kLog.warning("_loadPhotosAsync: photo for id=" + id + " larger than 16 MiB: not kept");
        break;
      } else if (failure) {
        // No break here: a failed request goes on to the wait below and is tried again.
        kLog.finer("_loadPhotosAsync: exception loading photo for id=" + id + ": " + *failure);
      } else if (response.statusCode == 200 && !isPngOrJpeg(response.body)) {
        kLog.warning("_loadPhotosAsync: photo for id=" + id + " is no PNG or JPEG picture: not kept");
        break;
      } else if (response.statusCode == 200) {
        // Counted before the body is moved away in the next line.
        kept += response.body.size();
        photoLoaded(id, std::make_shared<const std::string>(std::move(response.body)));
        break;
      } else if (response.statusCode == 404) {
        // Having no photo is usual for a contact, so nothing is logged.
        break;
      } else if (response.statusCode != 429) {
        kLog.finer("_loadPhotosAsync: error loading photo for id=" + id +
                   ": status=" + std::to_string(response.statusCode));
        break;
      } else if (auto after = retryAfter(response); after && *after > kMaxServerWait) {
        // Photos come again with the next fetch.
        kLog.finer("_loadPhotosAsync: 429 received for id=" + id + ", Retry-After of " + seconds(*after) +
                   " seconds is longer than " + seconds(kMaxServerWait) + ": photos stopped");
        co_return;
      } else if (after && after->count() >= 1) {
        kLog.finer("_loadPhotosAsync: 429 received for id=" + id + ", waiting " + seconds(*after) +
                   " seconds (Retry-After header)");
        // The server's wait replaces our own, which is neither used nor doubled. A retry-after of
        // 0 does not come here but takes the doubling wait, so the next request is not sent
        // immediately.
        auto waiting = rt::delay(*after);
        co_await waiting;
        continue;
      } else {
        kLog.finer("_loadPhotosAsync: 429 received for id=" + id + ", waiting " + seconds(wait) +
                   " seconds (exponential backoff)");
      }
      auto waiting = rt::delay(wait);
      co_await waiting;
      // Reached after failed requests and after 429 without a usable wait: the pauses for one
      // photo are kFirstPhotoWait, then 2 and 4 times that. The next photo starts from the first
      // wait again.
      wait *= 2;
    }
    if (firstLeftOut) break;
    // Leaving the loop by a break keeps `attempt` below the limit, so this is true only when every
    // attempt was used.
    if (attempt == kPhotoAttempts) {
      kLog.finer("_loadPhotosAsync: giving up after " + std::to_string(kPhotoAttempts) + " attempts for id=" +
                 id);
    }
  }
  if (firstLeftOut) {
    kLog.warning("_loadPhotosAsync: the photos of this fetch reached " + std::to_string(kMaxPhotoBytesPerFetch >> 20) +
                 " MiB: from id=" + *firstLeftOut + " on no photo is kept");
  }
  kLog.finer("_loadPhotosAsync: finished with currentGen=" + std::to_string(generation));
}

void OutlookContactsService::photoLoaded(const std::string& id, std::shared_ptr<const std::string> bytes) {
  // Found by id, in the fetch's list and among the contacts shown: each
  // photo costs the same however many contacts there are.
  photos_.insert_or_assign(id, bytes);
  if (auto* manager = ContactsManager::instance()) {
    if (auto shown = manager->cache().getByAccountAndId(ContactType::outlook, &account_, id)) {
      // The contact shown and the fetch's list share the same bytes; no second copy is made.
      if (auto* source = std::get_if<OutlookContact>(&shown->source())) source->photo = bytes;
    }
  }
  // Each photo restarts the timer, so photos that arrive closer together than kPhotoNoticeDelay
  // cause one notice after the last of them, not a redraw for each. The timer's job captures
  // nothing and does not need the service.
  photoNotice_.cancel();
  photoNotice_ = rt::startTimer(kPhotoNoticeDelay, [] {
    if (auto* manager = ContactsManager::instance()) manager->notify({ContactsEventType::contactsCacheUpChanged, {}});
  });
}

// Common end of a login: every return of doAuthorisation() after its check for a running login
// passes through here. Both marks are cleared before the wait, so the account no longer counts as
// logging in while it is being stored.
rt::Task<bool> OutlookContactsService::endLogin(bool success) {
  setProperty(ContactsAccount::kAuthStateKey, success ? "done" : "todo");
  authorising_ = false;
  setLoginRunning(account_.uuid, false);
  auto storing = storeAccount();
  co_await storing;
  co_return success;
}

// Runs one login with an authorisation code and PKCE: mark the account, listen on a local port,
// open the browser, wait for the code, exchange it for tokens and store them. True only when
// usable credentials were stored.
rt::Task<bool> OutlookContactsService::doAuthorisation() {
  auto self = shared_from_this();
  // "pending" left by an interrupted run does not block: only a login running now.
  if (authorising_) {
    kLog.fine("doAuthorisation: already pending");
    co_return false;
  }
  // Set before the first wait, so that a second call made meanwhile meets it and returns.
  authorising_ = true;
  setLoginRunning(account_.uuid, true);
  setProperty(ContactsAccount::kAuthStateKey, "pending");
  auto marking = storeAccount();
  co_await marking;
  // The state ties the browser's answer to this login. The verifier's 32 bytes give 43 characters,
  // the shortest length PKCE allows.
  std::string state = randomUrlSafe(16);
  std::string verifier = randomUrlSafe(32);
  std::vector<int> ports(std::begin(kRedirectPorts), std::end(kRedirectPorts));
  // The server has to listen before the browser opens, as its port is part of the address given to
  // the browser.
  server_ = LoopbackServer::bind(ports, state, answerPage, [](int port, bool free) {
    kLog.fine(free ? "Bound to port " + std::to_string(port) : "Port " + std::to_string(port) + " not available");
  });
  if (!server_) {
    kLog.severe("No available redirect port");
    auto ending = endLogin(false);
    co_return co_await ending;
  }
  // The token request below has to repeat this address exactly; OAuth compares the two.
  std::string redirect = "http://localhost:" + std::to_string(server_->port());
  std::string scope;
  for (const auto& s : scopes()) scope += (scope.empty() ? "" : " ") + s;
  std::string url = microsoftAuthorizeUri() + "?" +
                    net::encodeForm({{"response_type", "code"},
                                     {"client_id", microsoftClientId()},
                                     {"redirect_uri", redirect},
                                     {"code_challenge", pkceChallenge(verifier)},
                                     {"code_challenge_method", "S256"},
                                     {"scope", scope},
                                     {"state", state}});
  // Without a browser the wait still runs, until the timeout or stopAuthorization() ends it.
  if (!urlOpener()->open(url)) kLog.warning("doAuthorisation: no browser could be opened");
  std::optional<std::string> code;
  try {
    auto answering = server_->answer();
    auto waiting = rt::withTimeout(answering, kAuthWait);
    LoopbackServer::Answer answer = co_await waiting;
    code = answer.code;
    if (answer.error) kLog.info("doAuthorisation: login answered error=" + *answer.error);
  } catch (const rt::TimeoutError&) {
    kLog.info("doAuthorisation: Timeout while waiting for the authorisation code");
  } catch (const LoopbackClosed&) {
    kLog.info("doAuthorisation: loopback server was closed");
  } catch (const std::exception& e) {
    kLog.warning(std::string("doAuthorisation: unknown error ") + e.what());
  }
  // The port is given back before the tokens are requested, whatever way the wait ended.
  if (server_) server_->close();
  server_.reset();
  if (!code) {
    kLog.info("doAuthorisation: got no authorisation code");
    auto ending = endLogin(false);
    co_return co_await ending;
  }
  std::optional<OAuthCredentials> credentials;
  try {
    // Taken before sending, as in OAuthClient::refresh(), so that the expiry is not set too late.
    rt::TimePoint sent = rt::now();
    auto requesting = requestTokens(microsoftTokenUri(), {{"grant_type", "authorization_code"},
                                                          {"code", *code},
                                                          {"redirect_uri", redirect},
                                                          {"code_verifier", verifier},
                                                          {"client_id", microsoftClientId()}});
    Json answer = co_await requesting;
    credentials = OAuthCredentials::fromTokenAnswer(answer, sent, microsoftTokenUri(), scopes());
  } catch (const std::exception& e) {
    kLog.info(std::string("doAuthorisation: handleAuthorizationResponse failed ") + e.what());
  }
  if (!credentials) {
    auto ending = endLogin(false);
    co_return co_await ending;
  }
  // Without a refresh token the login would end with its first access token, as refresh() could
  // only throw; it is refused now instead.
  if (!credentials->refreshToken) {
    kLog.info("doAuthorisation: got no refresh token");
    auto ending = endLogin(false);
    co_return co_await ending;
  }
  // The credentials and the "done" state both have to be set before createOAuthClient(), which
  // reads them from the account and makes no client otherwise.
  setProperty(kCredentialsKey, credentials->toJson().dump());
  setProperty(ContactsAccount::kAuthStateKey, "done");
  createOAuthClient();
  auto ending = endLogin(true);
  co_return co_await ending;
}

void OutlookContactsService::stopAuthorization() {
  if (server_) server_->close();
}

}  // namespace contacts
