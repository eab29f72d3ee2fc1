// The Google People directory and its device-code login against a local
// HTTPS mock (the test CA as the maker's root) on the virtual clock.
#include "contacts/google_contacts_service.h"

#include <iostream>

#include "config/storable_texts.h"
#include "contacts/directory_addresses.h"
#include "contacts/directory_groups.h"
#include "contacts/directory_paging.h"
#include "contacts/directory_stop.h"
#include "directory_mock_fixture.h"
#include "net/query_encoding.h"
#include "net/user_agent.h"

namespace contacts_test {
namespace {

// Token endpoint's answer while the user has not yet confirmed the code: HTTP 400 whose error
// name, not its status, says that the login is still open.
Json pending() { return reply(400, {{"error", "authorization_pending"}}); }

// Builds one entry of a connections page. Everything but the name and groups comes from the id:
// person("1", "Ann") is people/1 with the number +495311, so two calls with the same arguments
// give the same person, which the tests of repeated pages rely on.
Json person(const std::string& id, const std::string& name, std::vector<std::string> groups = {}) {
  Json p{{"resourceName", "people/" + id}, {"names", {{{"displayName", name}}}},
         {"phoneNumbers", {{{"value", "+49531" + id}, {"type", "work"}}}}};
  // Without groups the memberships key is missing altogether, not an empty list, so the service
  // also has to read persons that lack it.
  if (!groups.empty()) {
    p["memberships"] = Json::array();
    for (const auto& g : groups) p["memberships"].push_back({{"contactGroupMembership", {{"contactGroupResourceName", g}}}});
  }
  return p;
}

// Fixture for one Google account, "g1". Tests put the account into the settings with storeMap, run
// the service on the main worker and then read back what it stored, logged and requested. The mock
// steps through an array of answers in turn and gives a single answer to each request.
class GoogleTest : public DirectoryMockFixture {
 protected:
  void SetUp() override {
    // Filled in before the base SetUp runs, so that it finds both lists complete.
    addressEnvs = {kGoogleDeviceCodeUrlEnv, kGoogleTokenProxyEnv, kPeopleApiUrlEnv};
    // The device code, refresh token and two access tokens that the tests put into accounts and
    // answers.
    secrets = {"dc-secret-1", "rt-secret-1", "at-secret-1", "at-secret-new"};
    DirectoryMockFixture::SetUp();
    GoogleContactsService::registerFactory();
  }
  void TearDown() override {
    // An ASSERT can leave a test while its login still polls, so the polling is ended here, on the
    // worker it runs on and before the base is torn down. The uuid alone is enough to name the
    // account.
    runOn(*main, [] { GoogleContactsService::stopRefreshTokenPolling(ContactsAccount{"g1"}); });
    DirectoryMockFixture::TearDown();
  }
  // Hides the base's serve to add the device-code address. The server's url exists only once the
  // base has started it, hence the order; a test that wants another address sets the variable
  // after this call.
  void serve(const Json& routes) {
    DirectoryMockFixture::serve(routes);
    setenv(kGoogleDeviceCodeUrlEnv, server->url("/device/code").c_str(), 1);
  }

