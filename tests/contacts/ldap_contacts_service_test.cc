// The LDAP directory against a real slapd on 127.0.0.1 (plain and LDAPS with
// the test CA as the maker's root) and against listeners of the test's own
// that never answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "config/cfg_tools.h"
#include "contacts/contact.h"
#include "contacts/directory_stop.h"
#include "contacts/ldap_contacts_service.h"
#include "directory_test_util.h"
#include "https_test_server.h"
#include "logging/logger.h"
#include "memory_config_box.h"
#include "slapd_server.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using namespace contacts;
using Clock = std::chrono::steady_clock;

// Runs the LDAP contacts service against real and silent servers and checks what a fetch returns,
// what it logs and what it writes to the stored account. Most tests turn a property map into an
// account, build a service from it and let the fixture's fetch run getContacts on the "main"
// worker while the test thread waits. An empty optional means that the fetch failed. One slapd is
// shared by the LdapServiceTest suite, so its tests leave that server's data alone; tests that
// need another certificate, a huge directory or a paused server start their own.
const std::string kPhoto("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x80\x7f", 15);

// Encodes the photo for LDIF, where a double colon after the attribute name announces a base64
// value. Full groups of three bytes become four characters, and a rest of one or two bytes is
// padded with "=".
std::string base64(const std::string& bytes) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round for input shorter than two bytes.
  // With 4 bytes the loop runs once and leaves i at 3, so one byte remains for the padding branch.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts to unsigned char, bytes from 0x80 up could be negative and their sign bits
    // would overwrite the rest of the group.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += chars[(n >> s) & 63];
  }
  // One byte left gives two characters and "==", two bytes left give three characters and "=".
  // Input whose length is a multiple of three skips this branch and gets no padding.
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += chars[(n >> 18) & 63];
    out += chars[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? chars[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string people(const std::string& suffix) { return "ou=people," + suffix; }

// Holds two trees: kSuffix with the people that most tests read, and kLimitedSuffix for the
// server's size limit. A person added under kSuffix must also be added to kPeople.
std::string testLdif() {
  std::string ldif = ldaptest::baseLdif();
  // Each phone attribute has a number of its own, so a mix-up between two of them shows in the
  // comparison of phone numbers.
  ldif += ldaptest::personLdif(ldaptest::kSuffix, "Anna Berg",
                               "givenName: Anna\ndisplayName: Dr. Anna Berg\ncompany: ACME\n"
                               "telephoneNumber: +49 531 1000\nhomePhone: +49 531 2000\nmobile: +49 170 3000\n"
                               "facsimileTelephoneNumber: +49 531 4000\nmail: anna@example.org\npager: 5000\n"
                               "ipPhone: 6000\njpegPhoto:: " + base64(kPhoto) + "\n");
  // The password here is the one the attribute test binds with; the wrong-password test uses the
  // same entry.
  ldif += ldaptest::personLdif(ldaptest::kSuffix, "Reader", "userPassword: readerpw\n");
  // A domain component below the people: never part of a result.
  ldif += "dn: dc=branch,ou=people," + std::string(ldaptest::kSuffix) +
          "\nobjectClass: dcObject\nobjectClass: organization\no: branch\ndc: branch\n\n";
  for (int i = 1; i <= 8; ++i) ldif += ldaptest::personLdif(ldaptest::kLimitedSuffix, "Person " + std::to_string(i));
  return ldif;
}

ContactsAccount account(OrderedMap<std::string> properties) {
  ContactsAccount a("ldap-account");
  a.type = ContactsAccountType::ldap;
  a.name = "Directory";
  a.properties = std::move(properties);
  return a;
}

// Sorted because LDAP promises no order for search results. A record that is not an LdapEntry
// makes std::get throw, which fails the test.
std::vector<std::string> dns(const SourceRecords& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(std::get<LdapEntry>(r).dn);
  std::sort(out.begin(), out.end());
  return out;
}

// Accepts TCP connections and never says a word.
class SilentListener {
 public:
  // The address starts zeroed, so bind gets port 0 and the kernel picks a free one, which
  // getsockname then reads back. The thread starts last, when fd_ and port_ are already set.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) {
      throw std::runtime_error("listener failed");
    }
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        // The wait is limited to 20 ms so that the loop sees stop_ soon; a bare accept would block
        // for good when no client comes, and the join in the destructor with it.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mutex_);
        // The socket is kept open on purpose: closing it would tell the client that the connection
        // ended, and the client's own time limit would never be reached.
        accepted_.push_back(c);
      }
    });
  }
  // The join comes before the closes, so the thread cannot poll a closed descriptor, and accepted_
  // can be read here without the lock.
  ~SilentListener() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  // Takes the lock because the accepting thread may be adding to the list at the same time.
  size_t accepted() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

