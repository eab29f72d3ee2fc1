// The bounds of an LDAP search against a stand-in server on 127.0.0.1 that
// speaks raw BER (support/raw_ldap_server.h): one huge entry, a slow trickle
// of references or entries, a flood of references, too much in all. A bound
// reached fails the fetch and is told in the account's errorMsg; through the
// contacts manager, the contacts shown before stay. slapd plays the normal
// path in ldap_contacts_service_test.cc.
#include <atomic>
#include <functional>

#include "config/cfg_tools.h"
#include "contacts/contact.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_stop.h"
#include "contacts/ldap_contacts_service.h"
#include "l10n/s.h"
#include "directory_manager_fixture.h"
#include "directory_test_util.h"
#include "memory_config_box.h"
#include "peak_memory.h"
#include "raw_ldap_server.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ldaptest;
using Kind = DirectoryStop::Kind;
using contacts_test::ldapAccount;

// Sends `count` references in batches; false once the client is gone.
bool sendReferences(int id, const RawLdapServer::Send& send, int count, std::string& batch) {
  for (int n = 0; n < count; n++) {
    batch += ldapMessage(id, searchReference(n));
    if (batch.size() > (1 << 16) && !send(std::exchange(batch, std::string()))) return false;
  }
  return true;
}

class LdapBoundsTest : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker{"main"};
  contacts_test::LogLines logs;

  void SetUp() override {
    installMemoryConfig(*worker, store);
    logs.capture(*worker, {"LdapContactService"});
  }
  void TearDown() override { contacts_test::LogLines::release(*worker); }

  // A fetch of the account "ldap-account", stored with the failure it told
  // from an earlier fetch.
  std::optional<SourceRecords> fetch(const RawLdapServer& server, LdapLimits limits = LdapLimits()) {
    ContactsAccount account = ldapAccount("ldap-account", server);
    account.properties.set(kErrorMsgKey, "told before");
    EXPECT_TRUE(awaitOn(*worker, [account] { return CfgTools::store(ContactsAccountMap{{account.uuid, account}}); }));
    auto service = std::make_shared<LdapContactsService>(account, limits);
    auto future = startOn(*worker, [service] { return service->getContacts(); });
    if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("fetch did not end");
    return future.get();
  }
  // The stored errorMsg of the account, "<none>" without one.
  std::string errorMsg() {
    auto accounts = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
    const ContactsAccount* account = accounts.find("ldap-account");
    const std::string* text = account ? account->properties.find(kErrorMsgKey) : nullptr;
    return text ? *text : "<none>";
  }
  std::string told(DirectoryStop stop) {
    return runOn(*worker, [stop] { return stop.text(); });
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
  EXPECT_EQ(errorMsg(), told({Kind::bytes, LdapLimits().messageBytes}));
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
    EXPECT_EQ(errorMsg(), told({Kind::time, 3}));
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
  EXPECT_EQ(errorMsg(), told({Kind::bytes, 1 << 20}));
}

// References count with the entries: at kMaxDirectoryContacts of them
// together the search ends with one warning, and fails (before, the entries
// read were taken as the whole directory).
TEST_F(LdapBoundsTest, ReferencesCountTowardsTheBoundOfEntries) {
  constexpr int kHalf = static_cast<int>(kMaxDirectoryContacts) * 3 / 5;
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    std::string batch;
    if (!sendReferences(id, send, kHalf, batch)) return;
    batch += ldapMessage(id, searchEntry("First"));
    if (!sendReferences(id, send, kHalf, batch)) return;
    batch += ldapMessage(id, searchEntry("Second")) + ldapMessage(id, searchDone());
    send(batch);
  });
  EXPECT_FALSE(fetch(server));
  EXPECT_TRUE(logs.startsWith("WARNING getContacts: stopped at " + std::to_string(kMaxDirectoryContacts) +
                              " entries and references"))
      << logs.text();
  EXPECT_EQ(errorMsg(), told({Kind::contacts, kMaxDirectoryContacts}));
}