  // Gives an account that is not stored yet. Tests pass it to storeMap themselves, and some store
  // a different version on purpose.
  ContactsAccount google(const std::string& authState, std::map<std::string, std::string> props = {}) {
    ContactsAccount acc = account("g1", ContactsAccountType::google, authState);
    for (const auto& [k, v] : props) acc.properties.set(k, v);
    return acc;
  }
  // Shortcut for "g1". It hides the base's two-argument overload, so tests that look at another
  // account have to name DirectoryMockFixture explicitly.
  std::string storedProperty(const std::string& key) { return DirectoryMockFixture::storedProperty("g1", key); }
  // `limit`: fetches of 100,000 contacts take seconds in an unoptimised build.
  std::optional<SourceRecords> fetch(const ContactsAccount& acc, std::chrono::seconds limit = kTestWait) {
    // Runs one whole fetch with a new service built from `acc`, so the fetch starts from the
    // properties passed in, not from what the settings hold by then. The service is a local of the
    // coroutine and so lives until the awaited fetch is done.
    auto fetched = startOn(*main, [acc]() -> rt::Task<std::optional<SourceRecords>> {
      auto service = std::make_shared<GoogleContactsService>(acc);
      auto fetching = service->getContacts();
      co_return co_await fetching;
    });
    // get() has no time limit of its own; without this wait a fetch that hangs would block the
    // test run instead of failing one test.
    if (fetched.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not complete");
    return fetched.get();
  }
  // Turns the records into display names in their order, with "?" for a contact without one.
  // `starred` gets one entry per record at the same index, an unset flag counting as false. A
  // record of another kind makes std::get throw.
  static std::vector<std::string> namesOf(const SourceRecords& records, std::vector<bool>* starred = nullptr) {
    std::vector<std::string> names;
    for (const auto& r : records) {
      const auto& g = std::get<GoogleContact>(r);
      names.push_back(g.nameField("displayName").value_or("?"));
      if (starred) starred->push_back(g.starred.value_or(false));
    }
    return names;
  }
};

// The login from start to end: polls at 5 and 10 seconds are answered with pending, the one at 15
// seconds with tokens, after which the contacts are fetched twice.
TEST_F(GoogleTest, PendingTwiceThenTokensLogsInFetchesOnceAndTheManagerFetches) {
  serve({{"/google/token", {pending(), pending(), reply(200, {{"refresh_token", "rt-secret-1"},
                                                             {"access_token", "at-secret-1"}})}},
         {"/v1/people/me/connections", reply(200, {{"connections", {person("1", "Ann")}}})}});
  ContactsAccount acc = google("pending");
  ContactsAccountMap accounts{{"g1", acc}};
  storeMap(accounts);
  auto manager = makeManager(*main);
  runOn(*main, [accounts] {
    // The last two arguments are the seconds between polls and the most polls made, so this login
    // could go on for ten polls but ends at the third.
    GoogleContactsService::startRefreshTokenPolling(accounts, accounts.find("g1") ? *accounts.find("g1") : ContactsAccount{},
                                                    "dc-secret-1", 5, 10);
  });
  for (size_t n = 1; n <= 3; n++) {
    // The clock moves by one interval, and the request this causes is awaited before the next
    // step. That ties poll n to answer n; one jump of 15 seconds would not show the spacing.
    tick(5);
    ASSERT_TRUE(waitForRequests("/google/token", n));
    settle(*main);
  }
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    // All three have to hold together: the login's end is stored, both fetches have reached the
    // server, and the manager's cache has the one contact. Checking only the state could pass
    // before the manager has fetched.
    return storedProperty("authState") == "done" && requestsTo("/v1/people/me/connections").size() >= 2 &&
           runOn(*main, [&] { return manager->cache().getByAccount(ContactType::google, &acc).size(); }) == 1;
  }));
  EXPECT_EQ(storedProperty("refreshToken"), "rt-secret-1");
  EXPECT_EQ(storedProperty("accessToken"), "at-secret-1");
  EXPECT_EQ(storedProperty("contactCount"), "1");
  EXPECT_FALSE(runOn(*main, [] { return GoogleContactsService::isPolling("g1"); }));
  // Twenty seconds would be time for four more polls at this interval, so the count of three below
  // shows that the tokens ended the polling.
  tick(20);
  auto tokens = requestsTo("/google/token");
  EXPECT_EQ(tokens.size(), 3u);  // polling stopped
  EXPECT_EQ(tokens[0]["method"], "POST");
  // The body is compared as a whole, so order and encoding of the fields count: the colons of the
  // grant type are sent as %3A and blanks in the client id as plus.
  EXPECT_EQ(tokens[0]["body"], "client_id=" + net::encodeQueryValue(googleClientId(), net::Blank::plus) +
                                   "&device_code=dc-secret-1"
                                   "&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code");
  EXPECT_EQ(header(tokens[0], "user-agent"), net::kUserAgent);
  // The login's own fetch, then the manager's.
  auto fetches = requestsTo("/v1/people/me/connections");
  EXPECT_GE(fetches.size(), 2u);
  // The account handed to the polling had no access token, so this one can only come from the
  // token answer.
  EXPECT_EQ(header(fetches[0], "authorization"), "Bearer at-secret-1");
  drop(*main, manager);
}

TEST_F(GoogleTest, WithoutIntervalAndLifetimeItPolls360TimesFiveSecondsApartThenTodo) {
  // Failed polls are ignored like pending ones; a refused connection keeps the 360 polls quick.
  serve({});
  // Nothing listens on this port, so each poll fails without an HTTP answer and is expected in the
  // log with statusCode=900 and a null error.
  setenv(kGoogleTokenProxyEnv, ("https://127.0.0.1:" + std::to_string(nettest::unusedPort())).c_str(), 1);
  const std::string failedPoll = "requestRefreshCode: failed statusCode=900 error=null";
  ContactsAccountMap accounts{{"g1", google("pending")}};
  storeMap(accounts);
  runOn(*main, [accounts] {
    // This overload takes the device-code answer itself. With neither interval nor expires_in in
    // it the defaults apply: 360 polls of 5 seconds, which is 1800 seconds or half an hour.
    GoogleContactsService::startRefreshTokenPolling(accounts, *accounts.find("g1"), Json{{"device_code", "dc-secret-1"}});
  });
  // One second short of the first interval, to show that no poll is sent right at the start.
  tick(4);
  EXPECT_EQ(loggedCount(failedPoll), 0);
  for (int n = 1; n <= 360; n++) {
    // Four seconds have already passed, so the first step adds the missing one and reaches second
    // 5; later steps are full intervals, reaching 10, 15 and so on up to 1800.
    clock->advance(std::chrono::seconds(n == 1 ? 1 : 5));
    settle(*main);
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return loggedCount(failedPoll) >= n;
    })) << n;
    // The wait above accepts n or more, so this check for exactly n is what catches a step that
    // causes two polls.
    ASSERT_EQ(loggedCount(failedPoll), n);
  }
  // The clock is not moved between poll 360 and this wait: the login has to end with its last
  // poll, not an interval later.
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return storedProperty("authState") == "todo";
  }));
  EXPECT_FALSE(runOn(*main, [] { return GoogleContactsService::isPolling("g1"); }));
  // Two more intervals pass, and the count must stay at 360.
  tick(10);
  EXPECT_EQ(loggedCount(failedPoll), 360);
}

