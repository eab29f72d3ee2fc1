// The Microsoft Graph directory and its PKCE login against a local HTTPS mock
// (the test CA as the maker's root), a browser stand-in that brings the
// answer to the loopback server, and the virtual clock for the waits.
#include "contacts/outlook_contacts_service.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "contacts/directory_addresses.h"
#include "contacts/directory_groups.h"
#include "contacts/directory_stop.h"
#include "l10n/s.h"
#include "contacts/url_opener.h"
#include "directory_mock_fixture.h"
#include "net/http_client.h"
#include "net/query_encoding.h"

namespace contacts_test {
namespace {

using Params = std::map<std::string, std::string>;

Params queryOf(const std::string& url) {
  Params params;
  auto at = url.find('?');
  if (at == std::string::npos) return params;
  GHashTable* table = g_uri_parse_params(url.c_str() + at + 1, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
  if (!table) return params;
  GHashTableIter it;
  gpointer key, value;
  g_hash_table_iter_init(&it, table);
  while (g_hash_table_iter_next(&it, &key, &value)) params[static_cast<char*>(key)] = static_cast<char*>(value);
  g_hash_table_unref(table);
  return params;
}

// RFC 7636 S256, computed here on its own.
std::string s256(const std::string& verifier) {
  gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, verifier.c_str(), -1);
  std::string bytes;
  for (int i = 0; hex[i] && hex[i + 1]; i += 2) bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  g_free(hex);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(b64);
  g_free(b64);
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of `t`.
std::string httpDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

// Holds a port on 127.0.0.1 for the test's length (unless someone has it already).
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;  // an earlier test's closed connections may linger on the port
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

// Plays the browser: remembers the authorize address and, on a thread of its
// own, sends the requests the test scripts to the loopback server.
class BrowserStandIn : public UrlOpener {
 public:
  struct Visit {
    std::string method;
    std::string pathAndQuery;  // {state} is replaced
  };
  struct Seen {
    int status = 0;
    std::string body;
  };
  std::vector<Visit> visits;

  bool open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    url_ = url;
    auto params = queryOf(url);
    std::string redirect = params["redirect_uri"];
    std::string base = "http://127.0.0.1:" + redirect.substr(redirect.rfind(':') + 1);
    std::string state = params["state"];
    threads_.emplace_back([this, base, state, visits = visits] {
      for (auto visit : visits) {
        if (auto at = visit.pathAndQuery.find("{state}"); at != std::string::npos) {
          visit.pathAndQuery.replace(at, 7, net::encodeQueryValue(state));
        }
        net::HttpRequest request;
        request.method = visit.method;
        request.url = base + visit.pathAndQuery;
        if (visit.method == "POST") request.body = "";
        request.timeout = std::chrono::seconds(5);
        Seen seen;
        try {
          auto response = net::HttpClient::sendBlocking(request);
          seen = {response.statusCode, response.body};
        } catch (const std::exception&) {
          seen.status = -1;
        }
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
    });
    return true;
  }
  ~BrowserStandIn() override {
    for (auto& t : threads_) t.join();
  }
  std::string url() {
    std::lock_guard lock(mutex_);
    return url_;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::string url_;
  std::vector<Seen> seen_;
  std::vector<std::thread> threads_;
};

Json contact(const std::string& id, const std::string& name, std::vector<std::string> categories = {}) {
  return Json{{"id", id}, {"displayName", name}, {"mobilePhone", "+4917" + id}, {"categories", categories}};
}

const std::string kContacts = "/v1.0/me/contacts";

class OutlookTest : public DirectoryMockFixture {
 protected:
  std::shared_ptr<BrowserStandIn> browser = std::make_shared<BrowserStandIn>();

  void SetUp() override {
    addressEnvs = {kMicrosoftLoginUrlEnv, kGraphUrlEnv};
    secrets = {"code-secret-1", "rt-secret-1", "at-secret-1", "at-secret-2", "evil-code"};
    DirectoryMockFixture::SetUp();
    setUrlOpener(browser);
  }
  void TearDown() override {
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
    setUrlOpener(nullptr);
    browser.reset();
    DirectoryMockFixture::TearDown();
  }

  ContactsAccount outlook(const std::string& authState, std::map<std::string, std::string> props = {}) {
    ContactsAccount acc = account("o1", ContactsAccountType::outlook, authState);
    for (const auto& [k, v] : props) acc.properties.set(k, v);
    return acc;
  }
  // Logged in with credentials valid for an hour of virtual time.
  ContactsAccount loggedIn(std::map<std::string, std::string> props = {}, int64_t expiresInMs = 3600000) {
    OAuthCredentials credentials{"at-secret-1", "rt-secret-1", std::nullopt, mockUrl("/common/oauth2/v2.0/token"),
                                 OutlookContactsService::scopes(), rt::nowMillis() + expiresInMs};
    props["credentials"] = credentials.toJson().dump();
    return outlook("done", props);
  }
  std::string storedProperty(const std::string& key) { return DirectoryMockFixture::storedProperty("o1", key); }

  std::shared_ptr<OutlookContactsService> service(const ContactsAccount& acc, bool photos = false) {
    auto made = runOn(*main, [acc, photos] { return OutlookContactsService::instance(acc, photos); });
    awaitOn(*main, [made] { return made->ready(); });
    return made;
  }
  std::shared_future<std::optional<SourceRecords>> startFetch(std::shared_ptr<OutlookContactsService> s) {
    return startOn(*main, [s] { return s->getContacts(); });
  }
  // The logged-in account stored, and its service with photos once a fetch
  // of it ended and, when `logLine` is given, that line was logged; null
  // when that did not come in time.
  std::shared_ptr<OutlookContactsService> fetchedWithPhotos(const std::string& logLine = "") {
    auto acc = loggedIn();
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto s = service(acc, true);
    auto result = startFetch(s);
    const bool ended = waitUntil([&] {
      settle(*main);
      return ready(result) && (logLine.empty() || logged(logLine));
    });
    return ended ? s : nullptr;
  }
  // `limit`: fetches of 100,000 contacts take seconds in an unoptimised build.
  std::optional<SourceRecords> fetchNow(const ContactsAccount& acc, std::chrono::milliseconds limit = kTestWait) {
    auto s = service(acc);
    auto result = startFetch(s);
    EXPECT_TRUE(waitUntil(
        [&] {
          settle(*main);
          return ready(result);
        },
        limit));
    return result.get();
  }
  static std::vector<std::string> idsOf(const SourceRecords& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(std::get<OutlookContact>(r).id());
    return ids;
  }
  std::shared_future<bool> startLogin(const ContactsAccount& acc) {
    auto s = service(acc);
    return startOn(*main, [s] { return s->doAuthorisation(); });
  }
  bool finish(const std::shared_future<bool>& login) {
    EXPECT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(login);
    }));
    return ready(login) && login.get();
  }
  // Once `waiting` is logged, advances virtual time until `n` requests
  // reached the path, checking none came earlier.
  void expectWaitBefore(const std::string& waiting, const std::string& path, size_t n, int seconds) {
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return logged(waiting);
    })) << waiting;
    tick(seconds - 1);
    EXPECT_EQ(requestsTo(path).size(), n - 1) << "before " << seconds << " s";
    tick(1);
    EXPECT_TRUE(waitForRequests(path, n)) << "after " << seconds << " s";
  }
};

