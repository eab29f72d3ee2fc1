// The bounds of an LDAP search against a stand-in server on 127.0.0.1 that
// speaks raw BER (support/raw_ldap_server.h): one huge entry, a slow trickle
// of references or entries, a flood of references, too much in all. slapd
// plays the normal path in ldap_contacts_service_test.cc.
#include <atomic>
#include <functional>

#include "contacts/contact.h"
#include "contacts/ldap_contacts_service.h"
#include "directory_test_util.h"
#include "peak_memory.h"
#include "raw_ldap_server.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ldaptest;

class LdapBoundsTest : public ::testing::Test {
 protected:
  TempHome home;
  ScopedWorker worker{"main"};
  contacts_test::LogLines logs;

  void SetUp() override { logs.capture(*worker, {"LdapContactService"}); }
  void TearDown() override { contacts_test::LogLines::release(*worker); }

  std::optional<SourceRecords> fetch(const RawLdapServer& server, LdapLimits limits = LdapLimits()) {
    ContactsAccount account("ldap-account");
    account.type = ContactsAccountType::ldap;
    account.properties = {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                          {"password", ""}, {"base", "dc=example,dc=org"}};
    auto service = std::make_shared<LdapContactsService>(account, limits);
    auto future = startOn(*worker, [service] { return service->getContacts(); });
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("fetch did not end");
    return future.get();
  }
};

// One entry announcing 256 MiB is refused by the length it announces: the
// fetch fails at once, without taking the entry in.
TEST_F(LdapBoundsTest, AnEntryLargerThanTheMessageBoundFailsBeforeItIsRead) {
  constexpr std::size_t kPhoto = 256u << 20;
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    if (!send(hugeEntryStart(id, kPhoto))) return;
    const std::string chunk(1 << 20, 'p');
    for (std::size_t sent = 0; sent < kPhoto; sent += chunk.size()) {
      if (!send(chunk)) return;
    }
  });
  resetPeakMemory();
  const std::size_t before = peakMemoryKb();
  const auto start = Clock::now();
  EXPECT_FALSE(fetch(server));
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_LT(peakMemoryKb() - before, 64u * 1024) << "KiB more at the peak";
  const std::size_t whole = hugeEntryStart(1, kPhoto).size() + kPhoto;
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: An LDAP message of " +
                              std::to_string(whole - berHeader(0x30, whole).size()) +
                              " bytes is larger than 16777216 bytes"))
      << logs.text();
}

// Servers that keep the search going without a silence long enough for the
// silence limit: the fetch fails at its time bound.
TEST_F(LdapBoundsTest, ASearchThatKeepsTricklingEndsAtTheTimeBound) {
  struct Case {
    const char* what;
    RawLdapServer::Play play;
  } cases[] = {
      {"a reference every second", RawLdapServer::trickle(searchReference, 1000ms)},
      {"an entry every two seconds", RawLdapServer::trickle([](int n) { return searchEntry("P" + std::to_string(n)); }, 2000ms)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawLdapServer server(c.play);
    LdapLimits limits;
    limits.time = 3s;
    const auto start = Clock::now();
    EXPECT_FALSE(fetch(server, limits));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: The LDAP search did not end within 3 s"))
        << logs.text();
  }
}

// An answer of more bytes in all than the bound fails the fetch.
TEST_F(LdapBoundsTest, AnAnswerLargerThanTheWholeBoundFails) {
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    for (int n = 0; n < 30; n++) {
      if (!send(ldapMessage(id, searchEntry("P" + std::to_string(n), std::string(100 * 1024, 'p'))))) return;
    }
    send(ldapMessage(id, searchDone()));
  });
  LdapLimits limits;
  limits.bytes = 1 << 20;
  EXPECT_FALSE(fetch(server, limits));
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: The LDAP answer is larger than 1048576 bytes"))
      << logs.text();
}

// References count with the entries: at kMaxDirectoryContacts of them
// together the search ends with the entries read, and one warning.
TEST_F(LdapBoundsTest, ReferencesCountTowardsTheBoundOfEntries) {
  constexpr int kHalf = static_cast<int>(kMaxDirectoryContacts) * 3 / 5;
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    std::string batch;
    auto references = [&](int count) {
      for (int n = 0; n < count; n++) {
        batch += ldapMessage(id, searchReference(n));
        if (batch.size() > (1 << 16) && !send(std::exchange(batch, std::string()))) return false;
      }
      return true;
    };
    if (!references(kHalf)) return;
    batch += ldapMessage(id, searchEntry("First"));
    if (!references(kHalf)) return;
    batch += ldapMessage(id, searchEntry("Second")) + ldapMessage(id, searchDone());
    send(batch);
  });
  auto result = fetch(server);
  ASSERT_TRUE(result) << logs.text();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(std::get<LdapEntry>(result->front()).dn, "cn=First,dc=example,dc=org");
  EXPECT_TRUE(logs.startsWith("WARNING getContacts: stopped at " + std::to_string(kMaxDirectoryContacts) +
                              " entries and references"))
      << logs.text();
}

}  // namespace
