// The offline copies of directory contacts hold whatever a server sent:
// LDAP names that are no UTF-8 (from the raw stand-in on 127.0.0.1) and an
// Exchange answer whose envelope declares a long namespace. A fetch cycle
// that ends in an error is a failed fetch of that account only.
#include <atomic>
#include <functional>

#include "config/cfg_tools.h"
#include "contacts/contact.h"
#include "contacts/contact_helper.h"
#include "contacts/contacts_manager.h"
#include "contacts/directory_stop.h"
#include "contacts/ldap_contacts_service.h"
#include "directory_manager_fixture.h"
#include "helper/json_helper.h"
#include "l10n/s.h"
#include "raw_ldap_server.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;
using namespace std::chrono_literals;
using namespace ldaptest;
using contacts_test::ldapAccount;

// An entry of that DN with one attribute of that name and value.
std::string entryNamed(const std::string& dn, const std::string& attribute, const std::string& value) {
  std::string attributes = berTlv(0x30, berTlv(0x04, "cn") + berTlv(0x31, berTlv(0x04, "Bob")));
  attributes += berTlv(0x30, berTlv(0x04, attribute) + berTlv(0x31, berTlv(0x04, value)));
  return berTlv(0x64, berTlv(0x04, dn) + berTlv(0x30, attributes));
}

class DirectoryCopyTest : public contacts_test::DirectoryManagerFixture {
 protected:
  std::vector<std::string> storedCopy(const std::string& uuid) {
    auto copies = CfgTools::castMap<std::string, std::vector<std::string>>(store->get("syncContacts"));
    const auto* texts = copies.find(uuid);
    return texts ? *texts : std::vector<std::string>{};
  }
  // The contacts page asks for the list now and then, which starts a fetch
  // when one is due.
  void askForContactsFor(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      runOn(*main, [this] { manager->getContacts(false); });
      settle(*main);
      std::this_thread::sleep_for(50ms);
    }
  }
};