// Gives each test a temporary home, a config store in memory, a worker and the captured log lines
// of LdapContactService. It starts no slapd, so suites built directly on it pay only for the
// servers they create.
class LdapFixture : public nettest::MakerRootTest {
 protected:
  TempHome home;
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker{"main"};
  contacts_test::LogLines logs;

  void SetUp() override {
    MakerRootTest::SetUp();
    installMemoryConfig(*worker, store);
    logs.capture(*worker, {"LdapContactService"});
  }
  void TearDown() override {
    // Released while the members still exist: they are destroyed after TearDown in reverse order,
    // logs before worker.
    contacts_test::LogLines::release(*worker);
    MakerRootTest::TearDown();
  }

  std::shared_ptr<LdapContactsService> service(OrderedMap<std::string> properties) {
    return std::make_shared<LdapContactsService>(account(std::move(properties)));
  }
  // Starts getContacts on the worker and blocks the test thread until the result is there. A fetch
  // still running at the limit throws, so a hang becomes a failed test; slow tests pass a larger
  // limit.
  std::optional<SourceRecords> fetch(const std::shared_ptr<LdapContactsService>& s,
                                     std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto future = startOn(*worker, [s] { return s->getContacts(); });
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("fetch did not complete");
    return future.get();
  }
};

class LdapServiceTest : public LdapFixture {
 protected:
  static void SetUpTestSuite() {
    // The base goes first because it provides pki_, whose certificate the server needs. GoogleTest
    // calls only the most derived static set-up, so the base must be called by hand.
    MakerRootTest::SetUpTestSuite();
    dir_ = new TempDir();
    server_ = new ldaptest::SlapdServer(dir_->path() / "slapd", testLdif(), pki_->good);
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that it was given for its files.
    delete server_;
    delete dir_;
    MakerRootTest::TearDownTestSuite();
  }
  // bindDN and password are set even when empty: empty means an anonymous bind, while a missing
  // one makes the account unusable.
  static OrderedMap<std::string> plain(const std::string& base, const std::string& dn = "",
                                       const std::string& password = "") {
    return {{"host", "127.0.0.1"}, {"port", std::to_string(server_->port())}, {"bindDN", dn},
            {"password", password}, {"base", base}};
  }
  // Changes both the port and the ssl property, as slapd listens for LDAPS on a separate port.
  static OrderedMap<std::string> tls(const std::string& base) {
    auto p = plain(base);
    p.set("port", std::to_string(server_->tlsPort()));
    p.set("ssl", "true");
    return p;
  }
  static inline TempDir* dir_ = nullptr;
  static inline ldaptest::SlapdServer* server_ = nullptr;
};

// Compared directly with the result of dns(), so the list must stay in sorted order.
const std::vector<std::string> kPeople = {"cn=Anna Berg,ou=people,dc=example,dc=org",
                                          "cn=Reader,ou=people,dc=example,dc=org",
                                          "ou=people,dc=example,dc=org"};

TEST_F(LdapServiceTest, AnonymousBindReadsEveryEntryButDomainComponents) {
  auto result = fetch(service(plain(ldaptest::kSuffix)));
  ASSERT_TRUE(result) << logs.text();
  EXPECT_EQ(dns(*result), kPeople);
}