int expectedPort() {
  for (int port : OutlookContactsService::kRedirectPorts) {
    if (!nettest::tcpListening(port)) return port;
  }
  return 0;
}

TEST_F(OutlookTest, StrayRequestsAreRefusedAndTheRightAnswerLogsInWithPkce) {
  serve({{"/common/oauth2/v2.0/token",
          reply(200, {{"access_token", "at-secret-1"}, {"refresh_token", "rt-secret-1"}, {"expires_in", 3600},
                      {"scope", "User.Read Contacts.Read"}, {"token_type", "Bearer"}})}});
  storeMap(ContactsAccountMap{{"o1", outlook("todo")}});
  browser->visits = {{"GET", "/?code=evil-code&state=wrong"},
                     {"GET", "/other?code=evil-code&state={state}"},
                     {"POST", "/?code=evil-code&state={state}"},
                     {"GET", "/favicon.ico"},
                     {"GET", "/?code=code-secret-1&state={state}"},
                     {"GET", "/?code=evil-code&state={state}"}};
  int port = expectedPort();
  ASSERT_NE(port, 0);
  rt::TimePoint sent = runOn(*main, [] { return rt::now(); });
  auto login = startLogin(outlook("todo"));
  EXPECT_TRUE(finish(login));

  auto params = queryOf(browser->url());
  EXPECT_EQ(browser->url().rfind(server->url("/common/oauth2/v2.0/authorize?"), 0), 0u);
  EXPECT_EQ(params["response_type"], "code");
  EXPECT_EQ(params["client_id"], microsoftClientId());
  EXPECT_EQ(params["redirect_uri"], "http://localhost:" + std::to_string(port));
  EXPECT_EQ(params["code_challenge_method"], "S256");
  EXPECT_EQ(params["scope"], "User.Read Contacts.Read offline_access");
  EXPECT_GE(params["state"].size(), 20u);

  ASSERT_TRUE(waitUntil([&] { return browser->seen().size() == 6; }));
  auto seen = browser->seen();
  for (int i : {0, 1, 2, 3}) EXPECT_EQ(seen[i].status, 404) << i;
  EXPECT_EQ(seen[4].status, 200);
  EXPECT_NE(seen[4].body.find("The softphone app now has access to your contacts."), std::string::npos);
  EXPECT_NE(seen[4].body.find("Sign out of Microsoft"), std::string::npos);
  EXPECT_EQ(seen[4].body.find("textplaceholder"), std::string::npos);
  EXPECT_NE(seen[5].status, 200);  // the server is gone or refuses

  auto tokens = requestsTo("/common/oauth2/v2.0/token");
  ASSERT_EQ(tokens.size(), 1u);
  auto form = queryOf("?" + tokens[0]["body"].get<std::string>());
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["code"], "code-secret-1");
  EXPECT_EQ(form["redirect_uri"], "http://localhost:" + std::to_string(port));
  EXPECT_EQ(form["client_id"], microsoftClientId());
  EXPECT_EQ(s256(form["code_verifier"]), params["code_challenge"]);
  secrets.push_back(form["code_verifier"]);

  EXPECT_EQ(storedProperty("authState"), "done");
  Json credentials = Json::parse(storedProperty("credentials"));
  std::vector<std::string> keys;
  for (auto& [k, v] : credentials.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"accessToken", "refreshToken", "idToken", "tokenEndpoint", "scopes",
                                            "expiration"}));
  EXPECT_EQ(credentials["refreshToken"], "rt-secret-1");
  EXPECT_TRUE(credentials["idToken"].is_null());
  EXPECT_EQ(credentials["scopes"], (Json{"User.Read", "Contacts.Read"}));
  int64_t sentMs = std::chrono::duration_cast<std::chrono::milliseconds>(sent.time_since_epoch()).count();
  EXPECT_EQ(credentials["expiration"].get<int64_t>(), sentMs + 3600 * 1000 - 10000);
  EXPECT_FALSE(nettest::tcpListening(port));
}

TEST_F(OutlookTest, ABusyFirstPortMovesOnAndAnErrorAnswerEndsWithoutCode) {
  serve({{"/common/oauth2/v2.0/token", reply(200, {{"access_token", "at-secret-1"}})}});
  storeMap(ContactsAccountMap{{"o1", outlook("todo")}});
  PortHolder busy(8080);
  browser->visits = {{"GET", "/?error=access_denied&state={state}"}};
  int port = expectedPort();
  ASSERT_NE(port, 8080);
  auto login = startLogin(outlook("todo"));
  EXPECT_FALSE(finish(login));
  EXPECT_EQ(queryOf(browser->url())["redirect_uri"], "http://localhost:" + std::to_string(port));
  EXPECT_TRUE(logged("Port 8080 not available"));
  EXPECT_TRUE(logged("Bound to port " + std::to_string(port)));
  ASSERT_TRUE(waitUntil([&] { return browser->seen().size() == 1; }));
  EXPECT_EQ(browser->seen()[0].status, 200);
  EXPECT_NE(browser->seen()[0].body.find("Access to your contacts could not be established."), std::string::npos);
  EXPECT_TRUE(logged("doAuthorisation: got no authorisation code"));
  EXPECT_EQ(storedProperty("authState"), "todo");
  EXPECT_TRUE(requestsTo("/common/oauth2/v2.0/token").empty());
}

TEST_F(OutlookTest, TimeOutAndCancelEndTheLoginWithTodo) {
  serve({});
  storeMap(ContactsAccountMap{{"o1", outlook("todo")}});
  auto login = startLogin(outlook("todo"));
  ASSERT_TRUE(waitUntil([&] { return !browser->url().empty(); }));
  settle(*main);
  EXPECT_EQ(storedProperty("authState"), "pending");
  // A second login while one runs is refused.
  auto second = startOn(*main, [this] { return OutlookContactsService::instance(outlook("pending"), true)->doAuthorisation(); });
  EXPECT_FALSE(finish(second));
  EXPECT_TRUE(logged("doAuthorisation: already pending"));
  tick(599);
  EXPECT_FALSE(ready(login));
  tick(1);
  EXPECT_FALSE(finish(login));
  EXPECT_TRUE(logged("doAuthorisation: Timeout while waiting for the authorisation code"));
  EXPECT_EQ(storedProperty("authState"), "todo");

  auto cancelled = startLogin(outlook("todo"));
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return storedProperty("authState") == "pending";
  }));
  runOn(*main, [this] { OutlookContactsService::instance(outlook("todo"), true)->stopAuthorization(); });
  EXPECT_FALSE(finish(cancelled));
  EXPECT_TRUE(logged("doAuthorisation: loopback server was closed"));
  EXPECT_EQ(storedProperty("authState"), "todo");
}

