// What servers that lead a directory fetch on cost it, against stand-ins on
// 127.0.0.1 (the tests' HTTPS server and raw BER LDAP server):
// - Graph and Exchange pages that bring one new contact each, without end:
//   requests and time until the page bound (the pages 100,000 contacts fill
//   at the directory's page size), where the fetch fails (no contacts);
// - Google's same page of persons without resourceName, again and again;
// - one LDAP entry of 256 MiB: time to the refusal and peak memory.
// Prints the figures; exit code 1 when a fetch does not stop where its
// bound says.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "config/cfg_tools.h"
#include "connected_graph_account.h"
#include "contacts/directory_addresses.h"
#include "contacts/directory_paging.h"
#include "contacts/ews_contacts_service.h"
#include "contacts/google_contacts_service.h"
#include "contacts/ldap_contacts_service.h"
#include "contacts/oauth_client.h"
#include "contacts/outlook_contacts_service.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "peak_memory.h"
#include "raw_ldap_server.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace contacts;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Describes one answer for the test server. The body goes in as dumped text, not as nested JSON.
Json jsonAnswer(const Json& body) {
  return Json{{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}
// Adds the XML declaration and the SOAP envelope, so callers pass only the message element.
Json xmlAnswer(const std::string& body) {
  return Json{{"status", 200},
              {"headers", {{"Content-Type", "text/xml; charset=utf-8"}}},
              {"body", "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
                       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body + "</s:Body></s:Envelope>"}};
}
const std::string kNamespaces = "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
                                "xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\"";

struct Figures {
  std::size_t requests = 0;
  std::size_t contacts = 0;
  double seconds = 0;
};

// Prints the figures and judges the number of requests alone: one too many fails as much as one
// too few. Taking at least 1 as the divisor keeps the time per request defined when no request
// arrived.
bool report(const char* what, const Figures& f, std::size_t wantedRequests) {
  std::printf("%-44s %6zu requests, %6zu contacts, %7.1f s (%.1f ms a request)\n", what, f.requests, f.contacts,
              f.seconds, 1000 * f.seconds / static_cast<double>(std::max<std::size_t>(f.requests, 1)));
  return f.requests == wantedRequests;
}

class Bench {
 public:
  // The test authority is trusted before any server starts. The log level is set from a job on the
  // worker, since it belongs to the worker that runs it.
  Bench() {
    nettest::trustAsMakerRoot(pki_.maker.certPath());
    runOn(worker_, [] { logging::setWorkerLevel(logging::Level::SEVERE); });
    installMemoryConfig(worker_, store_);
  }
  // The Graph instances were made on the worker and are dropped there, which has to happen while
  // it still takes jobs, so before stop.
  ~Bench() {
    runOn(worker_, [] { OutlookContactsService::dropInstances(); });
    worker_->stop();
    worker_->join();
    nettest::forgetMakerRoot();
  }

  // Graph: page n holds contact n and names page n + 1.
  Figures graph(std::size_t pages) {
    Json answers = Json::array();
    // Goes one past the bound: a fetch that does not stop finds another good page, and the extra
    // request shows in the count. Page 0 names p=1, page 1 names p=2, and no page is the last.
    for (std::size_t n = 0; n <= pages; n++) {
      answers.push_back(jsonAnswer({{"value", {{{"id", "c" + std::to_string(n)}, {"displayName", "C"}}}},
                                    {"@odata.nextLink", "https://localhost:" + std::to_string(port_) +
                                                            "/v1.0/me/contacts?p=" + std::to_string(n + 1)}}));
    }
    serve({{"/v1.0/me/contacts", answers}});
    // Needs the running server for its address, and comes before the service is made. The last
    // argument replaces a value set earlier.
    setenv(kGraphUrlEnv, server_->url("").c_str(), 1);
    const ContactsAccount account = connectedGraphAccount("o1", server_->url("/token"));
    awaitOn(worker_, [account] { return CfgTools::store(ContactsAccountMap{{"o1", account}}); });
    auto service = runOn(worker_, [account] { return OutlookContactsService::instance(account, false); });
    // Awaited before fetch starts the clock, so getting ready is not part of the measured time.
    awaitOn(worker_, [service] { return service->ready(); });
    return fetch([service] { return service->getContacts(); });
  }

  // Exchange: page n holds items n .. n + 19 (one new), more follow.
  Figures exchange(std::size_t pages) {
    Json answers = Json::array();
    // Without names it gives the bare ids a FindItem answer lists; with names, the contacts a
    // GetItem answer brings.
    auto items = [](std::size_t from, std::size_t count, bool named) {
      std::string out;
      for (std::size_t i = from; i < from + count; i++) {
        out += "<t:Contact><t:ItemId Id=\"id-" + std::to_string(i) + "\"/>" +
               (named ? "<t:DisplayName>C</t:DisplayName>" : "") + "</t:Contact>";
      }
      return out;
    };
    // Each page puts two answers into the list, in the order in which the fetch asks for them:
    // first the ids, then the contacts.
    for (std::size_t n = 0; n <= pages; n++) {
      answers.push_back(xmlAnswer("<m:FindItemResponse " + kNamespaces + "><m:ResponseMessages><m:FindItemResponseMessage"
                                  " ResponseClass=\"Success\"><m:RootFolder IncludesLastItemInRange=\"false\"><t:Items>" +
                                  items(n, 20, false) + "</t:Items></m:RootFolder></m:FindItemResponseMessage>"
                                  "</m:ResponseMessages></m:FindItemResponse>"));
      // Page 0 lists ids 0 to 19, all new. Page 1 lists 1 to 20, of which only 20 = 1 + 19 is new,
      // and page 2 adds 21. GetItem therefore answers with 20 contacts once and with one from then
      // on.
      const std::size_t fresh = n == 0 ? 0 : n + 19;
      answers.push_back(xmlAnswer("<m:GetItemResponse " + kNamespaces + "><m:ResponseMessages><m:GetItemResponseMessage"
                                  " ResponseClass=\"Success\"><m:Items>" + items(fresh, n == 0 ? 20 : 1, true) +
                                  "</m:Items></m:GetItemResponseMessage></m:ResponseMessages></m:GetItemResponse>"));
    }
    serve({{"/EWS/Exchange.asmx", answers}});
    ContactsAccount account("e1");
    account.type = ContactsAccountType::ews;
    account.properties = {{"uri", server_->url("/EWS/Exchange.asmx")}, {"user", "u"}, {"password", "p"}};
    awaitOn(worker_, [account] { return CfgTools::store(ContactsAccountMap{{"e1", account}}); });
    auto service = std::make_shared<EwsContactsService>(account);
    return fetch([service] { return service->getContacts(); });
  }

  // Google: the same page of `persons` persons without resourceName, naming a next one.
  Figures google(std::size_t persons) {
    Json people = Json::array();
    for (std::size_t i = 0; i < persons; i++) {
      people.push_back({{"names", {{{"displayName", "Person " + std::to_string(i)}}}},
                        {"phoneNumbers", {{{"value", "+49531" + std::to_string(100000 + i)}}}}});
    }
    // A single answer instead of a list: its token leads back to the same persons, and without
    // resourceName they carry no id to recognise them by.
    serve({{"/v1/people/me/connections", jsonAnswer({{"connections", people}, {"nextPageToken", "again"}})}});
    setenv(kPeopleApiUrlEnv, server_->url("").c_str(), 1);
    ContactsAccount account("g1");
    account.type = ContactsAccountType::google;
    account.properties = {{"authState", "done"}, {"refreshToken", "rt"}, {"accessToken", "at"}};
    awaitOn(worker_, [account] { return CfgTools::store(ContactsAccountMap{{"g1", account}}); });
    auto service = std::make_shared<GoogleContactsService>(account);
    return fetch([service] { return service->getContacts(); });
  }

 private:
  void serve(const Json& routes) {
    // The old server has to go first, as the new one takes the same port; assigning directly would
    // construct the new one while the old still held it. A new server also starts its count of
    // requests afresh.
    server_.reset();
    server_ = std::make_unique<nettest::HttpsTestServer>(pki_.good, routes, work_.path(), port_);
  }
  template <class F>
  Figures fetch(F start) {
    const auto begin = Clock::now();
    auto result = startOn(worker_, start);
    result.wait();
    Figures f;
    f.seconds = secondsSince(begin);
    f.requests = server_->requests().size();
    // A failed fetch gives an empty result, which is shown as 0 contacts.
    f.contacts = result.get() ? result.get()->size() : 0;
    return f;
  }

  // Members are destroyed from the last to the first, so the temporary home outlives the server,
  // the store and the worker.
  TempHome home_;
  TempDir work_;
  nettest::TestPki pki_;
  // Chosen once for all directories, because Graph's links contain the port before the server that
  // answers them exists.
  int port_ = nettest::unusedPort();
  std::unique_ptr<nettest::HttpsTestServer> server_;
  std::shared_ptr<MemoryConfigStore> store_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<rt::Worker> worker_ = rt::Worker::spawn("main");
};

// One LDAP entry of 256 MiB: the time to the failure and the peak's growth.
bool ldapHugeEntry() {
  // 256 * 1,048,576 = 268,435,456 bytes.
  constexpr std::size_t kPhoto = 256u << 20;
  ldaptest::RawLdapServer server([](int id, const ldaptest::RawLdapServer::Send& send, const std::atomic<bool>&) {
    if (!send(ldaptest::hugeEntryStart(id, kPhoto))) return;
    // The server lives in the measured process, so it sends one small chunk 256 times; holding the
    // whole photo would raise the very peak that is measured.
    const std::string chunk(1 << 20, 'p');
    // The sending is the loop's condition: it ends as soon as a send fails, as happens once the
    // client has closed the connection.
    for (std::size_t sent = 0; sent < kPhoto && send(chunk); sent += chunk.size()) {
    }
  });
  ContactsAccount account("l1");
  account.type = ContactsAccountType::ldap;
  account.properties = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                        {"password", ""}, {"base", "dc=example,dc=org"}};
  auto worker = rt::Worker::spawn("ldap");
  auto service = std::make_shared<LdapContactsService>(account);
  // The peak is reset just before the starting value is read, so what the process used earlier
  // does not hide the growth. A peak going from 40,960 to 51,200 kB counts as 10 MiB.
  resetPeakMemory();
  const std::size_t before = peakMemoryKb();
  const auto begin = Clock::now();
  auto result = startOn(worker, [service] { return service->getContacts(); });
  result.wait();
  const double seconds = secondsSince(begin);
  const double grewMiB = static_cast<double>(peakMemoryKb() - before) / 1024;
  worker->stop();
  worker->join();
  std::printf("%-44s %s after %.2f s, peak %.0f MiB -> %.0f MiB\n", "LDAP: one entry of 256 MiB",
              result.get() ? "read" : "refused", seconds, static_cast<double>(before) / 1024,
              static_cast<double>(before) / 1024 + grewMiB);
  // Passes only if the fetch gave nothing and the peak grew by less than 64 MiB, a quarter of the
  // entry; reading it whole would take at least 256 MiB.
  return !result.get() && grewMiB < 64;
}

}  // namespace

int main() {
  // Runs before Bench is constructed, so the other directories' answers and server are not in
  // memory while the peak is measured.
  bool ok = ldapHugeEntry();
  Bench bench;
  const std::size_t googlePages = 2;
  // The second request brings nothing but the same persons, and the fetch is expected to end
  // there. &= evaluates its right side even when ok is already false, so a failure does not keep
  // the later directories from running.
  ok &= report("Google: the same page of 2,000 unnamed persons", bench.google(2000), googlePages);
  // With 20 contacts a page, 100,000 contacts fill 5,000 pages, which makes 2 * 5,000 - 1 = 9,999
  // wanted requests.
  const std::size_t exchangePages = DirectoryPaging::maxPages(EwsContactsService::kPageSize);
  // FindItem and GetItem a page, but no GetItem once the bound is reached:
  // the fetch fails there.
  ok &= report("Exchange: one new contact a page", bench.exchange(exchangePages), 2 * exchangePages - 1);
  // Graph needs one request a page, so the bound itself is the wanted number.
  const std::size_t graphPages = DirectoryPaging::maxPages(OutlookContactsService::kPageSize);
  ok &= report("Graph: one new contact a page", bench.graph(graphPages), graphPages);
  return ok ? 0 : 1;
}