TEST_F(LdapServiceTest, EntriesCarryTheRequestedAttributesAsTheContactModelReadsThem) {
  auto result = fetch(service(plain(people(ldaptest::kSuffix), "cn=Reader,ou=people,dc=example,dc=org", "readerpw")));
  ASSERT_TRUE(result) << logs.text();
  const LdapEntry* anna = nullptr;
  for (const auto& r : *result) {
    if (std::get<LdapEntry>(r).dn == kPeople[0]) anna = &std::get<LdapEntry>(r);
  }
  ASSERT_NE(anna, nullptr);
  EXPECT_EQ(anna->text("company"), "ACME");
  EXPECT_EQ(anna->text("ipPhone"), "6000");
  EXPECT_EQ(anna->text("mail"), "anna@example.org");
  EXPECT_EQ(anna->firstBytes("jpegPhoto"), kPhoto);
  // The Reader entry has a password, but the check here is on Anna.
  EXPECT_EQ(anna->attribute("userPassword"), nullptr);  // not asked for
  auto contact = makeContact(*anna);
  EXPECT_EQ(contact->type(), ContactType::ldap);
  EXPECT_EQ(contact->displayName(), "Dr. Anna Berg");
  EXPECT_TRUE(contact->hasPhoto());
  std::vector<std::pair<PhoneNumberType, std::string>> numbers;
  // A number without a type is listed as "other" and one without a value as empty, so either would
  // break the comparison instead of vanishing.
  for (const auto& n : contact->phoneNumbers()) numbers.emplace_back(n->type.value_or(PhoneNumberType::other), n->number.value_or(""));
  std::sort(numbers.begin(), numbers.end());
  // The pager and ipPhone values are in the entry but not expected as phone numbers. The order is
  // that of the sorted pairs: first by the enum's value, then by number.
  EXPECT_EQ(numbers, (std::vector<std::pair<PhoneNumberType, std::string>>{
                         {PhoneNumberType::mobile, "+49 170 3000"},
                         {PhoneNumberType::work, "+49 531 1000"},
                         {PhoneNumberType::home, "+49 531 2000"},
                         {PhoneNumberType::fax, "+49 531 4000"}}));
}

TEST_F(LdapServiceTest, WrongPasswordOrUnknownDnGivesNone) {
  for (auto [dn, password] : std::vector<std::pair<std::string, std::string>>{
           {"cn=Reader,ou=people,dc=example,dc=org", "wrong"}, {"cn=Nobody,dc=example,dc=org", "x"}}) {
    auto s = service(plain(ldaptest::kSuffix, dn, password));
    EXPECT_FALSE(fetch(s)) << dn;
    EXPECT_FALSE(runOn(*worker, [s] { return s->getCurrentQueryContacts(); }));
  }
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: Bind failed: Invalid credentials")) << logs.text();
  EXPECT_TRUE(logs.startsWith("WARNING LDAP bind to 127.0.0.1 sends its password without TLS")) << logs.text();
}

// A server that ends the search at a size limit of its own (5 of 8
// entries) holds more than it sent: the fetch fails with one warning, as
// the entries are no complete directory, and the account's errorMsg says
// how many the server gave.
TEST_F(LdapServiceTest, AServerSizeLimitFailsTheFetchAndTellsIt) {
  // The account is stored before the fetch because the failure text is looked for in the stored
  // accounts, under this uuid.
  ContactsAccount acc = account(plain(ldaptest::kLimitedSuffix));
  EXPECT_TRUE(awaitOn(*worker, [acc] { return CfgTools::store(ContactsAccountMap{{acc.uuid, acc}}); }));
  auto s = std::make_shared<LdapContactsService>(acc);
  EXPECT_FALSE(fetch(s));
  EXPECT_FALSE(runOn(*worker, [s] { return s->getCurrentQueryContacts(); }));
  EXPECT_TRUE(logs.startsWith(
      "WARNING getContacts: the server ended the search at its size limit, after 5 entries and 0 references"))
      << logs.text();
  auto stored = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
  ASSERT_TRUE(stored.find(acc.uuid));
  const std::string* told = stored.find(acc.uuid)->properties.find(kErrorMsgKey);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, runOn(*worker, [] { return DirectoryStop{DirectoryStop::Kind::serverSizeLimit, 5}.text(); }));
}

TEST_F(LdapServiceTest, SnapshotIsEmptyBeforeTheFirstEntryAndNoneForAnAccountThatCannotBeUsed) {
  auto s = service(plain(ldaptest::kSuffix));
  // The fetch starts and the snapshot is read within one task on the worker, so no entry can be
  // handled in between. An empty list says that a fetch is running, none that there is nothing to
  // show.
  auto early = runOn(*worker, [s] {
    auto task = s->getContacts();
    task.ignoreError();
    return s->getCurrentQueryContacts();
  });
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  // The finished list is handed over whole, not copied: no snapshot after it.
  ASSERT_TRUE(waitUntil([&] { return !runOn(*worker, [s] { return s->getCurrentQueryContacts(); }); }));
  auto broken = service(plain("not a dn"));
  EXPECT_FALSE(fetch(broken));
  EXPECT_FALSE(runOn(*worker, [broken] { return broken->getCurrentQueryContacts(); }));
}

