// The Exchange directory against the test HTTPS server acting as a small EWS
// mailbox (answers by SOAP operation and offset, Basic credentials checked),
// with the test CA as the maker's root; and the contacts manager on top.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "config/cfg_tools.h"
#include "contacts/ews_contacts_service.h"

#include "contacts/directory_stop.h"
#include "contacts/ews_network_image.h"
#include "contacts_fixture.h"
#include "directory_test_util.h"
#include "https_test_server.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;

// g_base64_encode allocates the text, so it is copied into a std::string before g_free. The size
// goes along with the data, so bytes such as a PNG's may contain zeros.
std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}


// One raw contact for a mailbox's "extra" list. `inner` goes in unescaped, so callers pass
// well-formed elements with the t: prefix. The ChangeKey is the same for every contact made here.
std::string contactXml(const std::string& id, const std::string& inner) {
  return "<t:Contact><t:ItemId Id=\"" + id + "\" ChangeKey=\"ck\"/>" + inner + "</t:Contact>";
}

// Answers of the test server's raw routes: a SOAP answer of 200 with `body`.
Json xmlAnswer(const std::string& body) {
  // The envelope binds the prefix s and nothing else. A `body` that uses m: or t: must declare
  // them itself, which is why the answers below put kNamespaces on their outermost element.
  return Json{{"status", 200},
              {"headers", {{"Content-Type", "text/xml; charset=utf-8"}}},
              {"body", "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" +
                           body + "</s:Body></s:Envelope>"}};
}
const std::string kNamespaces = "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
                                "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"";
// Built in place: pages of 100,000 items are made here in a blink.
std::string itemsXml(std::size_t from, std::size_t count, bool named) {
  // `named` makes the difference between the two operations: FindItem answers carry ids alone,
  // GetItem answers a DisplayName as well. An unnamed item takes 58 characters plus the digits of
  // its number, so 80 each is enough to avoid regrowing; named items take 90 plus the number
  // twice, and the string grows past the reserve.
  std::string out;
  out.reserve(count * 80);
  for (std::size_t i = from; i < from + count; i++) {
    const std::string n = std::to_string(i);
    out.append("<t:Contact><t:ItemId Id=\"id-").append(n).append("\" ChangeKey=\"ck\"/>");
    if (named) out.append("<t:DisplayName>C").append(n).append("</t:DisplayName>");
    out.append("</t:Contact>");
  }
  return out;
}
// A FindItem page of the items `from`.. (`count` of them).
Json foundAnswer(std::size_t from, std::size_t count, const std::string& includesLast = "false") {
  // With the default includesLast of "false" the page claims that more items follow, so the
  // service comes back with another FindItem. A test using it must queue the next answer, or
  // expect the fetch to stop for another reason. A `count` of 0 gives a page with an empty Items
  // element.
  return xmlAnswer("<m:FindItemResponse " + kNamespaces + "><m:ResponseMessages><m:FindItemResponseMessage "
                   "ResponseClass=\"Success\"><m:RootFolder IncludesLastItemInRange=\"" + includesLast +
                   "\"><t:Items>" + itemsXml(from, count, false) +
                   "</t:Items></m:RootFolder></m:FindItemResponseMessage></m:ResponseMessages></m:FindItemResponse>");
}
// A GetItem answer of the contacts `from`.. (`count` of them).
Json gotAnswer(std::size_t from, std::size_t count) {
  // All contacts come in one response message, and the answer doesn't depend on the ids in the
  // request. The test has to keep its range in step with the FindItem answer before it, unless the
  // mismatch is what it tests.
  return xmlAnswer("<m:GetItemResponse " + kNamespaces + "><m:ResponseMessages><m:GetItemResponseMessage "
                   "ResponseClass=\"Success\"><m:Items>" + itemsXml(from, count, true) +
                   "</m:Items></m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse>");
}

// Tells a request by its opening tag. FindItem is written with an attribute (Traversal), so a
// space follows its name; the other three have none and end with ">". A body that matches none of
// them gives "?", which shows up in a compared list instead of being dropped.
std::string operation(const Json& request) {
  std::string body = request["body"].get<std::string>();
  for (const char* op : {"FindItem", "GetItem", "GetAttachment", "GetUserPhoto"}) {
    if (body.find(std::string("<m:") + op + (std::string(op) == "FindItem" ? " " : ">")) != std::string::npos) {
      return op;
    }
  }
  return "?";
}

// Runs the real service on a worker named "main" against a local HTTPS server, with the
// configuration kept in memory. A test starts a server first, then calls account(), which reads
// that server's address, then fetch() or service(). What the service wrote is read back through
// storedAccount() and storedProperty(), what it sent through requestsAt() and the helpers built on
// it.
class EwsTest : public nettest::MakerRootTest {
 protected:
  TempHome home;
  TempDir work;
  ScopedWorker worker{"main"};
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  std::unique_ptr<nettest::HttpsTestServer> server;
  contacts_test::LogLines logs;

  void SetUp() override {
    MakerRootTest::SetUp();
    installMemoryConfig(*worker, store);
    // capture() also sets the worker's level to FINEST. Without that, the tests that look for FINE
    // and FINEST lines would depend on the default level.
    logs.capture(*worker, {"EwsContactService", "TovrNetworkImage"});
  }
  void TearDown() override {
    // The sink installed in SetUp holds a pointer to `logs`, so it is taken off the worker while
    // `logs` still exists.
    contacts_test::LogLines::release(*worker);
    server.reset();
    MakerRootTest::TearDown();
  }