// A device-code answer whose interval and lifetime would have the login
// poll once in thirty years, for sixty years: it polls every minute, for
// an hour, then the login ends with "todo".
TEST_F(GoogleTest, AServersPollingIntervalAndLifetimeAreBounded) {
  serve({});
  setenv(kGoogleTokenProxyEnv, ("https://127.0.0.1:" + std::to_string(nettest::unusedPort())).c_str(), 1);
  const std::string failedPoll = "requestRefreshCode: failed statusCode=900 error=null";
  ContactsAccountMap accounts{{"g1", google("pending")}};
  storeMap(accounts);
  runOn(*main, [accounts] {
    // Both values fit an int, so they arrive as valid numbers, and it is the service's bounds that
    // cut them down.
    GoogleContactsService::startRefreshTokenPolling(
        accounts, *accounts.find("g1"),
        Json{{"device_code", "dc-secret-1"}, {"interval", 999999999}, {"expires_in", 2000000000}});
  });
  // The expected figures come from the service's own constants. With a minute as the longest wait
  // and an hour as the longest lifetime this gives 3600 / 60 = 60 polls.
  const int interval = static_cast<int>(kMaxServerWait.count());
  const int polls = GoogleContactsService::kMaxLifetimeSeconds / interval;
  // Stops one second before the bounded interval is over. The loop's first step adds that second,
  // so a poll that came early would show here.
  tick(interval - 1);
  EXPECT_EQ(loggedCount(failedPoll), 0);
  for (int n = 1; n <= polls; n++) {
    clock->advance(std::chrono::seconds(n == 1 ? 1 : interval));
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return loggedCount(failedPoll) >= n;
    })) << n;
    // Exactly one poll per interval; the loop's last round is also the last poll that the bounded
    // lifetime allows.
    ASSERT_EQ(loggedCount(failedPoll), n);
  }
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return storedProperty("authState") == "todo";
  }));
  EXPECT_FALSE(runOn(*main, [] { return GoogleContactsService::isPolling("g1"); }));
}

TEST_F(GoogleTest, PendingAnswersAreIgnoredAndLoggedWithoutTheirBody) {
  serve({{"/google/token", pending()}});
  ContactsAccountMap accounts{{"g1", google("pending")}};
  storeMap(accounts);
  runOn(*main, [accounts] {
    // Two seconds apart and at most two polls, so the login is over after four seconds although
    // the server would go on answering pending.
    GoogleContactsService::startRefreshTokenPolling(accounts, *accounts.find("g1"), "dc-secret-1", 2, 2);
  });
  tick(4);
  ASSERT_TRUE(waitForRequests("/google/token", 2));
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return storedProperty("authState") == "todo" &&
           loggedCount("requestRefreshCode: failed statusCode=400 error=authorization_pending") == 2;
  }));
  // Time for two more polls, which must not be sent.
  tick(4);
  EXPECT_EQ(requestsTo("/google/token").size(), 2u);
}

TEST_F(GoogleTest, PagesFollowThePageTokenAndAGroupFiltersAfterStarring) {
  // Ann is in two groups and Bob has no memberships at all. The starred contacts, Ann and Cid, are
  // on different pages, so flag and filter must both work across pages.
  Json page1 = reply(200, {{"connections", {person("1", "Ann", {"contactGroups/starred", "contactGroups/myContacts"}),
                                            person("2", "Bob")}},
                           {"nextPageToken", "tok/2"}});
  // No nextPageToken, which makes this the last page.
  Json page2 = reply(200, {{"connections", {person("3", "Cid", {"contactGroups/starred"}), person("4", "Dan", {"x"})}}});
  // The two pages are listed twice because both cases below fetch from this one server, two
  // requests each.
  serve({{"/v1/people/me/connections", {page1, page2, page1, page2}},
         {"/v1/contactGroups", reply(200, {{"contactGroups", {{{"resourceName", "contactGroups/starred"}}}}})}});
  // A group that is not set means no filter; `starred` runs parallel to `names`.
  struct Case {
    std::optional<std::string> group;
    std::vector<std::string> names;
    std::vector<bool> starred;
  };
  // The same four people, first unfiltered, then by the starred group. In the second case both
  // flags must still be true, so filtering must not lose what the memberships said.
  std::vector<Case> cases = {{std::nullopt, {"Ann", "Bob", "Cid", "Dan"}, {true, false, true, false}},
                             {"contactGroups/starred", {"Ann", "Cid"}, {true, true}}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> props{{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"}};
    if (c.group) props["selectedGroup"] = *c.group;
    auto acc = google("done", props);
    storeMap(ContactsAccountMap{{"g1", acc}});
    auto records = fetch(acc);
    ASSERT_TRUE(records);
    std::vector<bool> starred;
    EXPECT_EQ(namesOf(*records, &starred), c.names);
    EXPECT_EQ(starred, c.starred);
    // The stored count is that of the contacts kept after filtering: 4 in the first case and 2 in
    // the second, although four people were read both times.
    EXPECT_EQ(storedProperty("contactCount"), std::to_string(c.names.size()));
  }
  auto requests = requestsTo("/v1/people/me/connections");
  ASSERT_EQ(requests.size(), 4u);
  // The first request carries no pageToken, and the list of fields is sent percent-encoded.
  EXPECT_EQ(requests[0]["query"], "pageSize=2000&personFields=" +
                                      net::encodeQueryValue(GoogleContactsService::kPersonFields));
  // The next page is asked for with the same query plus the token, whose slash has to be encoded:
  // "tok/2" becomes tok%2F2.
  EXPECT_EQ(requests[1]["query"], requests[0]["query"].get<std::string>() + "&pageToken=tok%2F2");

  auto acc = google("done", {{"refreshToken", "rt-secret-1"}});
  auto groups = awaitOn(*main, [acc]() -> rt::Task<std::vector<Json>> {
    auto service = std::make_shared<GoogleContactsService>(acc);
    auto getting = service->getContactGroup();
    co_return co_await getting;
  });
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["resourceName"], "contactGroups/starred");
  // Groups are asked for with the same page size as people.
  EXPECT_EQ(requestsTo("/v1/contactGroups")[0]["query"], "groupFields=memberCount%2Cname%2CgroupType&pageSize=2000");
}

// A chosen group whose name the settings cannot hold as it is (the
// server's text) is stored mended: it still filters its members, rather than
// none (an empty directory counted as a whole one).
TEST_F(GoogleTest, AChosenGroupStoredMendedStillFiltersItsMembers) {
  // The control character \x01 is not allowed in XML 1.0. The escape ends before the second x
  // because x is no hex digit; a letter from a to f there would become part of it.
  const std::string group = "contactGroups/f\x01x";
  // The server keeps sending the group's name unmended, while the account below holds the mended
  // one. Comparing the two texts as they are would match nobody, and Eve would be missing.
  serve({{"/v1/people/me/connections",
          reply(200, {{"connections", {person("5", "Eve", {group}), person("6", "Fay", {"contactGroups/other"})}}})}});
  auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"},
                             {"selectedGroup", settingsXmlText(group)}});
  storeMap(ContactsAccountMap{{"g1", acc}});
  auto records = fetch(acc);
  ASSERT_TRUE(records);
  EXPECT_EQ(namesOf(*records, nullptr), std::vector<std::string>{"Eve"});
}