TEST_F(LdapServiceTest, AccountsWithoutARequiredPropertyOrWithAnInvalidDnOpenNoConnection) {
  SilentListener listener;
  // A complete set that points at the listener; each case copies it and spoils one property, so a
  // failure has one cause.
  OrderedMap<std::string> full{{"host", "127.0.0.1"}, {"port", std::to_string(listener.port())},
                               {"bindDN", ""}, {"password", ""}, {"base", "dc=example,dc=org"}};
  for (std::string key : {"host", "bindDN", "password", "base"}) {
    auto p = full;
    p.erase(key);
    EXPECT_FALSE(fetch(service(p))) << key;
  }
  // The slash and the question mark would end the host part of a URL, so such hosts must be
  // refused before a URL is built.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"bindDN", "no dn"}, {"base", "=x"}, {"host", ""}, {"host", "a/b"}, {"host", "h?x"}}) {
    auto p = full;
    p.set(key, value);
    EXPECT_FALSE(fetch(service(p))) << key << "=" << value;
  }
  EXPECT_EQ(listener.accepted(), 0u);
}

TEST_F(LdapServiceTest, LdapsWithTheMakersRootIsTrusted) {
  auto result = fetch(service(tls(ldaptest::kSuffix)));
  ASSERT_TRUE(result) << logs.text();
  EXPECT_EQ(dns(*result), kPeople);
}

TEST_F(LdapServiceTest, LdapsSignedByAStrangerIsRefusedAndLogged) {
  // The server keeps its certificate and the trusted root is swapped, which makes the server's
  // issuer unknown to the client.
  nettest::trustAsMakerRoot(pki_->stranger.certPath());
  EXPECT_FALSE(fetch(service(tls(ldaptest::kSuffix))));
  EXPECT_TRUE(logs.startsWith("INFO badCertHandler: unknown issuer=")) << logs.text();
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: ")) << logs.text();
}

TEST_F(LdapServiceTest, LdapsChecksTheHostName) {
  // Signed by the maker's root, but for another host name.
  TempDir dir;
  ldaptest::SlapdServer other(dir.path() / "slapd", testLdif(), pki_->otherHost);
  auto p = tls(ldaptest::kSuffix);
  p.set("port", std::to_string(other.tlsPort()));
  EXPECT_FALSE(fetch(service(p)));
  EXPECT_TRUE(logs.startsWith("INFO badCertHandler: unknown issuer=")) << logs.text();
  // The counter-check shows that the server itself works, so the failure above comes from the
  // certificate.
  p.set("port", std::to_string(other.port()));
  p.erase("ssl");
  EXPECT_TRUE(fetch(service(p)));  // the same server without TLS answers
}

TEST_F(LdapServiceTest, PlainTextTrueIsNoTls) {
  auto p = plain(ldaptest::kSuffix);
  // The port is still the plain one, so the fetch can succeed only if "TRUE" does not turn on TLS.
  p.set("ssl", "TRUE");
  auto result = fetch(service(p));
  ASSERT_TRUE(result) << logs.text();
  EXPECT_EQ(result->size(), kPeople.size());
  p.set("ssl", "true");  // TLS against the plain listener fails
  EXPECT_FALSE(fetch(service(p)));
}

TEST(LdapTarget, UrlFromTheProperties) {
  struct Case {
    std::optional<std::string> port;
    std::optional<std::string> ssl;
    std::string url;
  };
  // A port that is no whole number in range falls back to 389, with ssl too: "12.5" and "true"
  // give ldaps on 389, not 636.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, "ldap://dir.example:389"},
                                         {"abc", std::nullopt, "ldap://dir.example:389"},
                                         {"636", "true", "ldaps://dir.example:636"},
                                         {"636", "TRUE", "ldap://dir.example:636"},
                                         {"636", "1", "ldap://dir.example:636"},
                                         {"12.5", "true", "ldaps://dir.example:389"},
                                         {"70000", std::nullopt, "ldap://dir.example:389"},
                                         {"", std::nullopt, "ldap://dir.example:389"}}) {
    // The empty values are needed: targetOf must find the properties present to give a target.
    OrderedMap<std::string> p{{"host", "dir.example"}, {"bindDN", ""}, {"password", ""}, {"base", ""}};
    if (c.port) p.set("port", *c.port);
    if (c.ssl) p.set("ssl", *c.ssl);
    auto target = LdapContactsService::targetOf(account(p));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->url(), c.url) << c.port.value_or("-") << " " << c.ssl.value_or("-");
  }
}

TEST(LdapTarget, FactoryIsRegistered) {
  auto factory = directoryServiceFactory(ContactsAccountType::ldap);
  ASSERT_TRUE(factory);
  EXPECT_TRUE(std::dynamic_pointer_cast<LdapContactsService>(factory(account({}), {}, false)));
}