// A next link that leads back to pages already read (the same contacts
// again, without end) stops the fetch at the first page that brings no new
// contact, with one warning. The contacts gathered are no complete list:
// the fetch fails, the stored count stays, and errorMsg tells why. Contacts
// without "id" are told apart by their content.
TEST_F(OutlookTest, ANextLinkBackToPagesAlreadyReadEndsTheFetch) {
  const Json next = mockUrl(kContacts + "?$skip=0");
  struct Case {
    const char* what;
    Json values;
    std::vector<std::string> names;
  } cases[] = {
      {"contacts with ids", {contact("c1", "Ann", {"Work"}), contact("c2", "Bob")}, {"Ann", "Bob"}},
      {"contacts without id",
       {{{"displayName", "Ann"}}, {{"displayName", "Bob"}}, {{"displayName", "Ann"}, {"mobilePhone", "+491701"}}},
       {"Ann", "Bob", "Ann"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve({{kContacts, reply(200, {{"value", c.values}, {"@odata.nextLink", next}})}});
    const std::size_t mark = logSize();
    auto acc = loggedIn({{"contactCount", "9"}});
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto s = service(acc);
    auto result = startFetch(s);
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(result);
    }));
    EXPECT_FALSE(result.get());
    const auto gathered = runOn(*main, [s] { return s->getCurrentQueryContacts(); });
    ASSERT_TRUE(gathered);
    std::vector<std::string> names;
    for (const auto& r : *gathered) names.push_back(std::get<OutlookContact>(r).field("displayName").value_or("?"));
    EXPECT_EQ(names, c.names);  // taken once each
    EXPECT_EQ(requestsTo(kContacts).size(), 2u);
    EXPECT_EQ(warningsFrom(mark), std::vector<std::string>{"getContacts: a page brought no new contact, stopped"});
    EXPECT_EQ(storedProperty("contactCount"), "9");
    EXPECT_EQ(storedProperty("authState"), "done");
    EXPECT_EQ(storedProperty("errorMsg"), runOn(*main, [] { return S::current().directoryPageRepeated(); }));
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
}

// The contact bound, over pages and within one page: the fetch ends at
// kMaxContacts contacts with one warning, and fails (no complete list): the
// stored count stays and errorMsg tells the bound.
TEST_F(OutlookTest, AFetchStopsAtTheContactBound) {
  constexpr std::size_t kMax = OutlookContactsService::kMaxContacts;
  auto values = [](std::size_t from, std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = from; i < from + count; i++) list.push_back({{"id", "c" + std::to_string(i)}});
    return list;
  };
  struct Case {
    const char* what;
    Json pages;
    std::size_t requests;
  } cases[] = {
      {"over pages",
       Json::array({reply(200, {{"value", values(0, kMax * 3 / 5)}, {"@odata.nextLink", mockUrl(kContacts + "?p=2")}}),
                    reply(200, {{"value", values(kMax, kMax * 3 / 5)}, {"@odata.nextLink", mockUrl(kContacts + "?p=3")}})}),
       2},
      {"within one page", reply(200, {{"value", values(0, kMax + 5)}}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve({{kContacts, c.pages}});
    const std::size_t mark = logSize();
    auto acc = loggedIn({{"contactCount", "9"}});
    storeMap(ContactsAccountMap{{"o1", acc}});
    EXPECT_FALSE(fetchNow(acc, std::chrono::seconds(60)));
    EXPECT_EQ(requestsTo(kContacts).size(), c.requests);
    EXPECT_EQ(warningsFrom(mark), std::vector<std::string>{"getContacts: stopped at " + std::to_string(kMax) + " contacts"});
    EXPECT_EQ(storedProperty("contactCount"), "9");
    EXPECT_EQ(storedProperty("errorMsg"),
              runOn(*main, [] { return S::current().directoryTooManyContacts(static_cast<std::int64_t>(kMax)); }));
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
}

// A 429 whose Retry-After asks for more than a fetch waits (a day, thirty
// years) is not obeyed: the fetch fails at once, in no virtual time, with
// errorMsg saying that Graph asked to wait; the login and the count stay.
// A wait within the bound is obeyed.
TEST_F(OutlookTest, ARetryAfterBeyondTheBoundFailsTheFetchAndTellsIt) {
  struct Case {
    const char* retryAfter;
    std::int64_t seconds;
  } cases[] = {{"999999999", 999999999},
               {"86400", 86400},
               {"61", 61},
               {"99999999999999999999", 999999999999},
               {"0000000000000000061", 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    Json limited = reply(429, {});
    limited["headers"]["Retry-After"] = c.retryAfter;
    serve({{kContacts, {limited, reply(200, {{"value", {contact("c1", "Ann")}}})}}});
    auto acc = loggedIn({{"contactCount", "9"}});
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto result = startFetch(service(acc));
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(result);
    })) << "the fetch waits for the server";
    EXPECT_FALSE(result.get());
    EXPECT_EQ(requestsTo(kContacts).size(), 1u);
    EXPECT_EQ(storedProperty("errorMsg"),
              runOn(*main, [&] { return S::current().directoryAskedToWait(c.seconds); }));
    EXPECT_EQ(storedProperty("authState"), "done");
    EXPECT_EQ(storedProperty("contactCount"), "9");
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
  // An HTTP date: the seconds from the answer's "Date" (the test server's
  // clock, to the second) to it.
  {
    Json limited = reply(429, {});
    limited["headers"]["Retry-After"] = httpDate(std::time(nullptr) + 86400);
    serve({{kContacts, {limited, reply(200, {{"value", {contact("c1", "Ann")}}})}}});
    auto acc = loggedIn({{"contactCount", "9"}});
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto result = startFetch(service(acc));
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(result);
    })) << "the fetch waits for the server";
    EXPECT_FALSE(result.get());
    EXPECT_EQ(requestsTo(kContacts).size(), 1u);
    const std::string errorMsg = storedProperty("errorMsg");
    EXPECT_TRUE(errorMsg == runOn(*main, [] { return S::current().directoryAskedToWait(86399); }) ||
                errorMsg == runOn(*main, [] { return S::current().directoryAskedToWait(86400); }))
        << errorMsg;
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
  {
    Json limited = reply(429, {});
    limited["headers"]["Retry-After"] = httpDate(std::time(nullptr) + 40);
    serve({{kContacts, {limited, reply(200, {{"value", {contact("c1", "Ann")}}})}}});
    auto acc = loggedIn();
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto result = startFetch(service(acc));
    // 40 s, or 39 when the server's clock passed a second meanwhile.
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return logged("getContacts: 429 received, retry 1/3 in 40s") ||
             logged("getContacts: 429 received, retry 1/3 in 39s");
    }));
    tick(38);
    EXPECT_EQ(requestsTo(kContacts).size(), 1u) << "before 38 s";
    tick(2);
    EXPECT_TRUE(waitForRequests(kContacts, 2)) << "after 40 s";
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(result);
    }));
    ASSERT_TRUE(result.get());
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
  // The longest wait obeyed.
  Json limited = reply(429, {});
  limited["headers"]["Retry-After"] = std::to_string(kMaxServerWait.count());
  serve({{kContacts, {limited, reply(200, {{"value", {contact("c1", "Ann")}}})}}});
  auto acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto result = startFetch(service(acc));
  expectWaitBefore("getContacts: 429 received, retry 1/3 in 60s", kContacts, 2, 60);
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(result);
  }));
  ASSERT_TRUE(result.get());
  EXPECT_EQ(idsOf(*result.get()), std::vector<std::string>{"c1"});
}