  // Adds the credentials that account() uses by default, so a mailbox passed in needs no user or
  // password. Calling it again replaces the server: the request list starts afresh, and an account
  // made earlier still points to the previous address. The password holds a colon and a non-ASCII
  // letter on purpose of the header check: the Basic text is split at its first colon, and the
  // letter goes out as UTF-8.
  void serve(Json mailbox) {
    mailbox["user"] = "anna";
    mailbox["password"] = "pw:ü";
    server = std::make_unique<nettest::HttpsTestServer>(pki_->good, Json{{"/EWS/Exchange.asmx", {{"ews", mailbox}}}},
                                                        work.path());
  }
  // The uuid is fixed, and storedAccount() looks for exactly this one, so all accounts made here
  // share one entry in the section. Without a server the address is a loopback port that is
  // expected to refuse the connection. No authentication state is set here, so a state found later
  // was written by the service.
  ContactsAccount account(const std::string& password = "pw:ü", std::optional<std::string> uri = std::nullopt) {
    ContactsAccount a("ews-account");
    a.type = ContactsAccountType::ews;
    a.properties.set("uri", uri.value_or(server ? server->url("/EWS/Exchange.asmx") : "https://127.0.0.1:1/EWS"));
    a.properties.set("user", "anna");
    a.properties.set("password", password);
    return a;
  }
  // A service of `a`, stored first unless the section holds it (the
  // program makes services of stored accounts only).
  std::shared_ptr<EwsContactsService> service(const ContactsAccount& a) {
    // An entry already stored under this uuid is left alone, even if `a` has another address or
    // password. The service still works with `a` itself. In a test of several cases the section
    // therefore keeps the first case's account, along with whatever the service has written to it
    // since.
    auto stored = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
    if (!stored.contains(a.uuid)) {
      stored.set(a.uuid, a);
      EXPECT_TRUE(awaitOn(*worker, [stored] { return CfgTools::store(stored); }));
    }
    return std::make_shared<EwsContactsService>(a);
  }
  // `limit`: fetches of 100,000 contacts take seconds in an unoptimised build.
  std::optional<SourceRecords> fetch(const ContactsAccount& a, std::chrono::seconds limit = kTestWait) {
    // The task captures `s`, so the service lives until the fetch is done. A fetch that outlasts
    // `limit` throws, which fails the test at this point instead of blocking in get(). An empty
    // optional is a failed fetch; an empty list is a successful one.
    auto s = service(a);
    auto fetched = startOn(*worker, [s] { return s->getContacts(); });
    if (fetched.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not complete");
    return fetched.get();
  }
  // The errorMsg of a fetch failed for `stop` (a failure's reason is not compared).
  std::string told(const DirectoryStop& stop) {
    // For the kind `failed` the text is cut at its first ": ", since what follows is the reason
    // and varies with the system. toldError() cuts the stored message in the same way, so the two
    // can be compared: "X could not be loaded: timed out" becomes "X could not be loaded" on both
    // sides.
    std::string text = runOn(*worker, [stop] { return stop.text(); });
    return stop.kind == DirectoryStop::Kind::failed ? text.substr(0, text.find(": ")) : text;
  }
  std::string toldError() {
    std::string text = storedProperty("errorMsg");
    return text.find("could not be loaded: ") != std::string::npos ? text.substr(0, text.find(": ")) : text;
  }
  // A property of the stored account, "<none>" without it (or without the account).
  std::string storedProperty(const std::string& key) {
    auto stored = storedAccount();
    const std::string* value = stored ? stored->properties.find(key) : nullptr;
    return value ? *value : "<none>";
  }
  std::optional<ContactsAccount> storedAccount() {
    auto map = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
    if (const auto* a = map.find("ews-account")) return *a;
    return std::nullopt;
  }
  // The server's requests, only those to `path` when one is given (tests
  // of several cases serve each at a path of its own: one server started,
  // not one a case).
  std::vector<Json> requestsAt(const std::string& path = "") {
    std::vector<Json> out;
    for (auto& r : server->requests()) {
      if (path.empty() || r["path"] == path) out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> operations(const std::string& path = "") {
    std::vector<std::string> ops;
    for (const auto& r : requestsAt(path)) ops.push_back(operation(r));
    return ops;
  }
  std::vector<int> findOffsets(const std::string& path = "") {
    std::vector<int> offsets;
    for (const auto& r : requestsAt(path)) {
      if (operation(r) != "FindItem") continue;
      std::string body = r["body"].get<std::string>();
      // The 8 is the length of Offset=" including the quote, so `at` is the first digit and the
      // text up to the next quote is the number: Offset="40" gives 40.
      auto at = body.find("Offset=\"") + 8;
      offsets.push_back(std::stoi(body.substr(at, body.find('"', at) - at)));
    }
    return offsets;
  }
};

TEST(EwsEnvelope, FindItemIsTheGoldenOneLineEnvelope) {
  // The whole text is compared, so a change of attribute order or spacing fails here. operation()
  // and findOffsets() read the requests by this very form, so a deliberate change to the envelope
  // has to be carried over to them.
  EXPECT_EQ(EwsContactsService::findItemEnvelope(40),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
            "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><soap:Header>"
            "<t:RequestServerVersion Version=\"Exchange2013\"/></soap:Header><soap:Body>"
            "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
            "<m:IndexedPageItemView MaxEntriesReturned=\"20\" Offset=\"40\" BasePoint=\"Beginning\"/>"
            "<m:ParentFolderIds><t:DistinguishedFolderId Id=\"contacts\"/></m:ParentFolderIds></m:FindItem>"
            "</soap:Body></soap:Envelope>");
  // Addresses and attachment ids come from contact data and are placed inside markup. Both
  // envelopes must escape them: in element text as well as in the quoted Id attribute, where a
  // bare quote would end the value early.
  std::string photo = EwsContactsService::getUserPhotoEnvelope("a<b>&\"c\"@x");
  EXPECT_NE(photo.find("<m:GetUserPhoto><m:Email>a&lt;b&gt;&amp;&quot;c&quot;@x</m:Email>"
                      "<m:SizeRequested>HR240x240</m:SizeRequested></m:GetUserPhoto>"),
            std::string::npos);
  EXPECT_NE(EwsContactsService::getAttachmentEnvelope("A\"1")
                .find("<m:GetAttachment><m:AttachmentShape/><m:AttachmentIds><t:AttachmentId Id=\"A&quot;1\"/>"
                      "</m:AttachmentIds></m:GetAttachment>"),
            std::string::npos);
}

TEST(EwsEnvelope, Base64IsStrict) {
  EXPECT_EQ(EwsContactsService::decodeBase64("aGVsbG8="), "hello");
  // A line break within the text is skipped: "aGVs" gives "hel" and "bG8h" gives "lo!".
  EXPECT_EQ(EwsContactsService::decodeBase64("aGVs\nbG8h"), "hello!");
  EXPECT_EQ(EwsContactsService::decodeBase64(""), "");
  // In order: padding left off (7 characters), a character outside the alphabet, padding in the
  // second place of a group, data after the padding, and a group of nothing but padding. Each must
  // give no value at all instead of the bytes decoded so far.
  for (const char* bad : {"aGVsbG8", "aGV*bG8=", "a=Vs", "aGVsbG8=aGVs", "===="}) {
    EXPECT_FALSE(EwsContactsService::decodeBase64(bad)) << bad;
  }
}

TEST_F(EwsTest, FortyFiveContactsArePagedByTwenty) {
  serve({{"contacts", 45}});
  auto result = fetch(account());
  ASSERT_TRUE(result) << logs.text();
  ASSERT_EQ(result->size(), 45u);
  // 45 contacts at 20 a page make pages of 20, 20 and 5. Each FindItem is followed by the GetItem
  // for its ids before the next page is asked for, so the two operations alternate.
  EXPECT_EQ(findOffsets(), (std::vector<int>{0, 20, 40}));
  EXPECT_EQ(operations(), (std::vector<std::string>{"FindItem", "GetItem", "FindItem", "GetItem", "FindItem",
                                                    "GetItem"}));
  const auto& first = std::get<EwsContact>(result->front());
  EXPECT_EQ(first.itemId, "id-0");
  EXPECT_EQ(first.getElement("DisplayName"), "Contact 0");
  EXPECT_EQ(std::get<EwsContact>(result->back()).itemId, "id-44");
  auto requests = server->requests();
  // The ids of the FindItem answer go back as they came.
  EXPECT_NE(requests[1]["body"].get<std::string>().find(
                "<m:ItemIds><t:ItemId Id=\"id-0\" ChangeKey=\"ck-0\"/><t:ItemId Id=\"id-1\" ChangeKey=\"ck-1\"/>"),
            std::string::npos);
  // FindItem requests have the even indexes 0, 2 and 4, so index 4 is the one for the third page,
  // at offset 40.
  EXPECT_EQ(requests[4]["body"].get<std::string>(), EwsContactsService::findItemEnvelope(40));
  for (const auto& r : requests) {
    std::map<std::string, std::string> headers;
    // The map keeps the header names as they were sent and looks them up with case, so these
    // checks also fix the spelling. A header that was not sent reads as an empty string here and
    // fails its comparison.
    for (const auto& h : r["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(headers["Authorization"], "Basic " + base64("anna:pw:ü"));
    EXPECT_EQ(headers["content-type"], "text/xml; charset=utf-8");
    EXPECT_EQ(headers["User-Agent"], "Marivelt Softphone linux/1.6.2");
  }
  auto stored = storedAccount();
  ASSERT_TRUE(stored);
  // account() sets neither of these two values, so both come from the fetch: a complete one marks
  // the account as done and stores the number of contacts as text.
  EXPECT_EQ(stored->authState(), AuthState::done);
  EXPECT_EQ(*stored->properties.find("contactCount"), "45");
  EXPECT_TRUE(logs.startsWith("FINEST RESPONSE: <?xml")) << logs.text();
  EXPECT_TRUE(logs.startsWith("FINEST RESPONSE-LENGTH: ")) << logs.text();
  EXPECT_TRUE(logs.startsWith("FINEST REQUEST: <?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope")) << logs.text();
}

TEST_F(EwsTest, IncludesLastItemInRangeDecidesThePaging) {
  struct Case {
    int contacts;
    std::string includesLast;
    std::vector<int> offsets;
    std::optional<size_t> found;
  };
  // With "omit" the first page counts as the last, which gives 20 of 45. With "false" a full page
  // of 20 leads to a second request at offset 20, which brings nothing more and ends the list.
  // With "true" the server's word is taken although 45 exist. A value that is neither true nor
  // false fails the fetch instead of being read as one of them.
  const std::vector<Case> cases{{45, "omit", {0}, 20},
                                {20, "false", {0, 20}, 20},
                                {45, "true", {0}, 20},
                                {45, "maybe", {0}, std::nullopt}};
  Json routes;
  for (const auto& c : cases) {
    // Each case is served at a path named after its includesLast value, so those values must
    // differ. serve() isn't used here, so the credentials have to be given in each mailbox.
    routes["/EWS/" + c.includesLast] = {{"ews", {{"contacts", c.contacts}, {"includesLast", c.includesLast},
                                                 {"user", "anna"}, {"password", "pw:ü"}}}};
  }
  server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
  for (const auto& c : cases) {
    const std::string path = "/EWS/" + c.includesLast;
    auto result = fetch(account("pw:ü", server->url(path)));
    EXPECT_EQ(findOffsets(path), c.offsets) << c.includesLast;
    EXPECT_EQ(result ? std::optional(result->size()) : std::nullopt, c.found) << c.includesLast;
  }
  EXPECT_TRUE(logs.startsWith("WARNING Exception: IncludesLastItemInRange is \"maybe\"")) << logs.text();
}

// A server that answers every page with the first one and says more
// follow: the fetch stops at the second page (no new item id) with one
// warning and fails, as the first page's contacts are no complete list:
// errorMsg tells why, nothing else is stored.
TEST_F(EwsTest, PagesWithoutNewItemsEndTheFetch) {
  serve({{"contacts", 45}, {"includesLast", "false"}, {"repeatFirstPage", true}});
  EXPECT_FALSE(fetch(account()));
  EXPECT_EQ(findOffsets(), (std::vector<int>{0, 20}));
  // The second page is given up right after its FindItem: its ids are compared with those already
  // seen before a GetItem would be sent for them.
  EXPECT_EQ(operations(), (std::vector<std::string>{"FindItem", "GetItem", "FindItem"}));
  EXPECT_TRUE(logs.startsWith("WARNING fetchAll: a page brought no new contact, stopped")) << logs.text();
  EXPECT_EQ(storedProperty("errorMsg"), runOn(*worker, [] { return S::current().directoryPageRepeated(); }));
  EXPECT_EQ(storedProperty("contactCount"), "<none>");
  EXPECT_EQ(storedProperty(ContactsAccount::kAuthStateKey), "<none>");
}

// A server that keeps saying more items follow, with pages far larger than
// asked for: the fetch stops at the contact bound with one warning, asks
// for no item twice and no more items than the bound leaves room for, and
// fails, as the contacts gathered are no complete list: nothing is asked
// after the bound, errorMsg tells it, and the count is not stored.
TEST_F(EwsTest, AFetchStopsAtTheContactBound) {
  constexpr std::size_t kMax = EwsContactsService::kMaxContacts;
  // Taking the bound as 100, the first page holds the items 0 to 59 and the second 40 to 99. Of
  // those 60 the first 20 are repeats, so 40 are new and 60 + 40 reaches the bound exactly. The
  // fetch stops there, so the second page gets no GetItem and the one list of ids asked for has 60
  // entries.
  const std::size_t page = kMax * 3 / 5;
  struct Case {
    const char* what;
    Json answers;
    std::vector<std::size_t> idsAsked;  // ItemIds per GetItem
  } cases[] = {
      // The second page repeats a fifth of the first.
      {"over pages", Json::array({foundAnswer(0, page), gotAnswer(0, page), foundAnswer(page - kMax / 5, page)}),
       {page}},
      {"within one page", Json::array({foundAnswer(0, kMax + 5)}), {}},
  };
  Json routes;
  for (std::size_t i = 0; i < std::size(cases); i++) routes["/EWS/" + std::to_string(i)] = cases[i].answers;
  server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
  int warnings = 0;
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/EWS/" + std::to_string(i);
    EXPECT_FALSE(fetch(account("pw:ü", server->url(path)), std::chrono::seconds(60)));
    std::vector<std::size_t> asked;
    for (const auto& r : requestsAt(path)) {
      if (operation(r) != "GetItem") continue;
      const std::string body = r["body"].get<std::string>();
      std::size_t n = 0;
      // Counts the ids in one request. The search goes on from at + 1, so the same match isn't
      // found again.
      for (auto at = body.find("<t:ItemId "); at != std::string::npos; at = body.find("<t:ItemId ", at + 1)) n++;
      asked.push_back(n);
    }
    EXPECT_EQ(asked, c.idsAsked);
    // One more warning, this one.
    const std::string warning = "WARNING fetchAll: stopped at " + std::to_string(kMax) + " contacts\n";
    const std::string text = logs.text();
    int seen = 0;
    for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) seen++;
    // `logs` collects over both cases, so the expected count goes up by one per case. A second
    // warning from the same fetch would break the equality.
    EXPECT_EQ(seen, ++warnings);
    EXPECT_EQ(storedProperty("errorMsg"), runOn(*worker, [] {
      return S::current().directoryTooManyContacts(static_cast<std::int64_t>(kMax));
    }));
    EXPECT_EQ(storedProperty("contactCount"), "<none>");
  }
}

// A GetItem answer with more contacts than items asked for gives no more
// contacts than that.
TEST_F(EwsTest, AGetItemAnswerGivesNoMoreContactsThanItemsAskedFor) {
  server = std::make_unique<nettest::HttpsTestServer>(
      pki_->good, Json{{"/EWS/Exchange.asmx", Json::array({foundAnswer(0, 3, "true"), gotAnswer(0, 8)})}},
      work.path());
  auto result = fetch(account());
  ASSERT_TRUE(result) << logs.text();
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(std::get<EwsContact>(result->back()).itemId, "id-2");
}

// Exchange hands out fewer items than asked for under load and says more
// follow: the next page starts after the items a page brought, so no item
// is skipped, and the list ends where the server says it does (or at an
// empty page).
TEST_F(EwsTest, PagesShorterThanAskedForAreNoEndOfTheList) {
  struct Case {
    const char* what;
    Json answers;
    std::vector<int> offsets;
    // The next offset is the previous one plus the number of items the page brought: 0, 0 + 7 = 7,
    // 7 + 7 = 14, and the last page's 3 make 17 contacts. A fixed step of 20 would skip the items
    // 7 to 19. In the second case 20 + 5 leads to offset 25, where the empty page ends the list
    // without another GetItem, so none is queued.
    std::size_t contacts;
  } cases[] = {
      {"short pages, the last one says so",
       Json::array({foundAnswer(0, 7), gotAnswer(0, 7), foundAnswer(7, 7), gotAnswer(7, 7), foundAnswer(14, 3, "true"),
                    gotAnswer(14, 3)}),
       {0, 7, 14},
       17},
      {"short pages, then an empty one",
       Json::array({foundAnswer(0, 20), gotAnswer(0, 20), foundAnswer(20, 5), gotAnswer(20, 5), foundAnswer(25, 0)}),
       {0, 20, 25},
       25},
  };
  Json routes;
  for (std::size_t i = 0; i < std::size(cases); i++) routes["/EWS/" + std::to_string(i)] = cases[i].answers;
  server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = "/EWS/" + std::to_string(i);
    auto result = fetch(account("pw:ü", server->url(path)));
    ASSERT_TRUE(result) << logs.text();
    EXPECT_EQ(findOffsets(path), c.offsets);
    ASSERT_EQ(result->size(), c.contacts);
    // The ids are numbered from 0 without gaps, so the last id being the count less one shows that
    // no item was skipped or taken twice.
    EXPECT_EQ(std::get<EwsContact>(result->back()).itemId, "id-" + std::to_string(c.contacts - 1));
  }
}

// A GetItem answer that accounts for fewer items than asked for (answered
// with an error, or left out) leaves the list incomplete: the fetch fails
// with a warning and stores nothing. Items gone since the FindItem and
// items that are no contacts (a distribution list) are accounted for.
TEST_F(EwsTest, AGetItemAnswerOfFewerItemsThanAskedForFailsTheFetch) {
  // Builds one response message, so that a case can answer each of the three items separately with
  // its own class and code.
  auto message = [](const std::string& responseClass, const std::string& code, const std::string& items) {
    return "<m:GetItemResponseMessage ResponseClass=\"" + responseClass + "\"><m:ResponseCode>" + code +
           "</m:ResponseCode><m:Items>" + items + "</m:Items></m:GetItemResponseMessage>";
  };
  auto got = [](const std::string& messages) {
    return xmlAnswer("<m:GetItemResponse " + kNamespaces + "><m:ResponseMessages>" + messages +
                     "</m:ResponseMessages></m:GetItemResponse>");
  };
  const std::string list = "<t:DistributionList><t:ItemId Id=\"id-1\" ChangeKey=\"ck\"/></t:DistributionList>";
  struct Case {
    const char* what;
    Json answer;  // to the GetItem of the items id-0, id-1 and id-2
    std::optional<std::size_t> contacts;
  } cases[] = {
      {"two of three", gotAnswer(0, 2), std::nullopt},
      {"one answered busy", got(message("Success", "NoError", itemsXml(0, 1, true)) +
                                message("Error", "ErrorServerBusy", "") +
                                message("Success", "NoError", itemsXml(2, 1, true))),
       std::nullopt},
      {"one gone since", got(message("Success", "NoError", itemsXml(0, 1, true)) +
                             message("Error", "ErrorItemNotFound", "") +
                             message("Success", "NoError", itemsXml(2, 1, true))),
       2},
      {"one a distribution list", got(message("Success", "NoError", itemsXml(0, 1, true)) +
                                      message("Success", "NoError", list) +
                                      message("Success", "NoError", itemsXml(2, 1, true))),
       2},
  };
  Json routes;
  for (std::size_t i = 0; i < std::size(cases); i++) {
    routes["/EWS/" + std::to_string(i)] = Json::array({foundAnswer(0, 3, "true"), cases[i].answer});
  }
  server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    auto result = fetch(account("pw:ü", server->url("/EWS/" + std::to_string(i))));
    EXPECT_EQ(result ? std::optional(result->size()) : std::nullopt, c.contacts) << logs.text();
    if (!c.contacts) {
      EXPECT_EQ(storedProperty("errorMsg"), told({DirectoryStop::Kind::unreadable}));
      EXPECT_EQ(storedProperty("contactCount"), "<none>");
      EXPECT_TRUE(logs.startsWith("WARNING Exception: GetItem answered ")) << logs.text();
    }
  }
}

// Exchange answers whose shape costs libxml2 more than their size (an
// answer of 1 MB with 100,000 attributes on one tag took two minutes): the
// fetch fails at the first answer with one warning saying why, quickly, and
// nothing is stored.
TEST_F(EwsTest, AnswersThatCostMoreThanTheirSizeAreRefusedBeforeTheyAreParsed) {
  auto envelope = [](const std::string& inside) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"><s:Body>" +
           inside + "</s:Body></s:Envelope>";
  };
  std::string attributes;
  // The attribute names are numbered, as the same name twice on one tag would not be well-formed
  // XML and would be rejected for that reason instead.
  for (int i = 0; i < 100000; ++i) attributes += " a" + std::to_string(i) + "=\"\"";
  std::string namespaces;
  // 100 nested elements with 500 declarations each put 50,000 prefixes in scope for the 100,000
  // children inside the innermost one. The prefixes differ by level and number, so none hides
  // another. 500 to an element stays below the attribute limit of 512, so it is the limit on
  // declarations in scope that this document meets.
  for (int level = 0; level < 100; ++level) {
    namespaces += "<t:n";
    for (int i = 0; i < 500; ++i) namespaces += " xmlns:q" + std::to_string(level) + "_" + std::to_string(i) + "=\"u\"";
    namespaces += ">";
  }
  for (int i = 0; i < 100000; ++i) namespaces += "<t:x/>";
  for (int level = 0; level < 100; ++level) namespaces += "</t:n>";
  struct Case {
    const char* name;
    std::string body;
    const char* warning;
  } cases[] = {
      {"100,000 attributes on one tag", envelope("<t:Contact" + attributes + "/>"),
       "WARNING Exception: XML document refused: more than 512 attributes on one element"},
      {"50,000 namespace declarations in scope", envelope(namespaces),
       "WARNING Exception: XML document refused: more than 128 namespace declarations in scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new server at the same path, so the request count below starts from zero.
    // account() is called after this and picks up the new address.
    server = std::make_unique<nettest::HttpsTestServer>(
        pki_->good,
        Json{{"/EWS/Exchange.asmx",
              {{"status", 200}, {"headers", {{"Content-Type", "text/xml; charset=utf-8"}}}, {"body", c.body}}}},
        work.path());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(fetch(account()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // One request shows that the refusal ends the fetch: no GetItem follows, and the FindItem
    // isn't sent again.
    EXPECT_EQ(server->requests().size(), 1u);
    EXPECT_TRUE(logs.startsWith(c.warning)) << logs.text();
    EXPECT_EQ(storedProperty("errorMsg"), told({DirectoryStop::Kind::unreadable}));
    EXPECT_EQ(storedProperty("contactCount"), "<none>");
  }
}

TEST_F(EwsTest, ContactFieldsPhotoFlagAndFaxKey) {
  serve({{"extra",
          {contactXml("with-photo", "<t:Attachments><t:FileAttachment><t:AttachmentId Id=\"att-1\"/>"
                                    "<t:IsContactPhoto>true</t:IsContactPhoto></t:FileAttachment></t:Attachments>"),
           contactXml("capital-true", "<t:Attachments><t:FileAttachment><t:AttachmentId Id=\"att-2\"/>"
                                      "<t:IsContactPhoto>True</t:IsContactPhoto></t:FileAttachment></t:Attachments>"),
           contactXml("fax", "<t:PhoneNumbers><t:Entry Key=\"BusinessFax\">+49 531 9</t:Entry>"
                             "<t:Entry Key=\"MobilePhone\">+49 170 1</t:Entry><t:Entry Key=\"Car\">7</t:Entry>"
                             "<t:Entry Key=\"HomePhone\"></t:Entry></t:PhoneNumbers>")}}});
  auto result = fetch(account());
  ASSERT_TRUE(result) << logs.text();
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(std::get<EwsContact>((*result)[0]).contactPhotoAttachmentId, "att-1");
  // The flag is compared with its case: "true" makes the attachment the contact's photo, "True"
  // doesn't, and then no attachment id is kept.
  EXPECT_EQ(std::get<EwsContact>((*result)[1]).contactPhotoAttachmentId, std::nullopt);
  auto numbers = std::get<EwsContact>((*result)[2]).getPhoneNumbers();
  // Four entries give three numbers. BusinessFax is a fax and keeps its key as the label,
  // MobilePhone maps to mobile and has no label, Car has no type of its own and becomes `other`
  // labelled with its key, and HomePhone is left out because its entry has no number.
  EXPECT_EQ(numbers, (std::vector<SourceNumber>{{PhoneNumberType::fax, "BusinessFax", "+49 531 9"},
                                                {PhoneNumberType::mobile, "", "+49 170 1"},
                                                {PhoneNumberType::other, "Car", "7"}}));
}

TEST_F(EwsTest, MissingPropertyOrPlainAddressSendsNothing) {
  serve({{"contacts", 3}});
  struct Case {
    ContactsAccount account;
    std::optional<AuthState> stored;  // after the failed check
    std::string told;                 // by the failed fetch
  };
  // Without a password the check stores nothing: the state stays the one stored.
  for (const auto& c : {Case{account(""), account("").authState(), "<none>"},
                        Case{account("pw:ü", server->url("/EWS/Exchange.asmx").replace(0, 5, "http")),
                             AuthState::pending, told(DirectoryStop::ofFailure(""))}}) {
    auto s = service(c.account);
    EXPECT_FALSE(awaitOn(*worker, [s] { return s->getContacts(); }));
    EXPECT_FALSE(runOn(*worker, [s] { return s->getCurrentQueryContacts(); }));
    EXPECT_EQ(toldError(), c.told);
    // The check gets a service of its own, so it starts from the account as given and not from
    // what the failed fetch left in the first service.
    auto check = service(c.account);
    EXPECT_FALSE(awaitOn(*worker, [check] { return check->checkConnection(); }));
    auto stored = storedAccount();
    EXPECT_EQ(stored ? std::optional(stored->authState()) : std::nullopt, c.stored);
  }
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(logs.startsWith("FINE abort - at least one property null")) << logs.text();
  EXPECT_TRUE(logs.startsWith("WARNING EWS address is no https address: not contacted")) << logs.text();
}

// Any failed request fails the fetch: none, no count stored, and the
// account tells why (a status, Exchange busy, no answer at all).
TEST_F(EwsTest, AnyFailedRequestGivesNoneAndTellsWhy) {
  using Kind = DirectoryStop::Kind;
  struct Case {
    Json mailbox;
    std::string password;
    DirectoryStop told;
  };
  // The kinds are told apart in the message: 401 and 503 are named by their status, 429 counts as
  // the server being busy, and a dropped connection is a failure whose reason toldError() cuts
  // off. The mailbox of 45 needs several pages, so contacts may already have been gathered when a
  // request fails; they are not handed out as a partial list.
  for (const auto& c : std::vector<Case>{
           {{{"contacts", 45}}, "wrong", {Kind::serverStatus, 401}},
           {{{"contacts", 45}, {"failFrom", 1}, {"fail", "drop"}}, "pw:ü", DirectoryStop::ofFailure("")},
           {{{"contacts", 45}, {"failFrom", 3}, {"fail", 503}}, "pw:ü", {Kind::serverStatus, 503}},
           {{{"contacts", 45}, {"failFrom", 2}, {"fail", 429}}, "pw:ü", {Kind::serverBusy, 429}}}) {
    serve(c.mailbox);
    EXPECT_FALSE(fetch(account(c.password))) << c.mailbox.dump();
    EXPECT_EQ(toldError(), told(c.told)) << c.mailbox.dump();
    EXPECT_EQ(storedProperty("contactCount"), "<none>");
  }
  EXPECT_TRUE(logs.startsWith("FINE _fetchDocument failed status=401")) << logs.text();
  EXPECT_TRUE(logs.startsWith("WARNING Exception: ")) << logs.text();
}

// Answers of 200 that are no answer of their operation (an Exchange error
// without the folder, a portal's page that happens to be XML): the fetch
// fails (the manager then shows the offline copy) and tells it; the
// connection check does not pass on them.
TEST_F(EwsTest, AnswersThatAreNoAnswerOfTheirOperationFailTheFetch) {
  Json busy = xmlAnswer("<m:FindItemResponse " + kNamespaces + "><m:ResponseMessages><m:FindItemResponseMessage "
                        "ResponseClass=\"Error\"><m:MessageText>The server cannot service this request right now."
                        "</m:MessageText><m:ResponseCode>ErrorServerBusy</m:ResponseCode></m:FindItemResponseMessage>"
                        "</m:ResponseMessages></m:FindItemResponse>");
  // The page is well-formed XML with status 200, so neither the status nor the parser turns it
  // away. It is the missing answer element that has to fail the fetch.
  Json portal{{"status", 200}, {"headers", {{"Content-Type", "application/xhtml+xml"}}},
              {"body", "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                       "<p>Sign in to the hotel network</p></body></html>"}};
  struct Case {
    const char* what;
    Json answers;
    const char* warning;
  } cases[] = {
      {"an Exchange error for FindItem", busy, "WARNING Exception: FindItem answer without RootFolder"},
      {"a portal's page for FindItem", portal, "WARNING Exception: FindItem answer without RootFolder"},
      {"a portal's page for GetItem", Json::array({foundAnswer(0, 3, "true"), portal}),
       "WARNING Exception: GetItem answer without GetItemResponse"},
  };
  Json routes{{"/check/busy", busy}, {"/check/portal", portal}};
  for (std::size_t i = 0; i < std::size(cases); i++) routes["/EWS/" + std::to_string(i)] = cases[i].answers;
  server = std::make_unique<nettest::HttpsTestServer>(pki_->good, routes, work.path());
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(fetch(account("pw:ü", server->url("/EWS/" + std::to_string(i)))));
    EXPECT_EQ(storedProperty("errorMsg"), told({DirectoryStop::Kind::unreadable}));
    EXPECT_EQ(storedProperty("contactCount"), "<none>");
    EXPECT_TRUE(logs.startsWith(c.warning)) << logs.text();
  }
  for (const char* path : {"/check/busy", "/check/portal"}) {
    SCOPED_TRACE(path);
    // The connection check asks the server itself, so it has to reject the same answers as the
    // fetch. If a portal's page passed, the account would be stored as done without its mailbox
    // ever having answered.
    auto check = service(account("pw:ü", server->url(path)));
    EXPECT_FALSE(awaitOn(*worker, [check] { return check->checkConnection(); }));
    ASSERT_TRUE(storedAccount());
    EXPECT_EQ(storedAccount()->authState(), AuthState::pending);
  }
}

// An empty contacts folder: the first page asks GetItem without items, and
// what Exchange answers to that (a schema error) is not relied upon.
TEST_F(EwsTest, AnEmptyFolderIsAnEmptyList) {
  server = std::make_unique<nettest::HttpsTestServer>(
      pki_->good,
      Json{{"/EWS/Exchange.asmx", Json::array({foundAnswer(0, 0, "true"),
                                               Json{{"status", 500}, {"body", "<s:Fault/>"}}})}},
      work.path());
  auto result = fetch(account());
  ASSERT_TRUE(result) << logs.text();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(operations(), (std::vector<std::string>{"FindItem", "GetItem"}));
  ASSERT_TRUE(storedAccount());
  EXPECT_EQ(*storedAccount()->properties.find("contactCount"), "0");
}

TEST_F(EwsTest, ConnectionCheckStoresDoneOrPending) {
  serve({{"contacts", 2}});
  auto good = service(account());
  EXPECT_TRUE(awaitOn(*worker, [good] { return good->checkConnection(); }));
  ASSERT_TRUE(storedAccount());
  EXPECT_EQ(storedAccount()->authState(), AuthState::done);
  // The check stores the number of contacts as well, not just the state.
  EXPECT_EQ(*storedAccount()->properties.find("contactCount"), "2");
  // The section already holds this account, so service() doesn't store the wrong password. The new
  // service uses it all the same, and its failed check turns the stored state from done to
  // pending.
  auto bad = service(account("wrong"));
  EXPECT_FALSE(awaitOn(*worker, [bad] { return bad->checkConnection(); }));
  EXPECT_EQ(storedAccount()->authState(), AuthState::pending);
  EXPECT_TRUE(logs.startsWith("INFO check connection failed, no answer")) << logs.text();
}

// The service's copy of its account is older than the section (a fetch
// takes minutes): another account added and this one edited meanwhile both
// survive its writes, and an account removed meanwhile stays removed. (The
// service wrote back the section as it was when it was made.)
TEST_F(EwsTest, AFetchWritesOnlyItsOwnKeysIntoTheSectionAsStored) {
  const ContactsAccount refused = account("pw:ü", "https://127.0.0.1:1/EWS");
  // `made` takes its copy of the account now. Everything stored below happens behind its back, as
  // it would during a long fetch.
  auto made = service(refused);
  ContactsAccount edited = refused;
  edited.name = "Office Exchange";
  const ContactsAccount added = contacts_test::account("l1", ContactsAccountType::ldap, "done");
  EXPECT_TRUE(awaitOn(*worker, [edited, added] {
    // store() replaces the whole section, which is how the same call further down removes the
    // edited account by leaving it out.
    return CfgTools::store(ContactsAccountMap{{edited.uuid, edited}, {added.uuid, added}});
  }));
  EXPECT_FALSE(awaitOn(*worker, [made] { return made->getContacts(); }));
  EXPECT_EQ(toldError(), told(DirectoryStop::ofFailure("")));
  ASSERT_TRUE(storedAccount());
  // The failed fetch writes errorMsg into the stored account. The name shows that it changed that
  // key in the current entry and didn't put its own older copy in its place.
  EXPECT_EQ(storedAccount()->name, "Office Exchange");
  auto accounts = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
  EXPECT_TRUE(accounts.contains("l1")) << "the account added meanwhile was lost";

  EXPECT_TRUE(awaitOn(*worker, [added] { return CfgTools::store(ContactsAccountMap{{added.uuid, added}}); }));
  EXPECT_FALSE(awaitOn(*worker, [made] { return made->getContacts(); }));
  EXPECT_FALSE(storedAccount()) << "the account removed meanwhile came back";
}

// Adds a mailbox with a single contact whose picture can come from two places: the mailbox photo
// of an address, or an attachment flagged as the contact's photo.
class EwsPhotoTest : public EwsTest {
 protected:
  // The one contact of the mailbox (fetched for real).
  ContactPtr fetchOne() {
    auto result = fetch(account());
    EXPECT_TRUE(result && result->size() == 1) << logs.text();
    return makeContact(result->front());
  }
  // The first entry has no "@" and stands for a mail entry that can't be used for a photo request.
  // The service has to pass over it and ask with the second one.
  static std::string withMail(const std::string& inner) {
    return contactXml("c-1", "<t:EmailAddresses><t:Entry Key=\"EmailAddress1\">x500-no-address</t:Entry>"
                             "<t:Entry Key=\"EmailAddress2\">anna@example.org</t:Entry></t:EmailAddresses>" +
                                 inner);
  }
  static std::string attachment() {
    return "<t:Attachments><t:FileAttachment><t:AttachmentId Id=\"att-1\"/><t:IsContactPhoto>true"
           "</t:IsContactPhoto></t:FileAttachment></t:Attachments>";
  }
  std::optional<std::string> photoOf(const ContactPtr& contact, bool& failed) {
    // The service sets photoFailed on this copy, so the contact itself stays unmarked; marking it
    // is left to EwsNetworkImage. Capturing the copy by reference works because awaitOn returns
    // after the task is done, which is also why the flag can be read on the next line.
    EwsContact ews = std::get<EwsContact>(contact->source());
    auto result = awaitOn(*worker, [&ews] { return EwsContactsService::fetchContactPhoto(ews); });
    failed = ews.photoFailed;
    return result;
  }
};

TEST_F(EwsPhotoTest, MailboxPhotoOfTheFirstAddress) {
  std::string png = contacts_test::tinyPng();
  serve({{"extra", {withMail(attachment())}}, {"photos", {{"anna@example.org", base64(png)}}}});
  auto contact = fetchOne();
  bool failed = true;
  EXPECT_EQ(photoOf(contact, failed), png);
  EXPECT_FALSE(failed);
  auto requests = server->requests();
  // The contact has a flagged attachment too. GetUserPhoto being the last request shows that the
  // mailbox photo is tried first and that the attachment isn't fetched once it is found.
  EXPECT_EQ(operation(requests.back()), "GetUserPhoto");
  EXPECT_NE(requests.back()["body"].get<std::string>().find("<m:Email>anna@example.org</m:Email>"),
            std::string::npos);
  auto picture = awaitOn(*worker, [contact] { return EwsNetworkImage(contact).resolve(); });
  ASSERT_TRUE(picture);
  // tinyPng() is 3 pixels wide and 2 high, so the width shows that the bytes were decoded into
  // that very picture.
  EXPECT_EQ(gdk_pixbuf_get_width(picture.get()), 3);
}

TEST_F(EwsPhotoTest, AttachmentWhenTheMailboxHasNoPhotoAndTheFlagWhenNeitherHas) {
  std::string png = contacts_test::tinyPng();
  // The mailbox lists no photo for the address, so the service goes on to the attachment id it
  // kept from the GetItem answer.
  serve({{"extra", {withMail(attachment())}}, {"attachments", {{"att-1", base64(png)}}}});
  bool failed = true;
  EXPECT_EQ(photoOf(fetchOne(), failed), png);
  EXPECT_FALSE(failed);
  EXPECT_EQ(operations().back(), "GetAttachment");

  serve({{"extra", {withMail("")}}});
  auto contact = fetchOne();
  EXPECT_FALSE(photoOf(contact, failed));
  EXPECT_TRUE(failed);
  // The image marks the contact, so it shows no photo any more.
  EXPECT_TRUE(contact->hasPhoto());
  // The contact counts as having a photo until a load finds none. resolve() then both throws and
  // marks the contact, so hasPhoto() turns false afterwards.
  EXPECT_THROW(awaitOn(*worker, [contact] { return EwsNetworkImage(contact).resolve(); }), std::runtime_error);
  EXPECT_FALSE(contact->hasPhoto());
  EXPECT_TRUE(logs.startsWith("WARNING EwsNetworkImage(\"c-1\"): fetch contact photo failed")) << logs.text();
}

TEST_F(EwsPhotoTest, InvalidBase64FailsTheLoadAndTheNextDisplayTriesAgain) {
  serve({{"extra", {withMail("")}}, {"photos", {{"anna@example.org", "not*base64"}}}});
  auto contact = fetchOne();
  auto photoRequests = [&] {
    auto ops = operations();
    return std::count(ops.begin(), ops.end(), "GetUserPhoto");
  };
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_THROW(awaitOn(*worker, [contact] { return EwsNetworkImage(contact).resolve(); }), std::runtime_error);
    // A failed picture is dropped from the kept ones, but possibly a moment after resolve() has
    // thrown. Without this wait the second attempt could meet the failed entry and send no
    // request, and the count would stay at 1.
    EXPECT_TRUE(waitUntil([&] { return !runOn(*worker, [] { return EwsNetworkImage::isKept("c-1"); }); }));
    EXPECT_EQ(photoRequests(), attempt);
  }
  EXPECT_TRUE(contact->hasPhoto());  // an error is no missing photo
}

TEST_F(EwsPhotoTest, AGoodPictureIsKeptByItsKey) {
  serve({{"extra", {withMail("")}}, {"photos", {{"anna@example.org", base64(contacts_test::tinyPng())}}}});
  auto contact = fetchOne();
  for (int i = 0; i < 2; ++i) {
    // Each round makes a new image object for the same contact. The single photo request counted
    // below shows that the picture is kept outside the object and found again by its key.
    EXPECT_TRUE(awaitOn(*worker, [contact] { return EwsNetworkImage(contact).resolve(); }));
  }
  auto ops = operations();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "GetUserPhoto"), 1);
}

}  // namespace