// A directory of more entries than a fetch takes: the fetch stops at
// 100,000 with one warning and fails, as the entries read are no complete
// directory; the account's errorMsg tells it.
TEST_F(LdapFixture, AFetchStopsAtTheContactBound) {
  std::string ldif = ldaptest::baseLdif();
  // Three persons beyond the bound, so the directory exceeds it whatever other entries baseLdif
  // adds.
  for (std::size_t i = 0; i < kMaxDirectoryContacts + 3; ++i) {
    ldif += ldaptest::personLdif(ldaptest::kSuffix, "P" + std::to_string(i));
  }
  TempDir dir;
  ldaptest::SlapdServer server(dir.path() / "slapd", ldif, pki_->good);
  ContactsAccount acc = account({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                                 {"password", ""}, {"base", ldaptest::kSuffix}});
  EXPECT_TRUE(awaitOn(*worker, [acc] { return CfgTools::store(ContactsAccountMap{{acc.uuid, acc}}); }));
  auto s = std::make_shared<LdapContactsService>(acc);
  // Reading 100,000 entries may take longer than the default limit of 10 s.
  EXPECT_FALSE(fetch(s, std::chrono::seconds(90)));
  EXPECT_TRUE(logs.startsWith("WARNING getContacts: stopped at " + std::to_string(kMaxDirectoryContacts) +
                              " entries and references"))
      << logs.text();
  auto stored = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
  ASSERT_TRUE(stored.find(acc.uuid));
  const std::string* told = stored.find(acc.uuid)->properties.find(kErrorMsgKey);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, runOn(*worker, [] {
    return DirectoryStop{DirectoryStop::Kind::contacts, kMaxDirectoryContacts}.text();
  }));
}

// Servers that stop answering; these take the full 5 s and 30 s.
class LdapSilenceTest : public LdapFixture {};

TEST_F(LdapSilenceTest, SilentLdapsListenerFailsAfterFiveSeconds) {
  SilentListener listener;
  auto start = Clock::now();
  auto result = fetch(service({{"host", "127.0.0.1"}, {"port", std::to_string(listener.port())}, {"ssl", "true"},
                               {"bindDN", ""}, {"password", ""}, {"base", ""}}),
                      std::chrono::seconds(15));
  auto took = Clock::now() - start;
  EXPECT_FALSE(result);
  // Exactly one connection: the TCP connect succeeded, the wait was for the TLS answer, and no
  // second attempt was made.
  EXPECT_EQ(listener.accepted(), 1u);
  // Slightly under 5 s to allow for timer inaccuracy, while still failing if the fetch gives up
  // early.
  EXPECT_GE(took, std::chrono::milliseconds(4800));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: Could not open to 127.0.0.1")) << logs.text();
}

TEST_F(LdapSilenceTest, ServerStoppedMidSearchFailsAfterThirtySeconds) {
  // Entries large enough that the search cannot sit in the socket buffers.
  std::string ldif = ldaptest::baseLdif();
  std::string photo = "jpegPhoto:: " + base64(std::string(20000, 'p')) + "\n";
  // 4,000 entries of 20,000 photo bytes make about 80 MB.
  for (int i = 0; i < 4000; ++i) ldif += ldaptest::personLdif(ldaptest::kSuffix, "P" + std::to_string(i), photo);
  TempDir dir;
  ldaptest::SlapdServer server(dir.path() / "slapd", ldif, pki_->good);
  auto s = service({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"bindDN", ""},
                    {"password", ""}, {"base", ldaptest::kSuffix}});
  auto future = startOn(*worker, [s] { return s->getContacts(); });
  // Waits for a first entry, so the pause hits a running search. The snapshot is none once a fetch
  // has ended, so a search that finished too early does not pass.
  ASSERT_TRUE(waitUntil([&] {
    auto now = runOn(*worker, [s] { return s->getCurrentQueryContacts(); });
    return now && !now->empty();
  }));
  server.pause();
  // Time counts from the pause, not from the start of the fetch, as the limit is on the server's
  // silence.
  auto stopped = Clock::now();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(45)), std::future_status::ready);
  auto took = Clock::now() - stopped;
  EXPECT_FALSE(future.get());
  EXPECT_GE(took, std::chrono::seconds(25));
  EXPECT_TRUE(logs.startsWith("INFO Connection to LDAP failed: The LDAP server did not answer within 30 s")) << logs.text();
}

}  // namespace