// Through the contacts manager: Graph asking for a day's pause ends the
// contacts page's refresh in bounded virtual time, reports the account,
// keeps its contacts shown and tells why on the account.
TEST_F(OutlookTest, ARefreshThatGraphAsksToWaitADayForEndsAndKeepsTheContacts) {
  OutlookContactsService::registerFactory();
  Json limited = reply(429, {});
  limited["headers"]["Retry-After"] = "86400";
  serve({{kContacts, {reply(200, {{"value", {contact("c1", "Ann"), contact("c2", "Bob")}}}), limited}}});
  storeMap(ContactsAccountMap{});
  auto manager = makeManager(*main);
  auto acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return shownIds(manager, acc, ContactType::outlook).size() == 2 &&
           !runOn(*main, [manager] { return manager->isFetching(); });
  }));
  const auto before = clock->now();
  EXPECT_EQ(refresh(manager), std::vector<std::string>{"o1"});
  EXPECT_LT(clock->now() - before, std::chrono::seconds(60)) << "virtual time the refresh waited";
  EXPECT_EQ(shownIds(manager, acc, ContactType::outlook), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(storedProperty("errorMsg"), runOn(*main, [] { return S::current().directoryAskedToWait(86400); }));
  EXPECT_EQ(storedProperty("contactCount"), "2");
  drop(*main, manager);
}

TEST_F(OutlookTest, Three503WaitFiveTenTwentySecondsAndRepeatedIdsAreListedOnce) {
  Json page1 = reply(200, {{"value", {contact("c1", "Ann", {"Work"}), contact("c2", "Bob")}},
                           {"@odata.nextLink", mockUrl(kContacts + "?$skip=2")}});
  Json page2 = reply(200, {{"value", {contact("c1", "Ann", {"Work"}), contact("c3", "Cid", {"Home", "Work"})}}});
  Json busy = reply(503, {{"error", {{"message", "busy"}}}});
  serve({{kContacts, {busy, busy, busy, page1, page2}}});
  auto acc = loggedIn({{"errorMsg", "old"}, {"selectedCategory", "Gone"}});
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto s = service(acc);
  auto result = startFetch(s);
  expectWaitBefore("getContacts: 503 received, retry 1/3 in 5s", kContacts, 2, 5);
  expectWaitBefore("getContacts: 503 received, retry 2/3 in 10s", kContacts, 3, 10);
  expectWaitBefore("getContacts: 503 received, retry 3/3 in 20s", kContacts, 4, 20);
  ASSERT_TRUE(waitForRequests(kContacts, 5));
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(result);
  }));
  ASSERT_TRUE(result.get());
  EXPECT_EQ(idsOf(*result.get()), (std::vector<std::string>{"c1", "c2", "c3"}));
  auto sent = requestsTo(kContacts);
  EXPECT_EQ(sent[0]["query"], "select=id,displayName,givenName,surname,companyName,homePhones,mobilePhone,"
                              "businessPhones,categories");
  EXPECT_EQ(sent[4]["query"], "$skip=2");
  EXPECT_EQ(header(sent[0], "authorization"), "Bearer at-secret-1");
  EXPECT_TRUE(logged("getContacts: 503 received, retry 3/3 in 20s"));
  EXPECT_EQ(storedProperty("authState"), "done");
  EXPECT_EQ(storedProperty("errorMsg"), "<none>");
  EXPECT_EQ(storedProperty("categories"), "[\"Work\",\"Home\"]");
  EXPECT_EQ(storedProperty("selectedCategory"), "<none>");  // vanished, so removed
  EXPECT_EQ(storedProperty("contactCount"), "3");
}

// Categories past the bound are left out of the menu (a chosen one among
// them still filters) and named in the log.
TEST_F(OutlookTest, CategoriesPastTheBoundAreLeftOutAndAChosenOneStillFilters) {
  const std::size_t many = contacts::kMaxDirectoryGroups + 3;
  Json list = Json::array();
  for (std::size_t i = 0; i < many; i++) {
    list.push_back(contact("c" + std::to_string(i), "Name", {"Category " + std::to_string(i)}));
  }
  serve({{kContacts, reply(200, {{"value", list}})}});
  const std::string last = "Category " + std::to_string(many - 1);
  auto acc = loggedIn({{"selectedCategory", last}});
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto result = startFetch(service(acc));
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(result);
  }));
  ASSERT_TRUE(result.get());
  EXPECT_EQ(idsOf(*result.get()), std::vector<std::string>{"c" + std::to_string(many - 1)});
  auto stored = Json::parse(storedProperty("categories"));
  ASSERT_EQ(stored.size(), contacts::kMaxDirectoryGroups);
  EXPECT_EQ(stored.front(), "Category 0");
  EXPECT_EQ(stored.back(), "Category " + std::to_string(contacts::kMaxDirectoryGroups - 1));
  EXPECT_EQ(storedProperty("selectedCategory"), last);
  EXPECT_TRUE(logged("getContacts: more than " + std::to_string(contacts::kMaxDirectoryGroups) +
                     " categories, 3 left out"));
}

// Graph busy past the retries is no complete list: none, the failure told in
// errorMsg, the login, count and category kept.
TEST_F(OutlookTest, AFourth503GivesNoneAndRetryAfterIsHonoured) {
  Json page1 = reply(200, {{"value", {contact("c1", "Ann", {"Work"}), contact("c2", "Bob")}},
                           {"@odata.nextLink", mockUrl(kContacts + "?$skip=2")}});
  Json busy = reply(503, {});
  Json limited = reply(429, {});
  limited["headers"]["Retry-After"] = "2";
  serve({{kContacts, {limited, page1, busy, busy, busy, busy}}});
  auto acc = loggedIn({{"selectedCategory", "Work"}, {"contactCount", "9"}, {"categories", "[\"Work\"]"}});
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto result = startFetch(service(acc));
  expectWaitBefore("getContacts: 429 received, retry 1/3 in 2s", kContacts, 2, 2);
  // Page 1 resets the count; then three 503 and the fourth ends.
  expectWaitBefore("getContacts: 503 received, retry 1/3 in 5s", kContacts, 4, 5);
  expectWaitBefore("getContacts: 503 received, retry 2/3 in 10s", kContacts, 5, 10);
  expectWaitBefore("getContacts: 503 received, retry 3/3 in 20s", kContacts, 6, 20);
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(result);
  }));
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(logged("getContacts: giving up after 3 retries for " + server->url(kContacts)));
  EXPECT_EQ(storedProperty("authState"), "done");
  EXPECT_EQ(storedProperty("errorMsg"), runOn(*main, [] { return DirectoryStop::ofStatus(503).text(); }));
  EXPECT_EQ(storedProperty("selectedCategory"), "Work");
  EXPECT_EQ(storedProperty("categories"), "[\"Work\"]");
  EXPECT_EQ(storedProperty("contactCount"), "9");
  tick(60);
  EXPECT_EQ(requestsTo(kContacts).size(), 6u);
}