// The contacts manager with the real EWS service: a fetch that fails after
// a good one leaves the earlier copy on show.
namespace {

// Puts the contacts manager on top of the real service, to show how a failed refresh looks to the
// user of the manager. The manager belongs to the worker `main`, so it is made, read and dropped
// there.
class EwsManagerTest : public contacts_test::ContactsFixture {
 protected:
  nettest::TestPki pki;
  TempDir work;
  std::unique_ptr<nettest::HttpsTestServer> server;
  std::shared_ptr<contacts::ContactsManager> manager;

  void SetUp() override {
    ContactsFixture::SetUp();
    nettest::trustAsMakerRoot(pki.maker.certPath());
    contacts::registerEwsDirectory();  // in place of the fixture's scripted one
  }
  void TearDown() override {
    // The manager goes first, while the fixture's worker and store are still there for it.
    if (manager) drop(*main, manager);
    ContactsFixture::TearDown();
    nettest::forgetMakerRoot();
    // Registered once more after the fixture's own TearDown, so the real directory is what stays
    // registered for tests that follow.
    contacts::registerEwsDirectory();
  }
  std::vector<std::string> names(const ContactsAccount& acc) {
    return runOn(*main, [this, acc] {
      std::vector<std::string> out;
      for (const auto& c : manager->cache().getByAccount(ContactType::ews, &acc)) {
        out.push_back(c->getTheName().value_or("-"));
      }
      // Sorted, so the comparison doesn't depend on the order in which the cache returns the
      // contacts. A contact without a name appears as "-" and makes the lists differ.
      std::sort(out.begin(), out.end());
      return out;
    });
  }
};

TEST_F(EwsManagerTest, AFailedFetchShowsTheEarlierCopy) {
  for (const Json& fail : {Json(401), Json("drop")}) {
    Json mailbox{{"contacts", 3}, {"user", "anna"}, {"password", "pw"}, {"failFrom", 2}, {"fail", fail}};
    server = std::make_unique<nettest::HttpsTestServer>(pki.good, Json{{"/ews", {{"ews", mailbox}}}}, work.path());
    auto acc = contacts_test::account("e1", ContactsAccountType::ews, "done");
    acc.properties.set("uri", server->url("/ews"));
    acc.properties.set("user", "anna");
    acc.properties.set("password", "pw");
    acc.properties.set("contactCount", "3");
    // In the second round the manager of the first is still there. It is dropped before a new one
    // is made, so two managers never work on the same store at once.
    if (manager) drop(*main, manager);
    manager = makeManager(*main);
    storeMap(ContactsAccountMap{{"e1", acc}});
    const std::vector<std::string> all{"Contact 0", "Contact 1", "Contact 2"};
    ASSERT_TRUE(waitUntil([&] {
      // Waits for two things: the contacts on show and an entry for the account in syncContacts.
      // If the refresh began before that copy was saved, there might be nothing to fall back on
      // when the server fails.
      settle(*main);
      return names(acc) == all && CfgTools::castMap<std::string, std::vector<std::string>>(store->get("syncContacts"))
                                      .contains("e1");
    })) << fail.dump();
    auto refreshing = startOn(*main, [m = manager] { return m->refreshContacts(); });
    // The refresh may need time to pass before it can finish, so tick(1) is called after each 200
    // ms without a result, at most 20 times or about four seconds. The wait of up to 5 seconds
    // below then decides the test, and get() isn't reached while the task is still running.
    for (int i = 0; i < 20 && refreshing.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready; i++) {
      tick(1);
    }
    ASSERT_EQ(refreshing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto failed = refreshing.get();
    ASSERT_EQ(failed.size(), 1u) << fail.dump();
    EXPECT_EQ(failed.front().uuid, "e1");
    EXPECT_EQ(names(acc), all) << fail.dump();
    // The first load takes at least two requests, FindItem and GetItem. A third shows that the
    // refresh did reach the server, and that the names weren't simply left over from a refresh
    // that asked nothing.
    EXPECT_GE(server->requests().size(), 3u);
  }
}

}  // namespace
