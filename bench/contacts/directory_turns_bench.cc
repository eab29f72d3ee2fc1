// How long a directory of 100,000 ordinary contacts holds the contacts
// manager's worker (the GTK main thread in the program). The manager
// refreshes one account against a real server on 127.0.0.1: slapd for LDAP,
// the tests' HTTPS server as Exchange (FindItem pages of 20, as Exchange
// hands them out), Graph (pages of 1,000) and Google (pages of 2,000). A job
// posted to the worker every 5 ms measures how long it waited for its turn,
// through the refresh, the contacts page's list (getContacts) and what
// follows (the offline copy). Of each wait, the part the worker held is the
// wait less the time the worker's thread stood ready for a core
// (schedstat): on a loaded machine a wait is longer than what the program
// held, so an idle worker beside is probed alike (control). Prints the
// longest wait, the longest hold, the control's longest wait, the
// refresh's time, the contacts shown and the resident memory before, at
// the peak and after; exit code 1 when a hold reaches 50 ms or not every
// contact is shown.
//
//   contacts_directory_turns_bench [ldap|exchange|graph|google ...] [--contacts N] [--warnings]
//
// On the development machine (8 cores, pinned to 4, builds and fuzzers
// beside), 100,000 contacts. Longest turn before the answers were read off
// the worker → after: LDAP 5,681 → 52 ms, Google 1,552 → 141 ms, Graph
// 1,456 → 195 ms. Then the worker still freed the ids a paged fetch took
// (Google 201–216 ms turns, 167 ms of one in a profile; Graph 59–196 ms;
// Exchange 349 ms, LDAP 59 ms). With those freed off the worker and the
// page's list split by star while merged, longest hold: LDAP 10–33 ms,
// Google 6–16 ms (30–39 ms with the ids freed on the worker), Graph
// 17–26 ms, Exchange 40 ms (102 and 119 ms in two earlier runs, the
// worker not running during those holds in a profile: not found yet); the
// idle worker's waits 15–1,120 ms, its holds 1–26 ms. Peak memory, one
// directory a process: LDAP 599–661, Google 607–634, Graph 517, Exchange
// 576 MiB (from 43–102 MiB).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "config/cfg_tools.h"
#include "connected_graph_account.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_addresses.h"
#include "contacts/oauth_client.h"
#include "contacts/outlook_contacts_service.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "peak_memory.h"
#include "runtime/clock.h"
#include "slapd_server.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace contacts;

constexpr auto kGoal = std::chrono::milliseconds(50);
const Clock::time_point kStart = Clock::now();

double seconds(Clock::time_point at) { return std::chrono::duration<double>(at - kStart).count(); }

std::string digits(std::size_t i) { return std::to_string(1000000 + i); }