// What users met: a status-200 answer that is no list of
// contacts (a portal's page, `{}`, a page beyond the reader's bounds, ...),
// an answer that is no Graph answer, or Graph busy past the retries. The
// fetch fails as such: the login stays, errorMsg tells it in the user's
// language (an unreadable answer was told in English only), the contacts
// shown and the stored count stay, and the next fetch reads again.
TEST_F(OutlookTest, ABadAnswerKeepsTheLoginAndTheContactsShown) {
  runOn(*main, [] { S::load("de_DE"); });
  OutlookContactsService::registerFactory();
  auto raw = [](int status, const std::string& type, const std::string& body) {
    return Json{{"status", status}, {"headers", {{"Content-Type", type}}}, {"body", body}};
  };
  Json first = reply(200, {{"value", {contact("c1", "Ann"), contact("c2", "Bob")}}});
  Json again = reply(200, {{"value", {contact("c1", "Ann"), contact("c4", "Dan")}}});
  Json busy = reply(503, {});
  Json limited = reply(429, {});
  const std::string unreadable = runOn(*main, [] { return DirectoryStop{DirectoryStop::Kind::unreadable}.text(); });
  struct Case {
    const char* what;
    Json bad;  // one answer or several in turn
    std::string told;  // errorMsg
  } cases[] = {
      {"an HTML page", raw(200, "text/html", "<html><body>Sign in to the hotel network</body></html>"), unreadable},
      {"an empty object", reply(200, Json::object()), unreadable},
      {"a value that is no list", reply(200, {{"value", contact("c3", "Cid")}}), unreadable},
      {"a name with a lone surrogate", raw(200, "application/json", R"({"value": [{"id": "c3", "displayName": "\ud800"}]})"),
       unreadable},
      {"a page beyond the reader's bounds",
       raw(200, "application/json", "{\"value\": [" + std::string(300, '[') + std::string(300, ']') + "]}"), unreadable},
      {"a portal's redirect", Json{{"status", 302}, {"headers", {{"Location", "http://portal.example/"}}}, {"body", ""}},
       unreadable},
      {"an empty answer", raw(200, "application/json", ""), unreadable},
      {"an answer cut short", raw(200, "application/json", R"({"value": [{"id": "c3", "displayName": "Ci)"), unreadable},
      {"a page, then busy past the retries",
       Json::array({reply(200, {{"value", {contact("c3", "Cid")}}, {"@odata.nextLink", mockUrl(kContacts + "?p=2")}}),
                    busy, busy, busy, busy}),
       runOn(*main, [] { return DirectoryStop::ofStatus(503).text(); })},
      {"throttled past the retries", Json::array({limited, limited, limited, limited}),
       runOn(*main, [] { return DirectoryStop::ofStatus(429).text(); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json answers = Json::array({first});
    for (const auto& a : c.bad.is_array() ? c.bad : Json::array({c.bad})) answers.push_back(a);
    answers.push_back(again);
    serve({{kContacts, answers}});
    storeMap(ContactsAccountMap{});  // the manager's first cycle comes with the account
    auto manager = makeManager(*main);
    auto acc = loggedIn();
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto shown = [&] { return shownIds(manager, acc, ContactType::outlook); };
    // The first cycle (the section seen) reads the first list.
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return shown().size() == 2 && !runOn(*main, [manager] { return manager->isFetching(); });
    }));
    EXPECT_EQ(refresh(manager), std::vector<std::string>{"o1"});
    EXPECT_EQ(shown(), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(storedProperty("authState"), "done");
    EXPECT_EQ(storedProperty("errorMsg"), c.told);
    EXPECT_EQ(storedProperty("contactCount"), "2");

    EXPECT_TRUE(refresh(manager).empty());
    EXPECT_EQ(shown(), (std::vector<std::string>{"c1", "c4"}));
    EXPECT_EQ(storedProperty("errorMsg"), "<none>");
    drop(*main, manager);
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
  EXPECT_TRUE(logged("got 1 outlook contacts after timeout"));  // the busy case's partial list was shown meanwhile
}

// Only a page without a next link is Graph's last page. A next link that
// is not followed (outside the Graph address, also the same host spelt
// otherwise or over http, or no text at all) leaves a list that is not
// complete: the refresh reports the account, the contacts shown and the
// stored count stay, errorMsg says why, and nothing is sent to that link.
// The list was once stored as complete, with errorMsg cleared.
TEST_F(OutlookTest, ANextLinkThatIsNotFollowedFailsTheFetchAndKeepsTheContacts) {
  OutlookContactsService::registerFactory();
  const std::string port = std::to_string(this->port);
  const Json first = reply(200, {{"value", {contact("c1", "Ann"), contact("c2", "Bob")}}});
  struct Case {
    const char* what;
    Json next;
  } cases[] = {
      {"the same server by its address", "https://127.0.0.1:" + port + kContacts + "?p=2"},
      {"the same host with the default port", "https://localhost:443" + kContacts + "?p=2"},
      {"plain http", "http://localhost:" + port + kContacts + "?p=2"},
      {"a link that is no text", 2},
      {"an empty link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json partial = reply(200, {{"value", {contact("c3", "Cid")}}, {"@odata.nextLink", c.next}});
    serve({{kContacts, Json::array({first, partial, reply(200, {{"value", {contact("c4", "Dan")}}})})}});
    storeMap(ContactsAccountMap{});
    auto manager = makeManager(*main);
    auto acc = loggedIn({{"errorMsg", "old"}});
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto shown = [&] { return shownIds(manager, acc, ContactType::outlook); };
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return shown().size() == 2 && !runOn(*main, [manager] { return manager->isFetching(); });
    }));
    const std::size_t mark = logSize();
    EXPECT_EQ(refresh(manager), std::vector<std::string>{"o1"});
    EXPECT_EQ(shown(), (std::vector<std::string>{"c1", "c2"}));
    EXPECT_EQ(requestsTo(kContacts).size(), 2u) << "the link was followed";
    EXPECT_EQ(warningsFrom(mark), std::vector<std::string>{"getContacts: next link outside Microsoft Graph not followed"});
    EXPECT_EQ(storedProperty("errorMsg"), runOn(*main, [] { return S::current().directoryNextPageElsewhere(); }));
    EXPECT_EQ(storedProperty("contactCount"), "2");
    EXPECT_EQ(storedProperty("authState"), "done");
    drop(*main, manager);
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
}

TEST_F(OutlookTest, OnlyARefusedLoginNeedsTheBrowserAgain) {
  serve({});
  // A network failure: none, the login stays.
  setenv(kGraphUrlEnv, ("https://127.0.0.1:" + std::to_string(nettest::unusedPort())).c_str(), 1);
  auto acc = loggedIn({{"contactCount", "4"}});
  storeMap(ContactsAccountMap{{"o1", acc}});
  EXPECT_FALSE(fetchNow(acc));
  EXPECT_EQ(storedProperty("authState"), "done");
  // Told as a failure with its reason, in the user's language.
  const std::string failed = runOn(*main, [] { return DirectoryStop::ofFailure("").text(); });
  EXPECT_EQ(storedProperty("errorMsg").substr(0, failed.find(": ")), failed.substr(0, failed.find(": ")));
  EXPECT_EQ(storedProperty("contactCount"), "4");
  runOn(*main, [] { OutlookContactsService::dropInstances(); });

  // An error answer: what came so far, "todo" and its message.
  Json refused = reply(403, {{"error", {{"code", "ErrorAccessDenied"}, {"message", "Access is denied."}}}});
  serve({{kContacts, refused}});
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto listed = fetchNow(acc);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(storedProperty("authState"), "todo");
  EXPECT_EQ(storedProperty("errorMsg"), "Access is denied.");
  runOn(*main, [] { OutlookContactsService::dropInstances(); });

  // A bearer error: none and "todo".
  Json bearer = reply(401, {});
  bearer["headers"]["WWW-Authenticate"] = "Bearer error=\"invalid_token\"";
  serve({{kContacts, bearer}});
  acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  EXPECT_FALSE(fetchNow(acc));
  EXPECT_EQ(storedProperty("authState"), "todo");
  runOn(*main, [] { OutlookContactsService::dropInstances(); });

  // "done" without readable credentials counts as no login.
  auto broken = outlook("done", {{"credentials", "{not json"}});
  storeMap(ContactsAccountMap{{"o1", broken}});
  EXPECT_FALSE(fetchNow(broken));
  EXPECT_EQ(storedProperty("authState"), "todo");
  EXPECT_EQ(storedProperty("contactCount"), "0");
}

TEST_F(OutlookTest, ExpiredCredentialsAreRefreshedKeepingTheRefreshTokenAndStored) {
  serve({{"/common/oauth2/v2.0/token", reply(200, {{"access_token", "at-secret-2"}, {"expires_in", 3600}})},
         {kContacts, reply(200, {{"value", {contact("c1", "Ann")}}})}});
  auto acc = loggedIn({}, -1000);
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto listed = fetchNow(acc);
  ASSERT_TRUE(listed);
  auto tokens = requestsTo("/common/oauth2/v2.0/token");
  ASSERT_EQ(tokens.size(), 1u);
  auto form = queryOf("?" + tokens[0]["body"].get<std::string>());
  EXPECT_EQ(form["grant_type"], "refresh_token");
  EXPECT_EQ(form["refresh_token"], "rt-secret-1");
  EXPECT_EQ(form["scope"], "User.Read Contacts.Read offline_access");
  EXPECT_EQ(header(requestsTo(kContacts)[0], "authorization"), "Bearer at-secret-2");
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return storedProperty("credentials").find("at-secret-2") != std::string::npos;
  }));
  Json credentials = Json::parse(storedProperty("credentials"));
  EXPECT_EQ(credentials["refreshToken"], "rt-secret-1");
}

