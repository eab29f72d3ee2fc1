// The LDAP directory against a real slapd on 127.0.0.1 (started like the
// tests start it): fetching 5,000 entries with LdapContactsService next to
// ldapsearch running the same search against the same server. The service
// should need at most twice ldapsearch's time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <vector>

#include "contacts/ldap_contacts_service.h"
#include "runtime/worker.h"
#include "slapd_server.h"
#include "temp_home.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace contacts;

constexpr int kEntries = 5000;
constexpr int kRounds = 7;

// Takes its own copy, so the caller's order stays as measured. The vector must not be empty; for
// an even count this is the upper of the two middle values, while the seven rounds here give index
// 3, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TempHome home;
  TempDir dir;
  nettest::TestCa ca(dir.path(), "bench-ca");
  auto cert = ca.issue("slapd", {"localhost"}, {"127.0.0.1"});
  std::string ldif = ldaptest::baseLdif();
  // The index makes each person distinct: entry 7 gets +49 531 100007 and +49 170 200007.
  for (int i = 0; i < kEntries; ++i) {
    std::string n = std::to_string(i);
    ldif += ldaptest::personLdif(ldaptest::kSuffix, "Person " + n,
                                 "givenName: Given " + n + "\ndisplayName: Person " + n + "\ncompany: ACME\n"
                                 "telephoneNumber: +49 531 " + std::to_string(100000 + i) + "\nmobile: +49 170 " +
                                     std::to_string(200000 + i) + "\nmail: p" + n + "@example.org\n");
  }
  // Declared after the directory it lives in, so it is destroyed before that directory is.
  ldaptest::SlapdServer server(dir.path() / "slapd", ldif, cert);

  ContactsAccount account("bench");
  account.type = ContactsAccountType::ldap;
  // Empty bind name and password match ldapsearch's -x without -D, so both sides search
  // anonymously.
  account.properties = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                        {"password", ""}, {"base", ldaptest::kSuffix}};
  auto worker = rt::Worker::spawn("bench");
  std::vector<double> service, tool;
  size_t got = 0;
  std::string attrs;
  for (const auto& a : LdapContactsService::defaultAttrs()) attrs += " " + a;
  // Asks for the service's own default attributes and filter, so that both fetch the same data.
  // Size and time limits are lifted, the quotes keep the shell from interpreting the filter, and
  // /dev/null keeps terminal output out of the timing.
  std::string command = "ldapsearch -x -LLL -H ldap://127.0.0.1:" + std::to_string(server.port()) + " -b " +
                        ldaptest::kSuffix + " -a never -z 0 -l 0 '" + LdapContactsService::kDefaultFilter + "'" +
                        attrs + " >/dev/null";
  for (int round = 0; round < kRounds; ++round) {
    // The clock covers building the service and the hop to the worker, as ldapsearch's time below
    // covers starting a shell and a process.
    auto start = Clock::now();
    std::promise<size_t> done;
    auto s = std::make_shared<LdapContactsService>(account);
    // The promise is captured by reference because this thread waits for it below. A missing
    // result counts as 0 entries, which fails the check at the end.
    worker->post([&done, s] {
      auto task = s->getContacts();
      task.onDone([&done, task] { done.set_value(task.result() ? task.result()->size() : 0); });
    });
    got = done.get_future().get();
    service.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "ldapsearch failed\n");
      return 1;
    }
    tool.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  worker->stop();
  worker->join();
  double ours = median(service), theirs = median(tool);
  std::printf("entries: %zu (of %d + 1 container)\n", got, kEntries);
  std::printf("LdapContactsService: %.1f ms (median of %d)\n", ours, kRounds);
  std::printf("ldapsearch:          %.1f ms (median of %d)\n", theirs, kRounds);
  std::printf("ratio: %.2f (limit 2.0) %s\n", ours / theirs, ours <= 2 * theirs ? "PASS" : "FAIL");
  // Success needs both the count and the time: 5,001 entries, the persons plus their container,
  // and for example 30 ms against 15 ms still passes. The count is that of the last round only.
  return got == kEntries + 1 && ours <= 2 * theirs ? 0 : 1;
}