Json jsonAnswer(const Json& body) {
  return Json{{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", body.dump()}};
}

struct Figures {
  std::chrono::milliseconds longest{0};
  std::chrono::milliseconds held{0};
  std::chrono::milliseconds control{0};
  std::chrono::milliseconds controlHeld{0};
  double seconds = 0;
  std::size_t shown = 0;
  std::size_t beforeKb = 0;
  std::size_t peakKb = 0;
  std::size_t afterKb = 0;
};

// The time the calling thread has stood ready for a core, from schedstat.
Clock::duration readyTime(const std::string& schedstat) {
  std::ifstream in(schedstat);
  unsigned long long running = 0;
  unsigned long long waiting = 0;
  in >> running >> waiting;
  return std::chrono::nanoseconds(waiting);
}

// The longest wait of a job posted to `worker` every 5 ms until stopped,
// and the longest part of a wait the worker held (not ready for a core).
class TurnProbe {
 public:
  TurnProbe(std::shared_ptr<rt::Worker> worker, bool verbose) : worker_(std::move(worker)), verbose_(verbose) {
    std::promise<long> tid;
    worker_->post([&tid] { tid.set_value(static_cast<long>(gettid())); });
    schedstat_ = "/proc/self/task/" + std::to_string(tid.get_future().get()) + "/schedstat";
    thread_ = std::thread([this] { run(); });
  }
  ~TurnProbe() { stop(); }
  void stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::milliseconds longest() const { return std::chrono::duration_cast<std::chrono::milliseconds>(longest_); }
  std::chrono::milliseconds held() const { return std::chrono::duration_cast<std::chrono::milliseconds>(held_); }

 private:
  struct Served {
    Clock::time_point at;
    Clock::duration ready;
  };
  void run() {
    while (!stopped_) {
      auto served = std::make_shared<std::promise<Served>>();
      auto future = served->get_future();
      const auto readyBefore = readyTime(schedstat_);
      const auto posted = Clock::now();
      worker_->post([served, path = schedstat_] { served->set_value({Clock::now(), readyTime(path)}); });
      const Served at = future.get();
      const auto waited = at.at - posted;
      const auto held = waited - (at.ready - readyBefore);
      if (verbose_ && waited > std::chrono::milliseconds(30)) {
        std::fprintf(stderr, "%.3f: a turn of %lld ms, %lld ms held\n", seconds(posted),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
      }
      longest_ = std::max(longest_, waited);
      held_ = std::max(held_, held);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::shared_ptr<rt::Worker> worker_;
  bool verbose_;
  std::string schedstat_;
  std::atomic<bool> stopped_{false};
  Clock::duration longest_{};
  Clock::duration held_{};
  std::thread thread_;
};

class Bench {
 public:
  Bench(std::size_t contacts, bool verbose) : contacts_(contacts), verbose_(verbose) {
    nettest::trustAsMakerRoot(pki_.maker.certPath());
  }
  ~Bench() { nettest::forgetMakerRoot(); }

  Figures ldap() {
    std::string ldif = ldaptest::baseLdif();
    // The container "ou=people" is an entry of the search too.
    for (std::size_t i = 0; i + 1 < contacts_; i++) {
      const std::string n = std::to_string(i);
      ldif += ldaptest::personLdif(ldaptest::kSuffix, "Person " + n,
                                   "sn: Family " + n + "\ngivenName: Given " + n + "\ndisplayName: Given " + n +
                                       " Family " + n + "\ncompany: ACME\ntelephoneNumber: +49 531 " + digits(i) +
                                       "\nmobile: +49 170 " + digits(i) + "\nmail: p" + n + "@example.org\n");
    }
    TempDir dir;
    nettest::TestCa ca(dir.path(), "bench-ca");
    ldaptest::SlapdServer server(dir.path() / "slapd", ldif, ca.issue("slapd", {"localhost"}, {"127.0.0.1"}));
    ldif.clear();
    ContactsAccount account("l1");
    account.type = ContactsAccountType::ldap;
    account.properties = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                          {"password", ""}, {"base", ldaptest::kSuffix}};
    return refresh(account);
  }

  Figures exchange() {
    serve({{"/EWS/Exchange.asmx",
            {{"ews", {{"user", "u"}, {"password", "p"}, {"contacts", static_cast<int>(contacts_)}}}}}});
    ContactsAccount account("e1");
    account.type = ContactsAccountType::ews;
    // Connected, as the account settings leave it: the fetch's own "done"
    // is then no change of the account (which would start it again).
    account.properties = {{"uri", server_->url("/EWS/Exchange.asmx")},
                          {"user", "u"},
                          {"password", "p"},
                          {ContactsAccount::kAuthStateKey, "done"}};
    return refresh(account);
  }

  Figures graph() {
    constexpr std::size_t kPage = 1000;
    Json pages = Json::array();
    for (std::size_t from = 0; from < contacts_; from += kPage) {
      Json values = Json::array();
      for (std::size_t i = from; i < std::min(from + kPage, contacts_); i++) {
        const std::string n = std::to_string(i);
        values.push_back({{"id", "AAMkAGI2-" + n},
                          {"displayName", "Given " + n + " Family " + n},
                          {"givenName", "Given " + n},
                          {"surname", "Family " + n},
                          {"companyName", "ACME"},
                          {"homePhones", Json::array()},
                          {"mobilePhone", "+49 170 " + digits(i)},
                          {"businessPhones", {"+49 531 " + digits(i)}},
                          {"categories", Json::array()}});
      }
      Json page = {{"value", std::move(values)}};
      if (from + kPage < contacts_) {
        page["@odata.nextLink"] =
            "https://localhost:" + std::to_string(port_) + "/v1.0/me/contacts?skip=" + std::to_string(from + kPage);
      }
      pages.push_back(jsonAnswer(page));
    }
    serve({{"/v1.0/me/contacts", pages}});
    setenv(kGraphUrlEnv, server_->url("").c_str(), 1);
    const ContactsAccount account = connectedGraphAccount("o1", server_->url("/token"));
    return refresh(account);
  }

  Figures google() {
    constexpr std::size_t kPage = 2000;
    Json pages = Json::array();
    for (std::size_t from = 0; from < contacts_; from += kPage) {
      Json people = Json::array();
      for (std::size_t i = from; i < std::min(from + kPage, contacts_); i++) {
        const std::string n = std::to_string(i);
        people.push_back({{"resourceName", "people/c" + n},
                          {"etag", "%EgUBAgMFByIMR" + n},
                          {"names", {{{"displayName", "Given " + n + " Family " + n},
                                      {"givenName", "Given " + n},
                                      {"familyName", "Family " + n}}}},
                          {"organizations", {{{"name", "ACME"}, {"current", true}}}},
                          {"phoneNumbers", {{{"value", "+49 531 " + digits(i)}, {"type", "work"}},
                                            {{"value", "+49 170 " + digits(i)}, {"type", "mobile"}}}},
                          {"emailAddresses", {{{"value", "p" + n + "@example.org"}}}},
                          {"memberships", {{{"contactGroupMembership",
                                              {{"contactGroupResourceName", "contactGroups/myContacts"}}}}}}});
      }
      Json page = {{"connections", std::move(people)}};
      if (from + kPage < contacts_) page["nextPageToken"] = "page" + std::to_string(from + kPage);
      pages.push_back(jsonAnswer(page));
    }
    serve({{"/v1/people/me/connections", pages}});
    setenv(kPeopleApiUrlEnv, server_->url("").c_str(), 1);
    ContactsAccount account("g1");
    account.type = ContactsAccountType::google;
    account.properties = {{"authState", "done"}, {"refreshToken", "rt"}, {"accessToken", "at"}};
    return refresh(account);
  }

 private:
  void serve(const Json& routes) {
    server_.reset();
    server_ = std::make_unique<nettest::HttpsTestServer>(pki_.good, routes, work_.path(), port_);
  }

  // A fresh main worker and manager per directory: what one leaves running
  // (Graph's photos) does not reach the next. The account is stored once
  // the manager runs: that store starts its first fetch, as a new account
  // does.
  Figures refresh(const ContactsAccount& account) {
    auto store = std::make_shared<MemoryConfigStore>();
    auto main = rt::Worker::spawn("main");
    runOn(main, [verbose = verbose_] {
      logging::setWorkerLevel(verbose ? logging::Level::FINE : logging::Level::SEVERE);
      if (verbose) {
        logging::setWorkerRecordSink(
            [](const logging::LogRecord& r) { std::fprintf(stderr, "%.3f %s\n", seconds(Clock::now()), r.message.c_str()); });
      }
    });
    installMemoryConfig(main, store);
    auto manager = runOn(main, [] {
      auto m = std::shared_ptr<ContactsManager>(new ContactsManager(), [](ContactsManager* p) { delete p; });
      m->setup(nullptr, false);
      return m;
    });
    awaitOn(main, [manager] { return manager->ready(); });
    awaitOn(main, [manager] { return manager->cache().localContactsLoaded(); });
    Figures f;
    f.beforeKb = residentMemoryKb();
    resetPeakMemory();
    auto idle = rt::Worker::spawn("idle");
    TurnProbe probe(main, verbose_);
    TurnProbe control(idle, false);
    const auto begin = Clock::now();
    awaitOn(main, [account] { return CfgTools::store(ContactsAccountMap{{account.uuid, account}}); });
    const auto kind = contactTypeOfAccount(account.type);
    auto shownNow = [&] {
      return runOn(main, [manager, account, kind] { return manager->cache().countByAccount(kind, &account); });
    };
    // Until every contact is shown (a partial list comes after 3 s) and the
    // fetch has stored what it tells of itself.
    while (Clock::now() - begin < std::chrono::minutes(20) &&
           (shownNow() < contacts_ || runOn(main, [manager] { return manager->isFetching(); }))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // The page asks for the list, as it does after each change; then what
    // the fetch left to do (the offline copy, the settings' reloads).
    for (int i = 0; i < 3; i++) {
      f.shown = runOn(main, [manager] { return manager->getContacts(true).size(); });
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    probe.stop();
    control.stop();
    f.longest = probe.longest();
    f.held = probe.held();
    f.control = control.longest();
    f.controlHeld = control.held();
    idle->stop();
    idle->join();
    f.peakKb = peakMemoryKb();
    f.afterKb = residentMemoryKb();
    runOn(main, [&manager] {
      manager.reset();
      OutlookContactsService::dropInstances();
    });
    main->stop();
    main->join();
    return f;
  }

  static ContactType contactTypeOfAccount(ContactsAccountType type) {
    switch (type) {
      case ContactsAccountType::ldap: return ContactType::ldap;
      case ContactsAccountType::google: return ContactType::google;
      case ContactsAccountType::ews: return ContactType::ews;
      default: return ContactType::outlook;
    }
  }

  std::size_t contacts_;
  bool verbose_;
  TempHome home_;
  TempDir work_;
  nettest::TestPki pki_;
  int port_ = nettest::unusedPort();
  std::unique_ptr<nettest::HttpsTestServer> server_;
};

bool report(const char* what, const Figures& f, std::size_t contacts) {
  std::printf("%-9s %6zu of %6zu contacts shown, refresh %6.1f s, longest turn %5lld ms (held %lld ms, "
              "an idle worker's %lld ms, held %lld ms), memory %4zu -> peak %4zu -> %4zu MiB\n",
              what, f.shown, contacts, f.seconds, static_cast<long long>(f.longest.count()),
              static_cast<long long>(f.held.count()), static_cast<long long>(f.control.count()),
              static_cast<long long>(f.controlHeld.count()), f.beforeKb >> 10,
              f.peakKb >> 10, f.afterKb >> 10);
  std::fflush(stdout);
  return f.shown == contacts && f.held < kGoal;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> kinds;
  std::size_t contacts = 100'000;
  bool verbose = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--warnings") == 0) {
      verbose = true;
    } else if (std::strcmp(argv[i], "--contacts") == 0 && i + 1 < argc) {
      contacts = std::strtoul(argv[++i], nullptr, 10);
    } else {
      kinds.emplace_back(argv[i]);
    }
  }
  if (kinds.empty()) kinds = {"ldap", "exchange", "google", "graph"};
  Bench bench(contacts, verbose);
  bool ok = true;
  for (const auto& kind : kinds) {
    if (kind == "ldap") ok &= report("LDAP", bench.ldap(), contacts);
    if (kind == "exchange") ok &= report("Exchange", bench.exchange(), contacts);
    if (kind == "google") ok &= report("Google", bench.google(), contacts);
    if (kind == "graph") ok &= report("Graph", bench.graph(), contacts);
  }
  return ok ? 0 : 1;
}