TEST_F(OutlookTest, ANewerFetchMakesTheOlderGiveNone) {
  Json slow = reply(200, {{"value", {contact("c1", "Ann")}}});
  slow["delayMs"] = 700;
  serve({{kContacts, {slow, reply(200, {{"value", {contact("c2", "Bob")}}})}}});
  auto acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto s = service(acc);
  auto older = startFetch(s);
  ASSERT_TRUE(waitForRequests(kContacts, 1));
  auto newer = startFetch(s);
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(older) && ready(newer);
  }));
  EXPECT_FALSE(older.get());
  ASSERT_TRUE(newer.get());
  EXPECT_EQ(idsOf(*newer.get()), std::vector<std::string>{"c2"});
  EXPECT_TRUE(logged("getContacts: aborted (newer call started)"));
}

// The first bytes of a JPEG file, and a photo answer of the stand-in.
const std::string kJpegStart("\xFF\xD8\xFF", 3);
const std::string kPngStart("\x89PNG\r\n\x1a\n", 8);
Json photoAnswer(const std::string& bytes) {
  return Json{{"status", 200},
              {"headers", {{"Content-Type", "image/jpeg"}}},
              {"body", nettest::asLatin1Text(bytes)},
              {"latin1", true}};
}

// A photo is checked when it arrives: PNG or JPEG, at most 16 MiB (read no
// further); one that fails is not kept, the contact stays without it.
TEST_F(OutlookTest, OnlyPngOrJpegPhotosOfAtMostSixteenMiBAreKept) {
  const std::size_t mib = 1024 * 1024;
  // 17 MiB that start as a JPEG, sent without a length: only the read's
  // bound stops it.
  Json huge = photoAnswer(kJpegStart + std::string(mib - kJpegStart.size(), 'x'));
  huge["repeat"] = 17;
  huge["noLength"] = true;
  huge["chunks"] = Json::array({huge["body"]});
  struct Case {
    std::string id;
    Json answer;
    bool kept;
    std::string logLine;
  };
  const std::vector<Case> cases = {
      {"c1", photoAnswer(kJpegStart + "-jpeg"), true, ""},
      {"c2", photoAnswer(kPngStart + "-png"), true, ""},
      {"c3", photoAnswer("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"), false,
       "_loadPhotosAsync: photo for id=c3 is no PNG or JPEG picture: not kept"},
      {"c4", huge, false, "_loadPhotosAsync: photo for id=c4 larger than 16 MiB: not kept"},
      {"c5", photoAnswer(kJpegStart + std::string(16 * mib - kJpegStart.size(), 'y')), true, ""},
  };
  Json list = Json::array();
  Json routes = Json::object();
  for (const auto& c : cases) {
    list.push_back(contact(c.id, "Name " + c.id));
    routes[kContacts + "/" + c.id + "/photo/$value"] = c.answer;
  }
  routes[kContacts] = reply(200, {{"value", list}});
  serve(routes);
  auto s = fetchedWithPhotos("_loadPhotosAsync: finished with currentGen=2");
  ASSERT_TRUE(s) << "the photos did not load";
  auto current = runOn(*main, [s] { return s->getCurrentQueryContacts(); });
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].id);
    const auto& shown = std::get<OutlookContact>((*current)[i]);
    EXPECT_EQ(shown.id(), cases[i].id);
    EXPECT_EQ(static_cast<bool>(shown.photo), cases[i].kept);
    if (!cases[i].logLine.empty()) {
      EXPECT_TRUE(logged(cases[i].logLine));
    }
    // A photo refused is not asked for again.
    EXPECT_EQ(requestsTo(kContacts + "/" + cases[i].id + "/photo/$value").size(), 1u);
  }
}