// Pages that name a next one without end: a page that brings no person not
// read before ends the fetch at once (persons without resourceName told
// apart by their content), so does the contact bound (within a page too)
// and the page bound; each with one warning. The persons gathered are no
// complete list: the fetch fails, the stored count stays, and errorMsg
// tells which bound was reached.
// Groups past the bound are left out of the menu and named in the log.
TEST_F(GoogleTest, GroupsPastTheBoundAreLeftOut) {
  // Three over the bound, which is the "3 left out" expected in the log.
  const std::size_t many = contacts::kMaxDirectoryGroups + 3;
  Json list = Json::array();
  for (std::size_t i = 0; i < many; i++) list.push_back({{"resourceName", "contactGroups/g" + std::to_string(i)}});
  serve({{"/v1/contactGroups", reply(200, {{"contactGroups", list}})}});
  auto acc = google("done", {{"refreshToken", "rt-secret-1"}});
  auto groups = awaitOn(*main, [acc]() -> rt::Task<std::vector<Json>> {
    auto service = std::make_shared<GoogleContactsService>(acc);
    auto getting = service->getContactGroup();
    co_return co_await getting;
  });
  ASSERT_EQ(groups.size(), contacts::kMaxDirectoryGroups);
  EXPECT_EQ(groups.front()["resourceName"], "contactGroups/g0");
  // The groups kept are the first ones in the server's order, from g0 up to the bound less one;
  // the last three are dropped.
  EXPECT_EQ(groups.back()["resourceName"], "contactGroups/g" + std::to_string(contacts::kMaxDirectoryGroups - 1));
  EXPECT_TRUE(logged("getContactGroup: more than " + std::to_string(contacts::kMaxDirectoryGroups) +
                     " groups, 3 left out"));
}