// What one search brings, told on the account: a size limit of the
// server's own with the entries and references it sent (not "more than 3
// contacts"), a connection closed in the middle, entries larger than a
// contact holds (left out, the rest kept: 16 entries of 15 MiB names are
// no 16 contacts), and a large directory of entries and references.
TEST_F(LdapBoundsTest, WhatASearchBringsIsToldOnTheAccount) {
  constexpr int kHalf = static_cast<int>(kMaxDirectoryContacts) / 2;
  const std::string hugeName(15u << 20, 'n');
  struct Case {
    const char* what;
    std::function<void(int, const RawLdapServer::Send&)> play;
    bool closeAfterPlay;
    std::optional<std::size_t> contacts;  // none: the fetch fails
    std::function<std::string()> told;    // the account's errorMsg
  } cases[] = {
      {"a size limit after 3 entries and 99,997 references",
       [](int id, const RawLdapServer::Send& send) {
         std::string batch;
         for (const char* name : {"Ann", "Bob", "Cid"}) batch += ldapMessage(id, searchEntry(name));
         if (!sendReferences(id, send, static_cast<int>(kMaxDirectoryContacts) - 3, batch)) return;
         send(batch + ldapMessage(id, searchDone(4)));
       },
       false, std::nullopt, [&] { return told({Kind::serverSizeLimit, kMaxDirectoryContacts}); }},
      {"the connection closed after Ann",
       [](int id, const RawLdapServer::Send& send) { send(ldapMessage(id, searchEntry("Ann"))); }, true,
       std::nullopt, [&] { return told({Kind::connectionLost}); }},
      {"an entry with a name of 15 MiB between Ann and Bob",
       [&hugeName](int id, const RawLdapServer::Send& send) {
         send(ldapMessage(id, searchEntry("Ann")) + ldapMessage(id, searchEntry(hugeName, "", "cn=Huge,dc=example,dc=org")) +
              ldapMessage(id, searchEntry("Bob")) + ldapMessage(id, searchDone()));
       },
       false, 2, [&] { return runOn(*worker, [] { return S::current().directoryEntriesLeftOut(1); }); }},
      {"16 entries with names of 15 MiB",
       [&hugeName](int id, const RawLdapServer::Send& send) {
         for (int n = 0; n < 16; n++) {
           const std::string dn = "cn=Huge" + std::to_string(n) + ",dc=example,dc=org";
           if (!send(ldapMessage(id, searchEntry(hugeName, "", dn)))) return;
         }
         send(ldapMessage(id, searchDone()));
       },
       false, 0, [&] { return runOn(*worker, [] { return S::current().directoryEntriesLeftOut(16); }); }},
      {"50,000 entries and 50,000 references",
       [](int id, const RawLdapServer::Send& send) {
         std::string batch;
         for (int n = 0; n < kHalf; n++) {
           batch += ldapMessage(id, searchEntry("P" + std::to_string(n))) + ldapMessage(id, searchReference(n));
           if (batch.size() > (1 << 16) && !send(std::exchange(batch, std::string()))) return;
         }
         send(batch + ldapMessage(id, searchDone()));
       },
       false, kHalf, [] { return std::string("<none>"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawLdapServer server([&c](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) { c.play(id, send); },
                         c.closeAfterPlay);
    auto result = fetch(server);
    if (c.contacts) {
      ASSERT_TRUE(result) << logs.text();
      EXPECT_EQ(result->size(), *c.contacts);
    } else {
      EXPECT_FALSE(result);
    }
    EXPECT_EQ(errorMsg(), c.told());
  }
}

// A complete search takes back the failure told before.
TEST_F(LdapBoundsTest, ACompleteSearchRemovesTheFailureTold) {
  RawLdapServer server([](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
    send(ldapMessage(id, searchEntry("Ann")) + ldapMessage(id, searchDone()));
  });
  auto result = fetch(server);
  ASSERT_TRUE(result) << logs.text();
  EXPECT_EQ(result->size(), 1u);
  EXPECT_EQ(errorMsg(), "<none>");
}

// The contacts manager of the main worker with the LDAP directory against
// the stand-in server: the first search lists Ann and Bob, the second meets
// a server that leads it on.
class LdapManagerBoundsTest : public contacts_test::DirectoryManagerFixture {
 protected:
  void SetUp() override {
    DirectoryManagerFixture::SetUp();
    registerLdapDirectory();  // in place of the fixture's scripted one
  }
  std::vector<std::string> names(const ContactsAccount& acc) {
    return runOn(*main, [this, acc] {
      std::vector<std::string> out;
      for (const auto& c : manager->cache().getByAccount(ContactType::ldap, &acc)) out.push_back(c->getTheName().value_or("-"));
      std::sort(out.begin(), out.end());
      return out;
    });
  }
  // A full cycle, as the contacts page's refresh runs it: answers come in
  // real time, the manager's waits pass in virtual time. The accounts whose
  // query failed.
  std::vector<std::string> refresh() {
    auto result = startOn(*main, [m = manager] { return m->refreshContacts(); });
    for (int i = 0; i < 120 && !ready(result); i++) {
      waitUntil(
          [&] {
            settle(*main);
            return ready(result);
          },
          200ms);
      if (!ready(result)) tick(1);
    }
    std::vector<std::string> failed;
    if (!ready(result)) {
      ADD_FAILURE() << "the cycle did not end";
      return failed;
    }
    for (const auto& acc : result.get()) failed.push_back(acc.uuid);
    return failed;
  }
};

// "Ann" and "Bob", then a search that does not end well: the account keeps
// showing Ann and Bob (its offline copy), the refresh reports it, and a
// bound reached is told on the account. Also when the search ran past the
// manager's 3 s and its first entries were shown meanwhile: that partial
// list never becomes the copy.
TEST_F(LdapManagerBoundsTest, AnnAndBobStayWhenTheNextSearchMeetsABound) {
  struct Case {
    const char* what;
    std::function<void(int, const RawLdapServer::Send&)> second;
    bool closeAfterPlay;
    std::optional<DirectoryStop> told;
  } cases[] = {
      {"references without end",
       [](int id, const RawLdapServer::Send& send) {
         std::string batch;
         while (sendReferences(id, send, 1000, batch)) {
         }
       },
       false, DirectoryStop{Kind::contacts, kMaxDirectoryContacts}},
      {"Ann, then references without end",
       [](int id, const RawLdapServer::Send& send) {
         std::string batch = ldapMessage(id, searchEntry("Ann"));
         while (sendReferences(id, send, 1000, batch)) {
         }
       },
       false, DirectoryStop{Kind::contacts, kMaxDirectoryContacts}},
      // Slow enough that the manager shows Ann after its 3 s.
      {"Ann, then references slowly to the bound",
       [](int id, const RawLdapServer::Send& send) {
         std::string batch = ldapMessage(id, searchEntry("Ann"));
         send(std::exchange(batch, std::string()));
         std::this_thread::sleep_for(1500ms);
         for (int n = 0; n < 100 && sendReferences(id, send, 1000, batch) && send(std::exchange(batch, {})); n++) {
           std::this_thread::sleep_for(40ms);
         }
       },
       false, DirectoryStop{Kind::contacts, kMaxDirectoryContacts}},
      {"Ann, then the server lost",
       [](int id, const RawLdapServer::Send& send) {
         send(ldapMessage(id, searchEntry("Ann")));
         std::this_thread::sleep_for(2500ms);
       },
       true, DirectoryStop{Kind::connectionLost}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto searches = std::make_shared<std::atomic<int>>(0);
    RawLdapServer server(
        [searches, second = c.second](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
          if ((*searches)++ == 0) {
            send(ldapMessage(id, searchEntry("Ann")) + ldapMessage(id, searchEntry("Bob")) +
                 ldapMessage(id, searchDone()));
          } else {
            second(id, send);
          }
        },
        c.closeAfterPlay);
    const ContactsAccount acc = ldapAccount("l1", server);
    manageOnly(acc);
    ASSERT_TRUE(waitUntil(
        [&] {
          settle(*main);
          return names(acc) == std::vector<std::string>{"Ann", "Bob"} && !fetching() &&
                 CfgTools::castMap<std::string, std::vector<std::string>>(store->get("syncContacts")).contains("l1");
        },
        20s));

    EXPECT_EQ(refresh(), std::vector<std::string>{"l1"});
    EXPECT_EQ(names(acc), (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(storedErrorMsg("l1"), c.told ? runOn(*main, [&] { return c.told->text(); }) : "<none>");
    EXPECT_EQ(server.connections(), 2);
    drop(*main, manager);
  }
}

}  // namespace