// The photos of one fetch are kept up to kMaxPhotoBytesPerFetch together:
// a photo past what is left is read no further and left out, no later photo
// is asked for, every contact stays; one warning names the first left out.
TEST_F(OutlookTest, ThePhotosOfOneFetchAreKeptUpToTheirBoundTogether) {
  static_assert(OutlookContactsService::kMaxPhotoBytesPerFetch == 64 * 1024 * 1024, "the sizes below add up to it");
  const std::size_t mib = 1024 * 1024;
  struct Photo {
    int mib;  // 0: a photo of a few bytes
    bool kept;
    bool asked;
  };
  struct Scenario {
    const char* name;
    std::vector<Photo> photos;
    std::string firstLeftOut;  // empty: none
  };
  const Photo full{15, true, true};
  const std::vector<Scenario> scenarios = {
      {"passed within a photo", {full, full, full, full, {3, true, true}, {2, false, true}, {0, false, false}}, "p5"},
      {"reached exactly", {full, full, full, full, {4, true, true}, {0, false, false}}, "p5"},
      {"not reached", {full, {0, true, true}}, ""},
  };
  const std::string warningStart = "_loadPhotosAsync: the photos of this fetch reached ";
  auto warnings = [&] {
    std::lock_guard lock(logMutex);
    int n = 0;
    for (const auto& [level, text] : logLines) n += level == logging::Level::WARNING && text.starts_with(warningStart);
    return n;
  };
  for (std::size_t round = 0; round < scenarios.size(); round++) {
    const Scenario& scenario = scenarios[round];
    SCOPED_TRACE(scenario.name);
    Json list = Json::array();
    Json routes = Json::object();
    for (std::size_t i = 0; i < scenario.photos.size(); i++) {
      const std::string id = "p" + std::to_string(i);
      list.push_back(contact(id, "Name " + id));
      Json answer = photoAnswer(kJpegStart + std::string(scenario.photos[i].mib ? mib - kJpegStart.size() : 1, 'p'));
      if (scenario.photos[i].mib) answer["repeat"] = scenario.photos[i].mib;
      routes[kContacts + "/" + id + "/photo/$value"] = answer;
    }
    routes[kContacts] = reply(200, {{"value", list}});
    serve(routes);
    const int warningsBefore = warnings();
    auto acc = loggedIn();
    storeMap(ContactsAccountMap{{"o1", acc}});
    auto s = service(acc, true);
    auto result = startFetch(s);
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return ready(result) &&
             loggedCount("_loadPhotosAsync: finished with currentGen=2") == static_cast<int>(round + 1);
    }, std::chrono::seconds(60)));
    auto current = runOn(*main, [s] { return s->getCurrentQueryContacts(); });
    ASSERT_TRUE(current);
    ASSERT_EQ(current->size(), scenario.photos.size());
    for (std::size_t i = 0; i < scenario.photos.size(); i++) {
      SCOPED_TRACE(i);
      const auto& shown = std::get<OutlookContact>((*current)[i]);
      EXPECT_EQ(static_cast<bool>(shown.photo), scenario.photos[i].kept);
      if (shown.photo) {
        EXPECT_EQ(shown.photo->size(), scenario.photos[i].mib ? scenario.photos[i].mib * mib : 4u);
      }
      EXPECT_EQ(requestsTo(kContacts + "/p" + std::to_string(i) + "/photo/$value").size(),
                scenario.photos[i].asked ? 1u : 0u);
    }
    if (scenario.firstLeftOut.empty()) {
      EXPECT_EQ(warnings(), warningsBefore);
    } else {
      EXPECT_EQ(warnings(), warningsBefore + 1);
      EXPECT_TRUE(logged(warningStart + "64 MiB: from id=" + scenario.firstLeftOut + " on no photo is kept"));
    }
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
    storeMap(ContactsAccountMap{});
  }
}

TEST_F(OutlookTest, PhotosRetryA429AndAskForAMissingOneOnce) {
  Json limited = reply(429, {});
  limited["headers"]["Retry-After"] = "1";
  serve({{kContacts, reply(200, {{"value", {contact("c1", "Ann"), contact("c2", "Bob"), contact("c3", "Cid")}}})},
         {kContacts + "/c1/photo/$value", photoAnswer(kJpegStart + "-1")},
         {kContacts + "/c2/photo/$value", reply(404, {})},
         {kContacts + "/c3/photo/$value", {limited, reply(500, {}), reply(200, {})}}});
  auto s = fetchedWithPhotos();
  ASSERT_TRUE(s) << "the fetch did not end";
  const std::string waiting = "_loadPhotosAsync: 429 received for id=c3, waiting 1 seconds (Retry-After header)";
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return logged(waiting);
  }));
  tick(1);
  ASSERT_TRUE(waitForRequests(kContacts + "/c3/photo/$value", 2));
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return logged("_loadPhotosAsync: error loading photo for id=c3: status=500");
  }));
  tick(5);
  EXPECT_EQ(requestsTo(kContacts + "/c1/photo/$value").size(), 1u);
  EXPECT_EQ(requestsTo(kContacts + "/c2/photo/$value").size(), 1u);
  EXPECT_EQ(requestsTo(kContacts + "/c3/photo/$value").size(), 2u);  // a 500 moves on
  auto current = runOn(*main, [s] { return s->getCurrentQueryContacts(); });
  ASSERT_TRUE(current);
  ASSERT_EQ(current->size(), 3u);
  auto photo = std::get<OutlookContact>((*current)[0]).photo;
  ASSERT_TRUE(photo);
  EXPECT_EQ(*photo, kJpegStart + "-1");
  EXPECT_FALSE(std::get<OutlookContact>((*current)[1]).photo);
}

// Photos: a Retry-After beyond the bound ends the photo load (the photos
// come with the next fetch) instead of holding it for a day.
TEST_F(OutlookTest, PhotosStopAtARetryAfterBeyondTheBound) {
  Json limited = reply(429, {});
  limited["headers"]["Retry-After"] = "86400";
  serve({{kContacts, reply(200, {{"value", {contact("c1", "Ann"), contact("c2", "Bob")}}})},
         {kContacts + "/c1/photo/$value", limited},
         {kContacts + "/c2/photo/$value", reply(404, {})}});
  auto s = fetchedWithPhotos();
  ASSERT_TRUE(s) << "the fetch did not end";
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return logged("_loadPhotosAsync: 429 received for id=c1, Retry-After of 86400 seconds is longer than 60: "
                  "photos stopped");
  }));
  clock->advance(std::chrono::hours(25));
  tick(5);
  EXPECT_EQ(requestsTo(kContacts + "/c1/photo/$value").size(), 1u);
  EXPECT_EQ(requestsTo(kContacts + "/c2/photo/$value").size(), 0u);
}

TEST_F(OutlookTest, PhotosArrivingTogetherCauseOneNoticeFourHundredMillisecondsAfterTheLast) {
  Json jpeg = photoAnswer(kJpegStart);
  serve({{kContacts, reply(200, {{"value", {contact("c1", "Ann"), contact("c2", "Bob")}}})},
         {kContacts + "/c1/photo/$value", jpeg},
         {kContacts + "/c2/photo/$value", jpeg}});
  auto acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto manager = makeManager(*main);
  auto notices = std::make_shared<std::atomic<int>>(0);
  runOn(*main, [manager, notices] {
    manager->registerCallback({manager.get(), 99}, [notices](const std::vector<ContactsEvent>& events) {
      for (const auto& e : events) notices->fetch_add(e.change == ContactsEventType::contactsCacheUpChanged);
    });
  });
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return !runOn(*main, [manager] { return manager->isFetching(); });
  }));
  auto s = service(acc, true);
  auto result = startFetch(s);
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return ready(result) && logged("_loadPhotosAsync: finished with currentGen=2");
  }));
  int before = *notices;
  clock->advance(std::chrono::milliseconds(399));
  settle(*main);
  EXPECT_EQ(*notices, before);
  clock->advance(std::chrono::milliseconds(1));
  settle(*main);
  EXPECT_EQ(*notices, before + 1);
  tick(2);
  EXPECT_EQ(*notices, before + 1);
  runOn(*main, [manager] { manager->deregister({manager.get(), 99}); });
  drop(*main, manager);
}