// A full answer of real groups (the most one is asked for, a few hundred
// bytes each) is far within the groups answer's bound and taken; an answer
// of exactly the bound is taken, one byte more is a failed fetch that the
// account tells.
TEST_F(GoogleTest, AGroupsAnswerPastItsByteBoundFailsAndIsTold) {
  Json full = Json::array();
  // One full page of groups with every field at a realistic length. They are more than the menu
  // takes, so this case meets the bound on groups while staying within the one on bytes.
  for (int i = 0; i < GoogleContactsService::kPageSize; i++) {
    const std::string id = std::to_string(1000000000 + i);
    full.push_back({{"resourceName", "contactGroups/" + id}, {"etag", "3E7Fb1x9QqE=" + id},
                    {"metadata", {{"updateTime", "2024-05-01T10:00:00.000Z"}}}, {"groupType", "USER_CONTACT_GROUP"},
                    {"name", "Customers of the northern sales region " + id},
                    {"formattedName", "Customers of the northern sales region " + id}, {"memberCount", 120}});
  }
  // One group whose name makes the answer `bytes` long.
  auto sized = [](std::size_t bytes) {
    Json list = Json::array({{{"resourceName", "contactGroups/g"}, {"formattedName", ""}}});
    // Measures the answer with an empty name, 73 bytes here, and fills the rest with x. Each x
    // adds exactly one byte because it needs no escaping in JSON, so a wanted size of 100 would
    // give a name of 27 letters.
    const std::size_t empty = Json{{"contactGroups", list}}.dump().size();
    list[0]["formattedName"] = std::string(bytes - empty, 'x');
    return list;
  };
  const std::size_t bound = GoogleContactsService::kMaxGroupAnswerBytes;
  // The expected message is built with the same class the service uses, so the test does not
  // depend on its wording.
  const std::string told = runOn(*main, [bound] { return DirectoryStop{DirectoryStop::Kind::bytes, bound}.text(); });
  struct Case {
    const char* what;
    Json groups;
    std::size_t taken;
    bool fails;
  } cases[] = {
      {"a full answer of real groups", full, kMaxDirectoryGroups, false},
      {"an answer of the bound", sized(bound), 1, false},
      {"an answer a byte past the bound", sized(bound + 1), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed only for the failure message, to tell how large the answer was.
    const std::string body = Json{{"contactGroups", c.groups}}.dump();
    serve({{"/v1/contactGroups", reply(200, {{"contactGroups", c.groups}})}});
    auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"}});
    storeMap(ContactsAccountMap{{"g1", acc}});
    auto groups = awaitOn(*main, [acc]() -> rt::Task<std::vector<Json>> {
      auto service = std::make_shared<GoogleContactsService>(acc);
      auto getting = service->getContactGroup();
      co_return co_await getting;
    });
    EXPECT_EQ(groups.size(), c.taken);
    settle(*main);
    EXPECT_EQ(storedProperty("errorMsg"), c.fails ? told : "<none>") << body.size() << " bytes";
  }
}

// Each case is a server that would go on naming a next page. It lists how many requests may be
// made before the fetch gives up, the single warning it logs and the reason it stores.
TEST_F(GoogleTest, EndlessPagesStopAtARepeatedPageTheContactBoundOrThePageBound) {
  constexpr std::size_t kMax = GoogleContactsService::kMaxContacts;
  // The page bound is derived from the page size, so it follows when that constant changes.
  const std::size_t kPages = DirectoryPaging::maxPages(GoogleContactsService::kPageSize);
  Json unnamed = Json::array();
  for (const char* name : {"Ann", "Bob", "Ann"}) {
    unnamed.push_back({{"names", {{{"displayName", name}}}}, {"phoneNumbers", {{{"value", std::string("+49531") + name}}}}});
  }
  // Now the two Anns differ only in their number. All three persons are distinct by content,
  // though two share a name, and only the second, identical page brings nobody new.
  unnamed.back()["phoneNumbers"][0]["value"] = "+4917012";
  // Persons with the ids from `from` to `from + count - 1`: people(2, 3) gives people/2, people/3
  // and people/4.
  auto people = [](std::size_t from, std::size_t count) {
    Json list = Json::array();
    for (std::size_t i = from; i < from + count; i++) list.push_back({{"resourceName", "people/" + std::to_string(i)}});
    return list;
  };
  // One new person per page, every page naming the next.
  Json onePerPage = Json::array();
  // Makes one page more than the bound allows, so a fetch that went on too long would find an
  // answer and be caught by its request count.
  for (std::size_t i = 0; i <= kPages; i++) {
    onePerPage.push_back(reply(200, {{"connections", people(i, 1)}, {"nextPageToken", "p" + std::to_string(i + 1)}}));
  }
  using Kind = DirectoryStop::Kind;
  // In the mixed case the pages hold ids 0-2, 2-4 and 3-4: the second still adds 3 and 4, the
  // third adds nobody, so it takes three requests. In the contact case two pages of three fifths
  // of kMax, without shared ids, pass the bound together but not alone.
  struct Case {
    const char* what;
    Json pages;
    std::size_t requests;
    std::string warning;
    DirectoryStop stop;
  } cases[] = {
      {"a repeated page",
       reply(200, {{"connections", {person("1", "Ann"), person("2", "Bob")}}, {"nextPageToken", "again"}}), 2,
       "getContacts: a page brought no new contact, stopped", {Kind::repeatedPage, 0}},
      {"a repeated page of persons without resourceName",
       reply(200, {{"connections", unnamed}, {"nextPageToken", "again"}}), 2,
       "getContacts: a page brought no new contact, stopped", {Kind::repeatedPage, 0}},
      {"a repeated page behind new ones",
       Json::array({reply(200, {{"connections", people(0, 3)}, {"nextPageToken", "a"}}),
                    reply(200, {{"connections", people(2, 3)}, {"nextPageToken", "b"}}),
                    reply(200, {{"connections", people(3, 2)}, {"nextPageToken", "b"}})}),
       3, "getContacts: a page brought no new contact, stopped", {Kind::repeatedPage, 0}},
      {"the bound over pages of new people",
       Json::array({reply(200, {{"connections", people(0, kMax * 3 / 5)}, {"nextPageToken", "a"}}),
                    reply(200, {{"connections", people(kMax, kMax * 3 / 5)}, {"nextPageToken", "b"}})}),
       2, "getContacts: stopped at " + std::to_string(kMax) + " contacts", {Kind::contacts, kMax}},
      {"the bound within one page", reply(200, {{"connections", people(0, kMax + 5)}}), 1,
       "getContacts: stopped at " + std::to_string(kMax) + " contacts", {Kind::contacts, kMax}},
      {"the page bound", onePerPage, kPages, "getContacts: stopped after " + std::to_string(kPages) + " pages",
       {Kind::pages, kPages}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve({{"/v1/people/me/connections", c.pages}});
    // Remembers where the log stands, so that only this case's warnings are compared below.
    const std::size_t mark = logSize();
    // The count of 7 matches none of the pages, so finding it again afterwards shows that the
    // failed fetch did not write one.
    auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"}, {"contactCount", "7"}});
    storeMap(ContactsAccountMap{{"g1", acc}});
    EXPECT_FALSE(fetch(acc, std::chrono::seconds(60)));
    EXPECT_EQ(requestsTo("/v1/people/me/connections").size(), c.requests);
    EXPECT_EQ(storedProperty("contactCount"), "7");
    EXPECT_EQ(storedProperty("errorMsg"), runOn(*main, [&] { return c.stop.text(); }));
    // Compares the whole list: a second warning, or one for another bound, fails the case too.
    EXPECT_EQ(warningsFrom(mark), std::vector<std::string>{c.warning});
  }
  // A complete list again: the count it brings, and no failure told.
  serve({{"/v1/people/me/connections", reply(200, {{"connections", {person("1", "Ann")}}})}});
  // Starts from the account as stored, which still carries the error of the last case, so the
  // success has to remove it.
  ASSERT_TRUE(fetch(storedAccount("g1")));
  EXPECT_EQ(storedProperty("contactCount"), "1");
  EXPECT_EQ(storedProperty("errorMsg"), "<none>");
}

// An answer that is no page of people (a portal's page, a list that is no
// list, Google failing or busy, a next page token that is no text, no answer
// at all), or pages that reach a bound of the fetch: the fetch fails, the
// account tells why, and the manager keeps showing the account's contacts
// and count; the next fetch reads again and takes the failure back.
TEST_F(GoogleTest, ABadAnswerKeepsTheContactsShown) {
  using Kind = DirectoryStop::Kind;
  Json first = reply(200, {{"connections", {person("1", "Ann"), person("2", "Bob")}}});
  // Dan takes Bob's place but the number stays at two. A count alone could not tell old contacts
  // from new ones, so the ids are compared below.
  Json again = reply(200, {{"connections", {person("1", "Ann"), person("4", "Dan")}}});
  // A page that names a next one and is then sent again; the second copy brings no new person and
  // ends the fetch.
  Json repeated = reply(200, {{"connections", {person("3", "Cid")}}, {"nextPageToken", "again"}});
  struct Case {
    const char* what;
    Json bad;  // one answer or several in turn
    DirectoryStop told;  // a failure's reason is compared up to the reason
  } cases[] = {
      {"an HTML page",
       Json{{"status", 200}, {"headers", {{"Content-Type", "text/html"}}},
            {"body", "<html><body>Sign in to the hotel network</body></html>"}},
       {Kind::unreadable}},
      {"people that are no list", reply(200, {{"connections", person("3", "Cid")}}), {Kind::unreadable}},
      {"Google failing", reply(503, {{"error", {{"code", 503}}}}), {Kind::serverStatus, 503}},
      {"Google busy", reply(429, {{"error", {{"code", 429}}}}), {Kind::serverBusy, 429}},
      {"no answer, the connection closed", Json{{"drop", true}}, DirectoryStop::ofFailure("")},
      {"a page sent again and again", Json::array({repeated, repeated}), {Kind::repeatedPage}},
      // Only a page without a token is the last one: it was once taken as such.
      {"a next page token that is no text", reply(200, {{"connections", {person("3", "Cid")}}, {"nextPageToken", 2}}),
       {Kind::unreadable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json answers = Json::array({first});
    // Several bad answers are spread out in their order, so the repeated page gives the sequence
    // first, repeated, repeated, again. Each fetch must use up exactly its own answers or the next
    // one reads the wrong page.
    for (const auto& a : c.bad.is_array() ? c.bad : Json::array({c.bad})) answers.push_back(a);
    answers.push_back(again);
    serve({{"/v1/people/me/connections", answers}});
    storeMap(ContactsAccountMap{});  // the manager's first cycle comes with the account
    auto manager = makeManager(*main);
    auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"}});
    storeMap(ContactsAccountMap{{"g1", acc}});
    // The first fetch must be over before the refresh, so that the good answer is used up and the
    // refresh is the one that meets the bad answer.
    ASSERT_TRUE(waitUntil([&] {
      settle(*main);
      return shownIds(manager, acc, ContactType::google).size() == 2 &&
             !runOn(*main, [manager] { return manager->isFetching(); });
    }));
    // refresh gives the uuids of the accounts whose fetch failed, here "g1" and after the next
    // good answer none.
    EXPECT_EQ(refresh(manager), std::vector<std::string>{"g1"});
    EXPECT_EQ(shownIds(manager, acc, ContactType::google), (std::vector<std::string>{"people/1", "people/2"}));
    EXPECT_EQ(storedProperty("authState"), "done");
    EXPECT_EQ(storedProperty("contactCount"), "2");
    const std::string told = runOn(*main, [&c] { return c.told.text(); });
    // Both texts are cut at their first ". ", because the details after it are not known in
    // advance for a closed connection. Where there is no ". ", find gives npos and substr takes
    // the whole text.
    EXPECT_EQ(storedProperty("errorMsg").substr(0, told.find(". ")), told.substr(0, told.find(". ")));

    EXPECT_TRUE(refresh(manager).empty());
    EXPECT_EQ(shownIds(manager, acc, ContactType::google), (std::vector<std::string>{"people/1", "people/4"}));
    EXPECT_EQ(storedProperty("errorMsg"), "<none>");
    drop(*main, manager);
  }
}

TEST_F(GoogleTest, AnEmptyAccessTokenIsRefusedOnceRefreshedAndStored) {
  // The contacts request is refused once and then accepted, so a fetch succeeds only if it renews
  // the token and repeats the request.
  serve({{"/google/token", reply(200, {{"access_token", "at-secret-new"}})},
         {"/v1/people/me/connections", {reply(401, {{"error", {{"code", 401}}}}),
                                        reply(200, {{"connections", {person("1", "Ann")}}})}}});
  auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", ""}});
  storeMap(ContactsAccountMap{{"g1", acc}});
  auto records = fetch(acc);
  ASSERT_TRUE(records);
  EXPECT_EQ(namesOf(*records), std::vector<std::string>{"Ann"});
  auto api = requestsTo("/v1/people/me/connections");
  ASSERT_EQ(api.size(), 2u);
  EXPECT_EQ(header(api[0], "authorization"), "Bearer ");
  // The repeated request must carry the renewed token, not the one that was just refused.
  EXPECT_EQ(header(api[1], "authorization"), "Bearer at-secret-new");
  auto tokens = requestsTo("/google/token");
  // A single renewal is enough for the fetch; the new token is also stored, so later fetches can
  // start with it.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["body"], "client_id=" + net::encodeQueryValue(googleClientId(), net::Blank::plus) +
                                   "&refresh_token=rt-secret-1&grant_type=refresh_token");
  EXPECT_EQ(storedProperty("accessToken"), "at-secret-new");
  EXPECT_EQ(storedProperty("authState"), "done");
}

// The service's copy of its account is older than the section: another
// account added and this one renamed meanwhile both survive its writes.
TEST_F(GoogleTest, AFetchWritesOnlyItsOwnKeysIntoTheSectionAsStored) {
  serve({{"/google/token", reply(200, {{"access_token", "at-secret-new"}})},
         {"/v1/people/me/connections", {reply(401, {{"error", {{"code", 401}}}}),
                                        reply(200, {{"connections", {person("1", "Ann"), person("2", "Bo")}}})}}});
  auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", ""}});
  // The settings get the renamed account while the fetch below runs with `acc`, which has the old
  // name and knows nothing of "l1". Writing that whole copy back would undo both changes.
  ContactsAccount renamed = acc;
  renamed.name = "Office Google";
  storeMap(ContactsAccountMap{{"g1", renamed}, {"l1", account("l1", ContactsAccountType::ldap, "done")}});
  ASSERT_TRUE(fetch(acc));
  EXPECT_EQ(storedProperty("accessToken"), "at-secret-new");
  EXPECT_EQ(storedProperty("contactCount"), "2");
  // Token and count were written, yet the name is the stored one, so the writes went in key by
  // key.
  EXPECT_EQ(storedAccount("g1").name, "Office Google");
  EXPECT_EQ(storedAccount("l1").type, ContactsAccountType::ldap) << "the account added meanwhile was lost";

  // An account removed meanwhile stays removed.
  storeMap(ContactsAccountMap{{"l1", account("l1", ContactsAccountType::ldap, "done")}});
  // The fetch still succeeds and returns its contacts; only its writes have nowhere to go and must
  // not bring the account back.
  ASSERT_TRUE(fetch(acc));
  // "missing" is the uuid the fixture gives for an account that is not in the settings.
  EXPECT_EQ(storedAccount("g1").uuid, "missing");
}

TEST_F(GoogleTest, FailuresGiveNoneKeepTheCountAndOnlyAMissingRefreshTokenNeedsALogin) {
  // The detail field echoes the refresh token. The log line expected further down holds only the
  // status and the error name.
  serve({{"/google/token", reply(400, {{"error", "invalid_grant"}, {"detail", "rt-secret-1"}})},
         {"/v1/people/me/connections", reply(500, {{"error", "boom"}})}});
  auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"}, {"contactCount", "7"}});
  storeMap(ContactsAccountMap{{"g1", acc}});
  EXPECT_FALSE(fetch(acc));
  EXPECT_EQ(storedProperty("contactCount"), "7");
  // A server error says nothing about the login, so the account stays "done" and the user is not
  // asked to sign in again.
  EXPECT_EQ(storedProperty("authState"), "done");

  // A refused access token and a refused refresh: the repeat with an empty token fails too.
  server.reset();
  serve({{"/google/token", reply(400, {{"error", "invalid_grant"}, {"detail", "rt-secret-1"}})},
         {"/v1/people/me/connections", reply(401, {{"error", "unauthorized"}})}});
  EXPECT_FALSE(fetch(acc));
  // One request with the refused token and one repeat after the failed renewal, then the fetch
  // gives up instead of trying on.
  EXPECT_EQ(requestsTo("/v1/people/me/connections").size(), 2u);
  EXPECT_TRUE(logged("_refreshAccessToken: failed statusCode=400 error=invalid_grant"));

  auto noToken = google("done", {{"contactCount", "7"}});
  storeMap(ContactsAccountMap{{"g1", noToken}});
  EXPECT_FALSE(fetch(noToken));
  EXPECT_EQ(storedProperty("authState"), "todo");
  EXPECT_EQ(storedProperty("contactCount"), "0");
  // An account that is not logged in gives no contacts either.
  EXPECT_FALSE(fetch(google("todo")));
}

TEST_F(GoogleTest, DeviceCodeGivesTheAnswerOrItsStatus) {
  Json device{{"device_code", "dc-secret-1"}, {"user_code", "ABCD-EFGH"}, {"verification_url", "https://x/device"}};
  serve({{"/device/code", {reply(200, device), reply(403, {{"error", "x"}})}}});
  // Each call takes the next answer: first the device code, then the refusal.
  auto ask = [&] { return awaitOn(*main, [] { return GoogleContactsService::requestDeviceCode(); }); };
  EXPECT_EQ(ask(), device);
  // A failure is told as JSON with the HTTP status as text, "403" and not 403, in place of the
  // device-code fields.
  EXPECT_EQ(ask(), (Json{{"statusCode", "403"}}));
  auto sent = requestsTo("/device/code");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"], "client_id=" + net::encodeQueryValue(googleClientId(), net::Blank::plus) +
                                 "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcontacts");
  // Replaces the address that serve has set with a port nobody listens on. Without any HTTP answer
  // the status comes back as "900".
  setenv(kGoogleDeviceCodeUrlEnv, ("https://127.0.0.1:" + std::to_string(nettest::unusedPort()) + "/device/code").c_str(), 1);
  EXPECT_EQ(ask(), (Json{{"statusCode", "900"}}));
}

// A device-code answer with a field longer than Google ever sends (a code
// of kilobytes to show, a device code sent back with every poll) fails the
// sign-in: the status answer, and a warning that names the field.
TEST_F(GoogleTest, ADeviceCodeAnswerWithAFieldPastItsBoundFailsTheSignIn) {
  constexpr std::size_t kMax = GoogleContactsService::kMaxDeviceAnswerFieldBytes;
  const Json device{{"device_code", "dc-secret-1"}, {"user_code", "ABCD-EFGH"}, {"verification_url", "https://x/device"}};
  struct Case {
    std::string field;
    std::size_t size;
    Json answer;
  };
  std::vector<Case> cases;
  Json answers = Json::array();
  for (const char* field : {"device_code", "user_code", "verification_url"}) {
    // Each of the three fields is tried at the bound and one byte past it, which makes six cases.
    for (std::size_t size : {kMax, kMax + 1}) {
      Json answer = device;
      const std::string start = answer[field];
      // Pads the original value up to the wanted size. "dc-secret-1" has 11 bytes, so at 4096
      // bytes it gets 4085 x's.
      answer[field] = start + std::string(size - start.size(), 'x');
      cases.push_back({field, size, answer});
      // Added in the same order as the cases, because the mock hands the answers out one after
      // another.
      answers.push_back(reply(200, answer));
    }
  }
  serve({{"/device/code", answers}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " of " + std::to_string(c.size) + " bytes");
    const std::size_t mark = logSize();
    const Json got = awaitOn(*main, [] { return GoogleContactsService::requestDeviceCode(); });
    if (c.size <= kMax) {
      EXPECT_EQ(got, c.answer);
      // A field of exactly the bound is accepted without a warning.
      EXPECT_EQ(warningsFrom(mark), std::vector<std::string>{});
    } else {
      // The request itself went well, so the status told is "200"; callers recognise the failure
      // by statusCode standing in place of the device code.
      EXPECT_EQ(got, (Json{{"statusCode", "200"}}));
      EXPECT_EQ(warningsFrom(mark), std::vector<std::string>{"requestDeviceCode: the answer's " + c.field +
                                                              " is longer than 4096 bytes, sign-in failed"});
    }
  }
}

TEST_F(GoogleTest, LoginsLeftPendingByAnEarlierRunAreSetBackWhenTheMainManagerStarts) {
  serve({{"/google/token", pending()}});
  auto outlookPending = account("o1", ContactsAccountType::outlook, "pending");
  auto ldap = account("l1", ContactsAccountType::ldap, "pending");
  auto polling = account("g2", ContactsAccountType::google, "pending");
  // Four pending accounts: "g1" and "o1" have a login left over, "l1" is of a type without one,
  // and "g2" gets a running login below.
  ContactsAccountMap accounts{{"g1", google("pending")}, {"o1", outlookPending}, {"l1", ldap}, {"g2", polling}};
  storeMap(accounts);
  ScopedWorker sip{"sip"};
  // Gives the second worker the same store, so that its manager sees the same pending accounts.
  installMemoryConfig(*sip, store);
  auto background = makeManager(*sip, true);
  EXPECT_EQ(storedProperty("authState"), "pending");  // the SIP worker's manager leaves them

  // Has to start before the main worker's manager does, since that manager spares a pending login
  // only if its polling is already running.
  runOn(*main, [accounts] { GoogleContactsService::startRefreshTokenPolling(accounts, *accounts.find("g2"), "dc-secret-1", 5, 3); });
  auto manager = makeManager(*main);
  // Once "g1" has been set back the manager has done its pass, so the other accounts can be
  // checked, including those that must not have changed.
  ASSERT_TRUE(waitUntil([&] {
    settle(*main);
    return storedProperty("authState") == "todo";
  }));
  EXPECT_EQ(DirectoryMockFixture::storedProperty("o1", "authState"), "todo");
  EXPECT_EQ(DirectoryMockFixture::storedProperty("l1", "authState"), "pending");  // no login of its own
  EXPECT_EQ(DirectoryMockFixture::storedProperty("g2", "authState"), "pending");  // its polling runs
  // TearDown stops only the polling of "g1", so the test has to end this one itself.
  runOn(*main, [] { GoogleContactsService::stopRefreshTokenPolling(ContactsAccount{"g2"}); });
  drop(*main, manager);
  // Each manager is dropped on the worker it was made on.
  drop(*sip, background);
}

// A page as large as the HTTP client takes (2,000 people of 15 KB, 30 MB)
// held the fetching worker's loop, the GTK thread's for the main worker,
// for seconds while it was parsed. It is parsed, read and
// bounded beside the loop; only a stall fails (the turn is printed, its
// figure lives in contacts_directory_turns_bench).
TEST_F(GoogleTest, ALargePageHoldsNoTurnOfTheWorker) {
  constexpr int kPeople = GoogleContactsService::kPageSize;
  Json people = Json::array();
  for (int i = 0; i < kPeople; i++) {
    Json p = person(std::to_string(i), "P" + std::to_string(i));
    // The long text makes each person about 15 KB without adding contacts, so the page is large in
    // bytes but within the bound on contacts.
    p["biographies"] = {{{"value", std::string(15000, 'b')}}};
    people.push_back(std::move(p));
  }
  serve({{"/v1/people/me/connections", reply(200, {{"connections", people}})}});
  // Frees the test's own copy of the page, which is not needed once it has been served.
  people = Json();
  auto acc = google("done", {{"refreshToken", "rt-secret-1"}, {"accessToken", "at-secret-1"}});
  // Started here instead of through fetch(), which would block this thread until the end; the
  // worker's turns have to be measured while the fetch is running.
  auto fetched = startOn(*main, [acc]() -> rt::Task<std::optional<SourceRecords>> {
    auto service = std::make_shared<GoogleContactsService>(acc);
    auto fetching = service->getContacts();
    co_return co_await fetching;
  });
  const auto longest = longestTurnUntil(*main, [&] { return ready(fetched); }, std::chrono::seconds(60));
  // longestTurnUntil also returns when its 60 seconds are over, so this check keeps get() from
  // blocking on a fetch that never ended.
  ASSERT_TRUE(ready(fetched));
  auto records = fetched.get();
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), static_cast<std::size_t>(kPeople));
  std::cout << "longest turn of the worker during the fetch: " << longest.count() << " ms" << std::endl;
  // Only a turn of kTurnStall or longer fails, which leaves room for slow machines and builds.
  EXPECT_LT(longest, kTurnStall);
}

}  // namespace
}  // namespace contacts_test
