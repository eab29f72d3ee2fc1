/*
 * Signs a Google account in by device code and fetches its contacts and contact groups. After
 * requestDeviceCode, startRefreshTokenPolling asks the token proxy on a timer until a refresh
 * token comes or the polls run out; the token is stored on the account before a first fetch.
 * Fetches go through AuthClient, which renews the access token on a 401, and gather the pages one
 * after another in current_. Results reach the stored account as single changed keys, not as a
 * whole account written back. Running polls live in a map per thread, keyed by account uuid.
 */
#include "contacts/google_contacts_service.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "config/storable_texts.h"
#include "contacts/account_changes.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_addresses.h"
#include "contacts/directory_answer.h"
#include "contacts/directory_entry_bounds.h"
#include "contacts/directory_groups.h"
#include "contacts/directory_paging.h"
#include "contacts/directory_stop.h"
#include "contacts/login_activity.h"
#include "helper/json_helper.h"
#include "logging/logger.h"
#include "net/http_client.h"
#include "net/query_encoding.h"
#include "runtime/clock.h"

namespace contacts {
namespace {

const logging::Logger kLog("GoogleContactsService");

constexpr const char* kRefreshTokenKey = "refreshToken";
constexpr const char* kAccessTokenKey = "accessToken";
constexpr const char* kSelectedGroupKey = "selectedGroup";
constexpr const char* kCountKey = "contactCount";
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A missing key, a null, a value that is no text and a Json that is no object all give "", so
// callers have one case to test.
std::string text(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int wholeNumber(const Json& object, const char* key, int dflt) { return helper::jsonInt(object, key, dflt); }

// A null Json stands for a body that is no JSON object; callers test is_null(), and text() reads
// it as having no fields.
Json decodeObject(const std::string& body) {
  std::optional<Json> value = helper::decodeJson(body);
  return value && value->is_object() ? std::move(*value) : Json();
}

net::HttpRequest formPost(std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = net::encodeForm(fields);
  return request;
}

// Takes the place of an answer that cannot be used, e.g. {"statusCode": "403"}. The status is
// text, and a caller looking for a token or a code in it finds none.
Json statusAnswer(int status) { return Json{{"statusCode", std::to_string(status)}}; }

// The first of the device-code answer's fields the sign-in uses that is
// longer than anything Google sends.
std::optional<const char*> overlongDeviceField(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  for (const char* key : {"device_code", "user_code", "verification_url"}) {
    auto it = answer.find(key);
    if (it != answer.end() && it->is_string() &&
        it->get_ref<const std::string&>().size() > GoogleContactsService::kMaxDeviceAnswerFieldBytes) {
      // Points at a string literal, so it stays valid after the answer is gone.
      return key;
    }
  }
  return std::nullopt;
}

// The proxy's answer: its status (900 without one) and the decoded object.
struct TokenAnswer {
  int status = 900;
  Json answer;
};

rt::Task<TokenAnswer> postToTokenProxy(std::vector<std::pair<std::string, std::string>> fields) {
  net::HttpRequest request = formPost(googleTokenUri(), fields);
  TokenAnswer token;
  try {
    auto sending = net::HttpClient::send(request);
    net::HttpResponse response = co_await sending;
    // Kept for error answers too, so callers can log the status and the "error" value; a failed
    // send leaves 900 and a null answer.
    token.status = response.statusCode;
    token.answer = decodeObject(response.body);
  } catch (const std::exception& e) {
    kLog.warning(std::string("Exception: ") + e.what());
  }
  co_return token;
}

// The answer's "error" value: the body may carry codes and is never logged.
std::string errorOf(const Json& answer) {
  std::string error = text(answer, "error");
  return error.empty() ? "null" : error;
}

bool memberOf(const Json& person, const std::string& group) {
  auto memberships = person.find("memberships");
  if (memberships == person.end() || !memberships->is_array()) return false;
  for (const auto& membership : *memberships) {
    if (!membership.is_object()) continue;
    auto m = membership.find("contactGroupMembership");
    // The chosen group is stored as the settings hold it (a character they
    // cannot hold as U+FFFD): a group's name is compared in that form.
    if (m != membership.end() && settingsXmlText(text(*m, "contactGroupResourceName")) == group) return true;
  }
  return false;
}

// One token poll of the main worker.
struct Poll {
  ContactsAccount account;
  std::string deviceCode;
  // Ticks left, the current one included; pollTick counts it down whatever the requests bring.
  int remaining = 0;
  // Set by the first answer that brings a refresh token. Requests of several ticks can be under
  // way at once, and the later ones stop at this flag.
  bool won = false;
  rt::Timer timer;
};

// Holds the owning reference of each running poll; the timer callbacks hold only weak ones. Being
// thread_local, it requires that a poll is started, stopped and asked about on the same thread.
std::map<std::string, std::shared_ptr<Poll>>& timerMap() {
  thread_local std::map<std::string, std::shared_ptr<Poll>> polls;
  return polls;
}

rt::Task<void> handlePollAnswer(std::shared_ptr<Poll> poll) {
  auto requesting = GoogleContactsService::requestRefreshCode(poll->deviceCode);
  Json answer = co_await requesting;
  std::string refreshToken = text(answer, "refresh_token");
  if (refreshToken.empty() || poll->won) co_return;
  poll->won = true;
  ContactsAccount& account = poll->account;
  // Set on the poll's own copy before the store is awaited: a last tick that runs meanwhile sees
  // "done" and does not mark the login as expired.
  account.properties.set(ContactsAccount::kAuthStateKey, "done");
  // Into the section as it is now: edits made since the login began stay,
  // and an account deleted meanwhile stays deleted.
  auto storing = storeAccountChanges(account.uuid, {{kRefreshTokenKey, refreshToken},
                                                    {kAccessTokenKey, text(answer, "access_token")},
                                                    {ContactsAccount::kAuthStateKey, "done"}});
  std::optional<ContactsAccountMap> stored = co_await storing;
  GoogleContactsService::stopRefreshTokenPolling(account);
  if (!stored) {
    kLog.fine("login result dropped, the account is gone");
    co_return;
  }
  // The poll's own copy was not given the new tokens, so the service has to be built from the
  // account as stored.
  const ContactsAccount loggedIn = *stored->find(account.uuid);
  kLog.fine("login done for account=" + loggedIn.getSafeName());
  auto service = std::make_shared<GoogleContactsService>(loggedIn);
  auto fetching = service->getContacts();
  // The returned list is not used here; what remains of this fetch is what getContacts stores on
  // the account, such as the count or the error message.
  co_await fetching;
  if (auto* manager = ContactsManager::instance()) manager->startFetchContacts(ContactType::google);
}

void pollTick(const std::shared_ptr<Poll>& poll) {
  auto handling = handlePollAnswer(poll);
  handling.ignoreError();
  // Compares before counting down, so the number of ticks equals the polls asked for: with 3, the
  // ticks see 3, 2 and 1, and the third goes on to the end below.
  if (poll->remaining-- > 1) return;
  poll->timer.cancel();
  auto& polls = timerMap();
  // Only this poll's own entry is removed; another poll under the same uuid belongs to a newer
  // login, whose running mark must stay.
  if (auto it = polls.find(poll->account.uuid); it != polls.end() && it->second == poll) {
    polls.erase(it);
    setLoginRunning(poll->account.uuid, false);
  }
  // The request sent by this last tick may still be under way. Its handler holds the poll and does
  // not look at the timer, so a token that arrives late can still complete the login.
  if (poll->account.authState() != AuthState::done) {
    kLog.info("login expired for account=" + poll->account.getSafeName());
    poll->account.properties.set(ContactsAccount::kAuthStateKey, "todo");
    auto storing = storeAccountChanges(poll->account.uuid, {{ContactsAccount::kAuthStateKey, "todo"}});
    storing.ignoreError();
  }
}

// Registers the factory while static objects are initialised; the comma expression gives the void
// call a value to initialise with.
const bool kGoogleRegistered = (GoogleContactsService::registerFactory(), true);

}  // namespace

GoogleContactsService::GoogleContactsService(ContactsAccount account) : account_(std::move(account)) {}

void GoogleContactsService::registerFactory() {
  (void)kGoogleRegistered;
  setDirectoryServiceFactory(ContactsAccountType::google,
                             [](const ContactsAccount& account, const ContactsAccountMap&, bool) {
                               return std::make_shared<GoogleContactsService>(account);
                             });
}

// Gives "" both for a missing key and for an empty value; code that must tell them apart asks
// contains().
std::string GoogleContactsService::property(const std::string& key) const {
  const std::string* value = account_.properties.find(key);
  return value ? *value : std::string();
}

rt::Task<void> GoogleContactsService::storeAccount(std::vector<std::string> keys) {
  // Only the keys changed here, into the section as stored: accounts added
  // or edited meanwhile stay, a removed account stays removed.
  AccountChanges changes;
  for (const auto& key : keys) {
    const std::string* value = account_.properties.find(key);
    // A key erased from account_ goes out as nullopt, which is how a cleared error message is
    // removed from the stored account too.
    changes.emplace_back(key, value ? std::optional<std::string>(*value) : std::nullopt);
  }
  auto storing = storeAccountChanges(account_.uuid, std::move(changes));
  co_await storing;
}

rt::Task<bool> GoogleContactsService::loggedIn() {
  if (account_.authState() != AuthState::done) co_return false;
  if (!property(kRefreshTokenKey).empty()) co_return true;
  kLog.info("no refresh token: login needed for account=" + account_.getSafeName());
  account_.properties.set(ContactsAccount::kAuthStateKey, "todo");
  account_.properties.set(kCountKey, "0");
  auto storing = storeAccount({ContactsAccount::kAuthStateKey, kCountKey});
  co_await storing;
  co_return false;
}

rt::Task<void> GoogleContactsService::storeNewAccessToken(const AuthClient& client) {
  // getContacts calls this after each page's answer. Once the token is in account_ the comparison
  // ends the call here, so one renewed token is not written again for the following pages.
  if (!client.hasNewAccessToken() || client.newAccessToken() == property(kAccessTokenKey)) co_return;
  account_.properties.set(kAccessTokenKey, client.newAccessToken());
  auto storing = storeAccount({kAccessTokenKey});
  co_await storing;
}

// Gives the answer's object or throws: on a status other than 200, and on a body that is no JSON
// object. Without maxBytes the request keeps its own default limit.
rt::Task<Json> GoogleContactsService::getJson(AuthClient& client, std::string pathAndQuery,
                                              std::optional<std::size_t> maxBytes) {
  net::HttpRequest request;
  request.url = peopleApiBase() + pathAndQuery;
  if (maxBytes) request.maxResponseBytes = *maxBytes;
  auto sending = client.send(request);
  net::HttpResponse response = co_await sending;
  // Error texts name the path without its query; when there is no '?', find gives npos and the
  // whole path is kept.
  std::string path = pathAndQuery.substr(0, pathAndQuery.find('?'));
  if (response.statusCode != 200) {
    throw std::runtime_error("request to " + path + " failed, statusCode=" + std::to_string(response.statusCode));
  }
  auto decoding = decodeDirectoryAnswer(std::move(response.body), kLog);
  std::optional<Json> page = co_await decoding;
  if (!page) throw std::runtime_error("answer of " + path + " is no JSON object");
  co_return std::move(*page);
}

namespace {

// What a page of connections holds, read off the worker: the persons taken
// (bounded), the next page's token, and whether the page is one to go by.
struct PageRead {
  bool listBad = false;   // "connections" is there but no list
  bool tokenBad = false;  // "nextPageToken" is there but no text
  SourceRecords people;
  std::string token;
  EntryBounds bounds;
};

// Takes the persons of one page out of its Json and reads the token of the next. The caller must
// look at the two bad flags before the token, since an early return leaves it empty, which would
// otherwise read as the last page.
PageRead readPage(Json& page, DirectoryPaging& paging, bool filtering, const std::string& group) {
  PageRead read;
  // Google leaves out an empty list; a list that is something else is no
  // answer to go by.
  auto people = page.find("connections");
  if (people != page.end() && !people->is_array()) {
    read.listBad = true;
    return read;
  }
  if (people != page.end()) {
    read.people.reserve(people->size());
    for (auto& person : *people) {
      // Asked before the group filter, so persons outside the chosen group pass through the paging
      // rule as well.
      if (!paging.takeItem(text(person, "resourceName"), person)) continue;
      if (filtering && !memberOf(person, group)) continue;
      if (!boundGooglePerson(person, read.bounds)) continue;
      // Moves the person out of the page, so this has to stay the last use of it in the loop.
      read.people.push_back(GoogleContact::fromPerson(std::move(person)));
    }
  }
  // Only a page without a token is the last one: a token that is no text
  // names a page that cannot be asked for.
  auto token = page.find("nextPageToken");
  if (token != page.end() && !token->is_null() && !token->is_string()) {
    read.tokenBad = true;
    return read;
  }
  // An absent or null token becomes "", which getContacts takes as the end of the list.
  read.token = text(page, "nextPageToken");
  return read;
}

}  // namespace

// Fetches page by page until there is no next token, a request fails or the paging rule stops it.
// Only the first case gives a list; the others clear what was gathered and store the reason as the
// account's error message. An account that is not logged in gives none at once, without a message.
rt::Task<std::optional<SourceRecords>> GoogleContactsService::getContacts() {
  current_.clear();
  auto checking = loggedIn();
  if (!co_await checking) co_return std::nullopt;
  AuthClient client(property(kRefreshTokenKey), property(kAccessTokenKey));
  std::string group = property(kSelectedGroupKey);
  // property() cannot tell a missing key from an empty value, so the key is checked itself;
  // without it all contacts are fetched.
  if (!account_.properties.contains(kSelectedGroupKey)) group = kAllGroup;
  bool filtering = group != kAllGroup;
  std::string pageToken;
  DirectoryPaging paging(kLog, "getContacts", kPageSize);
  EntryBounds bounds;
  std::optional<DirectoryStop> failure;
  // Lets getCurrentQueryContacts and currentQueryPieces hand out what has been gathered so far.
  // The loop below is left by break, not by co_return, so that the flag is cleared after it in
  // each case.
  running_ = true;
  for (;;) {
    std::string path = "v1/people/me/connections?pageSize=" + std::to_string(kPageSize) +
                       "&personFields=" + net::encodeQueryValue(kPersonFields);
    if (!pageToken.empty()) path += "&pageToken=" + net::encodeQueryValue(pageToken);
    net::HttpRequest request;
    request.url = peopleApiBase() + path;
    net::HttpResponse response;
    try {
      auto sending = client.send(request);
      response = co_await sending;
    } catch (const std::exception& e) {
      kLog.warning(std::string("Exception: ") + e.what());
      failure = DirectoryStop::ofFailure(e.what());
      break;
    }
    // Done before the status is looked at, so a renewed token is kept even when the repeated
    // request was refused.
    auto storing = storeNewAccessToken(client);
    co_await storing;
    if (response.statusCode != 200) {
      kLog.warning("Exception: request to v1/people/me/connections failed, statusCode=" +
                   std::to_string(response.statusCode));
      failure = DirectoryStop::ofStatus(response.statusCode);
      break;
    }
    // Decoded, taken and bounded off the worker; nothing else touches the
    // paging meanwhile.
    auto reading = readDirectoryAnswer(std::move(response.body), kLog, [&paging, filtering, group](Json& page) {
      return readPage(page, paging, filtering, group);
    });
    std::optional<PageRead> page = co_await reading;
    if (!page || page->listBad || page->tokenBad) {
      kLog.warning(!page            ? "Exception: answer of v1/people/me/connections is no JSON object"
                   : page->listBad ? "Exception: answer holds no list of people"
                                   : "Exception: answer holds a next page token that is no text");
      failure = DirectoryStop{DirectoryStop::Kind::unreadable};
      break;
    }
    bounds.merge(page->bounds);
    // Gathered a page at a time: the query's contacts so far are readable
    // between pages, and no page copies the ones before it.
    current_.add(std::move(page->people));
    pageToken = std::move(page->token);
    // False has two meanings here, told apart by stop(): it is empty after the ordinary last page,
    // so no failure is set, and holds the bound when one ended the fetch.
    if (!paging.nextPage(!pageToken.empty())) {
      failure = paging.stop();
      break;
    }
  }
  running_ = false;
  bounds.log(kLog, "getContacts");
  if (failure) {
    // A failed fetch is no empty account, nor are the contacts gathered a
    // complete list: none, the stored count stays, and the account tells why.
    current_.clear();
    account_.properties.set(kErrorMsgKey, failure->text());
    auto storing = storeAccount({kErrorMsgKey});
    co_await storing;
    co_return std::nullopt;
  }
  // Read before take() hands the records over at the end.
  const std::size_t count = current_.size();
  account_.properties.set(kCountKey, std::to_string(count));
  const auto leftOut = bounds.accountText();
  // Worked out before the branch below changes account_: an old message about to be erased must be
  // part of the store as well. With no old message and nothing left out, only the count is
  // written.
  const bool told = account_.properties.contains(kErrorMsgKey) || leftOut;
  if (leftOut) {
    account_.properties.set(kErrorMsgKey, *leftOut);
  } else {
    account_.properties.erase(kErrorMsgKey);
  }
  auto storing = storeAccount(told ? std::vector<std::string>{kCountKey, kErrorMsgKey}
                                   : std::vector<std::string>{kCountKey});
  co_await storing;
  kLog.fine("getContacts: " + std::to_string(count) + " contacts fetched");
  auto taking = current_.take();
  co_return co_await taking;
}

std::optional<SourceRecords> GoogleContactsService::getCurrentQueryContacts() {
  if (!running_) return std::nullopt;
  // A copy, since the running fetch goes on adding to current_.
  return current_.copy();
}

std::optional<RecordPieces> GoogleContactsService::currentQueryPieces() {
  if (!running_) return std::nullopt;
  return current_.pieces();
}

// Gives the account's contact groups, cut at kMaxDirectoryGroups. An empty result can mean no
// login, a failed request or no groups; only an answer over the byte limit also leaves a message
// on the account.
rt::Task<std::vector<Json>> GoogleContactsService::getContactGroup() {
  auto checking = loggedIn();
  if (!co_await checking) co_return std::vector<Json>();
  AuthClient client(property(kRefreshTokenKey), property(kAccessTokenKey));
  std::vector<Json> groups;
  bool tooLarge = false;
  try {
    std::string path = "v1/contactGroups?groupFields=" + net::encodeQueryValue(kGroupFields) +
                       "&pageSize=" + std::to_string(kPageSize);
    auto getting = getJson(client, path, kMaxGroupAnswerBytes);
    Json answer = co_await getting;
    auto storing = storeNewAccessToken(client);
    co_await storing;
    if (auto list = answer.find("contactGroups"); list != answer.end() && list->is_array()) {
      const std::size_t kept = std::min(list->size(), kMaxDirectoryGroups);
      groups.assign(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(kept));
      if (list->size() > kept) {
        kLog.warning("getContactGroup: more than " + std::to_string(kMaxDirectoryGroups) + " groups, " +
                     std::to_string(list->size() - kept) + " left out");
      }
    }
  } catch (const net::HttpError& e) {
    kLog.warning(std::string("Exception: ") + e.what());
    groups.clear();
    // Only noted here, because C++ allows no co_await inside a catch block; the message is stored
    // after it.
    if (e.kind() == net::HttpErrorKind::tooLarge) tooLarge = true;
  } catch (const std::exception& e) {
    kLog.warning(std::string("Exception: ") + e.what());
    groups.clear();
  }
  if (tooLarge) {
    // Told on the account as a fetch's bound is: the groups stay unknown.
    account_.properties.set(kErrorMsgKey, DirectoryStop{DirectoryStop::Kind::bytes, kMaxGroupAnswerBytes}.text());
    auto telling = storeAccount({kErrorMsgKey});
    co_await telling;
  }
  co_return groups;
}

rt::Task<net::HttpResponse> GoogleContactsService::AuthClient::send(net::HttpRequest request) {
  // A copy, so that request itself stays without an Authorization header and the repeat below
  // carries only the new one.
  net::HttpRequest first = request;
  first.headers.emplace_back("Authorization", "Bearer " + accessToken_);
  auto sending = net::HttpClient::send(first);
  net::HttpResponse response = co_await sending;
  // Only a 401 leads to a new token, and only once: the second answer goes to the caller whatever
  // its status is.
  if (response.statusCode != 401) co_return response;
  auto refreshing = refreshAccessToken(refreshToken_);
  newAccessToken_ = co_await refreshing;
  net::HttpRequest repeat = request;
  // The repeat goes out without a body, so send() suits requests that have none, such as those
  // getJson and getContacts build.
  repeat.body.reset();
  repeat.headers.emplace_back("Authorization", "Bearer " + newAccessToken_);
  auto repeating = net::HttpClient::send(repeat);
  net::HttpResponse second = co_await repeating;
  co_return second;
}

// Gives Google's device answer or an object with only a statusCode, so a caller has to look for
// the fields it needs.
rt::Task<Json> GoogleContactsService::requestDeviceCode() {
  net::HttpRequest request = formPost(googleDeviceCodeUri(), {{"client_id", googleClientId()}, {"scope", kScope}});
  try {
    auto sending = net::HttpClient::send(request);
    net::HttpResponse response = co_await sending;
    if (response.statusCode == 200) {
      Json answer = decodeObject(response.body);
      if (auto field = overlongDeviceField(answer)) {
        kLog.warning(std::string("requestDeviceCode: the answer's ") + *field + " is longer than " +
                     std::to_string(kMaxDeviceAnswerFieldBytes) + " bytes, sign-in failed");
        // The status is 200 here, so {"statusCode": "200"} does not mean success: it holds no
        // device_code to poll with.
        co_return statusAnswer(response.statusCode);
      }
      if (!answer.is_null()) co_return answer;
    }
    kLog.warning("requestDeviceCode: failed statusCode=" + std::to_string(response.statusCode));
    co_return statusAnswer(response.statusCode);
  } catch (const std::exception& e) {
    kLog.warning(std::string("Exception: ") + e.what());
  }
  co_return statusAnswer(900);
}

// Any answer other than a 200 with an object comes back as a bare status, without a refresh_token.
// handlePollAnswer takes that as "not yet" and leaves the next try to the following tick.
rt::Task<Json> GoogleContactsService::requestRefreshCode(std::string deviceCode) {
  auto posting = postToTokenProxy({{"client_id", googleClientId()}, {"device_code", deviceCode}, {"grant_type", kDeviceGrant}});
  TokenAnswer token = co_await posting;
  if (token.status == 200 && !token.answer.is_null()) co_return token.answer;
  kLog.warning("requestRefreshCode: failed statusCode=" + std::to_string(token.status) + " error=" + errorOf(token.answer));
  co_return statusAnswer(token.status);
}

// Gives "" on failure instead of throwing: postToTokenProxy catches a failed send, and a 200
// without a usable access_token counts as a failure too.
rt::Task<std::string> GoogleContactsService::refreshAccessToken(std::string refreshToken) {
  auto posting = postToTokenProxy(
      {{"client_id", googleClientId()}, {"refresh_token", refreshToken}, {"grant_type", "refresh_token"}});
  TokenAnswer token = co_await posting;
  std::string accessToken = text(token.answer, "access_token");
  if (token.status == 200 && !accessToken.empty()) co_return accessToken;
  kLog.warning("_refreshAccessToken: failed statusCode=" + std::to_string(token.status) +
               " error=" + errorOf(token.answer));
  co_return std::string();
}

void GoogleContactsService::startRefreshTokenPolling(ContactsAccountMap accounts, ContactsAccount account,
                                                     std::string deviceCode, int intervalSeconds, int polls) {
  // Has to come first: called later it would find the new poll under the same uuid, cancel it and
  // clear its running mark.
  stopRefreshTokenPolling(account);
  auto poll = std::make_shared<Poll>();
  // The result goes into the section as it is when it comes.
  (void)accounts;
  poll->account = std::move(account);
  poll->deviceCode = std::move(deviceCode);
  // A lifetime shorter than the interval still gets one poll.
  poll->remaining = std::max(polls, 1);
  // The poll owns the timer and the timer its callback; a strong reference in there would be a
  // cycle that keeps the poll alive after it leaves the map.
  std::weak_ptr<Poll> weak = poll;
  poll->timer = rt::startPeriodicTimer(std::chrono::seconds(std::max(intervalSeconds, 1)), [weak] {
    if (auto p = weak.lock()) pollTick(p);
  });
  timerMap()[poll->account.uuid] = poll;
  setLoginRunning(poll->account.uuid, true);
}

void GoogleContactsService::startRefreshTokenPolling(ContactsAccountMap accounts, ContactsAccount account,
                                                     const Json& deviceAnswer) {
  // Waits the server sets: at most kMaxServerWait between polls, and a
  // login polled for at most kMaxLifetimeSeconds.
  const int interval = std::clamp(wholeNumber(deviceAnswer, "interval", kDefaultIntervalSeconds), 1,
                                  static_cast<int>(kMaxServerWait.count()));
  const int lifetime = std::min(wholeNumber(deviceAnswer, "expires_in", kDefaultLifetimeSeconds), kMaxLifetimeSeconds);
  // The interval is at least 1, so the division is defined. An interval of 90 is cut to 60, and a
  // lifetime of 600 then makes 10 polls; a lifetime of 30 makes 0, which the other overload raises
  // to 1.
  startRefreshTokenPolling(std::move(accounts), std::move(account), text(deviceAnswer, "device_code"), interval,
                           lifetime / interval);
}

void GoogleContactsService::stopRefreshTokenPolling(const ContactsAccount& account) {
  auto& polls = timerMap();
  auto it = polls.find(account.uuid);
  // Nothing to stop is normal: handlePollAnswer gets here after a last tick has removed the poll,
  // and each start calls this first.
  if (it == polls.end()) return;
  it->second->timer.cancel();
  polls.erase(it);
  setLoginRunning(account.uuid, false);
}

// Answers for the calling thread's polls only.
bool GoogleContactsService::isPolling(const std::string& uuid) { return timerMap().contains(uuid); }

}  // namespace contacts