// Photos for a directory at the contact bound: each photo finds its
// contact by id, in the fetch's list and among the contacts shown, so what
// the main worker spends on them grows with the photos, not with photos
// times contacts. Only a stall fails (the worker's own time, printed): two
// walks over all contacts for each photo cost it 6.3 s for these 400 in an
// unoptimised build, the lookups by id 0.09 s.
TEST_F(OutlookTest, PhotosForTheLargestDirectoryCostTheMainWorkerLittle) {
  OutlookContactsService::registerFactory();
  constexpr std::size_t kMany = OutlookContactsService::kMaxContacts;
  constexpr std::size_t kPhotos = 400;
  constexpr auto kStall = std::chrono::milliseconds(1500);
  Json list = Json::array();
  Json routes = Json::object();
  for (std::size_t i = 0; i < kMany; i++) list.push_back({{"id", "c" + std::to_string(i)}, {"displayName", "N"}});
  // A wait longer than a fetch waits ends the photos: those of the
  // manager's fetch at once, those of the fetch timed after the last photo.
  Json limited = reply(429, {});
  limited["headers"]["Retry-After"] = "86400";
  for (std::size_t i = 0; i < kPhotos; i++) {
    routes[kContacts + "/c" + std::to_string(i) + "/photo/$value"] = photoAnswer(kJpegStart);
  }
  routes[kContacts + "/c0/photo/$value"] = Json::array({limited, photoAnswer(kJpegStart)});
  routes[kContacts + "/c" + std::to_string(kPhotos) + "/photo/$value"] = limited;
  routes[kContacts] = reply(200, {{"value", list}});
  list = Json();
  serve(routes);
  routes = Json();
  auto stopped = [](std::size_t at) {
    return "_loadPhotosAsync: 429 received for id=c" + std::to_string(at) +
           ", Retry-After of 86400 seconds is longer than 60: photos stopped";
  };
  auto acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  // The manager's fetch fills the contacts shown (and loads the photos once).
  auto manager = makeManager(*main);
  EXPECT_EQ(refresh(manager), std::vector<std::string>{});
  // The contacts are handed to the main worker once prepared beside it:
  // they may be shown a moment after the fetch is over.
  const auto shown = [&] {
    return runOn(*main, [manager, acc] { return manager->cache().getByAccount(ContactType::outlook, &acc).size(); });
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(*main);
        return !runOn(*main, [manager] { return manager->isFetching(); }) && logged(stopped(0)) && shown() == kMany;
      },
      std::chrono::seconds(120)))
      << shown() << " contacts shown";
  // Then the photos of a fetch of its own, timed on the main worker's clock.
  const clockid_t mainClock = runOn(*main, [] {
    clockid_t id{};
    pthread_getcpuclockid(pthread_self(), &id);
    return id;
  });
  auto mainTime = [mainClock] {
    timespec t{};
    clock_gettime(mainClock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // Lines from `mark` on that start with `start`.
  auto linesFrom = [this](std::size_t mark, const std::string& start) {
    std::lock_guard lock(logMutex);
    int n = 0;
    for (std::size_t i = mark; i < logLines.size(); i++) n += logLines[i].second.starts_with(start);
    return n;
  };
  auto s = service(acc, true);
  const std::size_t mark = logSize();
  auto result = startFetch(s);
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(*main);
        return ready(result);
      },
      std::chrono::seconds(120)));
  const auto start = mainTime();
  ASSERT_TRUE(waitUntil([&] { return linesFrom(mark, stopped(kPhotos)) == 1; }, std::chrono::seconds(300)));
  const auto spent = mainTime() - start;
  std::printf("%zu photos for %zu contacts: %.3f s on the main worker\n", kPhotos, kMany,
              std::chrono::duration<double>(spent).count());
  EXPECT_LT(spent, kStall);
  EXPECT_EQ(requestsTo(kContacts + "/c" + std::to_string(kPhotos + 1) + "/photo/$value").size(), 0u);
  // Every photo went to its own contact, in both lists.
  using Had = std::vector<std::pair<bool, bool>>;  // shown, fetched
  auto photos = runOn(*main, [manager, acc, s] {
    Had had;
    auto shown = manager->cache().getByAccount(ContactType::outlook, &acc);
    auto fetched = *s->getCurrentQueryContacts();
    for (std::size_t i : {std::size_t{0}, kPhotos / 2, kPhotos - 1, kPhotos, kMany - 1}) {
      const auto& one = std::get<OutlookContact>(shown[i]->source());
      const auto& two = std::get<OutlookContact>(fetched[i]);
      const std::string id = "c" + std::to_string(i);
      had.emplace_back(one.id() == id && one.photo, two.id() == id && two.photo);
    }
    return had;
  });
  EXPECT_EQ(photos, (Had{{true, true}, {true, true}, {true, true}, {false, false}, {false, false}}));
  drop(*main, manager);
}

TEST_F(OutlookTest, OneInstancePerAccountKeepsItsFirstPhotoFlagAndGoesWithItsAccount) {
  Json jpeg = photoAnswer(kJpegStart);
  serve({{kContacts, reply(200, {{"value", {contact("c1", "Ann")}}})}, {kContacts + "/c1/photo/$value", jpeg}});
  auto acc = loggedIn();
  auto other = account("o2", ContactsAccountType::outlook, "todo");
  storeMap(ContactsAccountMap{{"o1", acc}, {"o2", other}});
  auto first = service(acc, false);
  EXPECT_EQ(service(acc, true), first);
  ASSERT_TRUE(fetchNow(acc));
  tick(2);
  EXPECT_TRUE(requestsTo(kContacts + "/c1/photo/$value").empty());  // the first call's flag stays

  storeMap(ContactsAccountMap{{"o2", other}});
  EXPECT_TRUE(waitUntil([&] {
    settle(*main);
    return runOn(*main, [acc] { return OutlookContactsService::instance(acc, true); }) != first;
  }));
  EXPECT_EQ(service(other, true), service(other, false));
}

// A page as large as the HTTP client takes (2,000 contacts of 15 KB, 30 MB)
// held the fetching worker's loop, the GTK thread's for the main worker,
// for seconds while it was parsed. It is parsed, read and
// bounded beside the loop; only a stall fails (the turn is printed, its
// figure lives in contacts_directory_turns_bench).
TEST_F(OutlookTest, ALargePageHoldsNoTurnOfTheWorker) {
  constexpr std::size_t kContactsOnPage = 2000;
  Json values = Json::array();
  for (std::size_t i = 0; i < kContactsOnPage; i++) {
    values.push_back({{"id", "c" + std::to_string(i)}, {"displayName", "C" + std::to_string(i)},
                      {"personalNotes", std::string(15000, 'n')}});
  }
  serve({{kContacts, reply(200, {{"value", values}})}});
  values = Json();
  auto acc = loggedIn();
  storeMap(ContactsAccountMap{{"o1", acc}});
  auto result = startFetch(service(acc));
  const auto longest = longestTurnUntil(*main, [&] { return ready(result); }, std::chrono::seconds(60));
  ASSERT_TRUE(ready(result));
  auto records = result.get();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), kContactsOnPage);
  std::cout << "longest turn of the worker during the fetch: " << longest.count() << " ms" << std::endl;
  EXPECT_LT(longest, kTurnStall);
}

}  // namespace
}  // namespace contacts_test