// A DN, an attribute name or a value that is no UTF-8: the copy is written
// and reads back, and the server is asked once, not again and again.
TEST_F(DirectoryCopyTest, LdapTextsThatAreNoUtf8AreWrittenToTheCopy) {
  registerLdapDirectory();
  struct Case {
    const char* what;
    std::string entry;
  } cases[] = {
      {"DN", entryNamed("cn=B\xff" "ob,dc=example,dc=org", "mail", "bob@example.org")},
      {"attribute name", entryNamed("cn=Bob,dc=example,dc=org", "x-\xff", "v")},
      {"value", entryNamed("cn=Bob,dc=example,dc=org", "mail", "b\xffob")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawLdapServer server([entry = c.entry](int id, const RawLdapServer::Send& send, const std::atomic<bool>&) {
      send(ldapMessage(id, searchEntry("Ann")) + ldapMessage(id, entry) + ldapMessage(id, searchDone()));
    });
    const ContactsAccount acc = ldapAccount("l1", server);
    manageOnly(acc);
    ASSERT_TRUE(waitUntil(
        [&] {
          settle(*main);
          return !fetching() && server.connections() >= 1;
        },
        20s));
    askForContactsFor(1500ms);
    EXPECT_EQ(server.connections(), 1);
    std::vector<std::string> copy = storedCopy("l1");
    ASSERT_EQ(copy.size(), 2u);
    SyncContactsMap copies;
    copies.set("l1", copy);
    SourceRecords back = ContactHelper::readCopy(copies, acc);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(storedErrorMsg("l1"), "<none>");
    drop(*main, manager);
  }
}

// A directory service whose fetch ends in an error of its own.
class ThrowingDirectory : public DirectoryService {
 public:
  explicit ThrowingDirectory(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  rt::Task<std::optional<SourceRecords>> getContacts() override {
    (*calls_)++;
    throw std::runtime_error("an answer the service could not take");
    co_return std::nullopt;
  }
  std::optional<SourceRecords> getCurrentQueryContacts() override { return std::nullopt; }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

class OneEntryDirectory : public DirectoryService {
 public:
  rt::Task<std::optional<SourceRecords>> getContacts() override {
    co_return SourceRecords{SourceRecord(contacts_test::ldapRecord("Carl", "3"))};
  }
  std::optional<SourceRecords> getCurrentQueryContacts() override { return std::nullopt; }
};

// The failing account is told, with the reason and in the user's language,
// and tried again only when a fetch is due; the account after it is still
// fetched. (It was told in English without a reason.)
TEST_F(DirectoryCopyTest, ACycleThatEndsInAnErrorIsAFailedFetchOfThatAccount) {
  runOn(*main, [] { S::load("de_DE"); });
  auto calls = std::make_shared<std::atomic<int>>(0);
  runOn(*main, [calls] {
    setDirectoryServiceFactory(ContactsAccountType::ldap,
                               [calls](const ContactsAccount& account, const ContactsAccountMap&,
                                       bool) -> std::shared_ptr<DirectoryService> {
                                 if (account.uuid == "bad") return std::make_shared<ThrowingDirectory>(calls);
                                 return std::make_shared<OneEntryDirectory>();
                               });
  });
  ContactsAccount bad = contacts_test::account("bad", ContactsAccountType::ldap);
  ContactsAccount good = contacts_test::account("good", ContactsAccountType::ldap);
  manager = makeManager(*main);
  storeMap(ContactsAccountMap{{"bad", bad}, {"good", good}});
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(*main);
        return calls->load() >= 1 && !fetching();
      },
      20s));
  askForContactsFor(500ms);
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(storedErrorMsg("bad"), runOn(*main, [] {
              return DirectoryStop::ofFailure("an answer the service could not take").text();
            }));
  auto names = runOn(*main, [this, good] {
    std::vector<std::string> out;
    for (const auto& c : manager->cache().getByAccount(ContactType::ldap, &good)) out.push_back(c->getTheName().value_or("-"));
    return out;
  });
  EXPECT_EQ(names, std::vector<std::string>{"Carl"});
  // Due again after the usual pause.
  tick(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(ContactsManager::kFetchDue).count()) + 1);
  runOn(*main, [this] { manager->getContacts(false); });
  ASSERT_TRUE(waitUntil(
      [&] {
        settle(*main);
        return calls->load() == 2;
      },
      20s));
}

// One long namespace on the envelope of an answer of many contacts: each
// contact's copy stays small and reads back; the usual short namespaces
// are kept.
TEST(ExchangeCopyTest, AnEnvelopesLongNamespaceIsNotCopiedIntoEveryContact) {
  const std::string types = "http://schemas.microsoft.com/exchange/services/2006/types";
  struct Case {
    const char* what;
    std::string uri;
    bool kept;
  } cases[] = {
      {"Exchange's own", types, true},
      {"1 MB", "urn:" + std::string(1 << 20, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:t=\"" + c.uri +
                         "\"><s:Body><GetItemResponse><Items>";
    for (int i = 0; i < 50; i++) {
      answer += "<t:Contact t:Kind=\"k\"><t:DisplayName>C" + std::to_string(i) + "</t:DisplayName></t:Contact>";
    }
    answer += "</Items></GetItemResponse></s:Body></s:Envelope>";
    auto contacts = EwsContact::listFromXml(answer, "https://ews.example/EWS", "", 1000);
    ASSERT_EQ(contacts.size(), 50u);
    std::size_t total = 0;
    for (std::size_t i = 0; i < contacts.size(); i++) {
      Contact contact(contacts[i]);
      std::string text = ContactHelper::contactToJsonString(contact);
      total += text.size();
      auto json = helper::decodeJson(text);
      ASSERT_TRUE(json);
      auto back = ContactHelper::contactFromJson(*json);
      ASSERT_TRUE(back);
      const auto* ews = std::get_if<EwsContact>(&*back);
      ASSERT_TRUE(ews);
      EXPECT_EQ(ews->getElement("DisplayName"), "C" + std::to_string(i));
      EXPECT_EQ(text.find(c.uri) != std::string::npos, c.kept);
    }
    EXPECT_LT(total, 50u * 1024u);
  }
}

}  // namespace
