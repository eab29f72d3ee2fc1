// The contacts cache on a worker with the in-memory config box.
#include "contacts/contacts_cache.h"

#include "contacts_fixture.h"

namespace contacts_test {
namespace {

// The cache and the recorded events are touched on the main worker, through runOn or awaitOn. The
// helpers hide that hop, so a test body on the test thread compares plain values.
class CacheTest : public ContactsFixture {
 protected:
  std::shared_ptr<ContactsCacheImpl> cache;
  std::vector<ContactsEvent> events;

  // The identity is in the store before a cache exists, so numbers are analysed with area code 531
  // from the start: "1234567", "05311234567" and "+49 531 1234567" all lead to the same contact.
  void SetUp() override {
    ContactsFixture::SetUp();
    Identity id;
    id.countryCode = "DE";
    id.areaCode = "531";
    id.domain = "pbx.example.com";
    store->put("identity", id);
  }
  void start() {
    cache = runOn(*main, [this] {
      auto c = std::shared_ptr<ContactsCacheImpl>(new ContactsCacheImpl(), [](ContactsCacheImpl* p) { delete p; });
      // The events vector has no lock of its own, so eventCount and the tests read it on the main
      // worker as well.
      c->registerCallback({this, 0}, [this](const std::vector<ContactsEvent>& batch) {
        events.insert(events.end(), batch.begin(), batch.end());
      });
      return c;
    });
    // Local contacts stored before start() have to be findable when it returns, so the cache's
    // first load is awaited here.
    awaitOn(*main, [c = cache] { return c->localContactsLoaded(); });
  }
  void TearDown() override {
    // The reference is given up on the worker and before the base class puts the system clock
    // back. Left to the destructor, it would be given up on the test thread.
    runOn(*main, [this] { cache.reset(); });
    ContactsFixture::TearDown();
  }
  // A call hands over the complete list of one account: contacts from an earlier call that are
  // missing in the new list are gone, and an empty list clears the account.
  void populate(std::vector<LdapEntry> entries, const ContactsAccount& acc) {
    awaitOn(*main, [c = cache, entries, acc] {
      std::vector<ContactPtr> contacts;
      for (const auto& e : entries) contacts.push_back(std::make_shared<Contact>(e));
      return c->populate(std::move(contacts), ContactType::ldap, acc);
    });
  }
  // An empty result means either that no contact was found or that the one found has no name, so
  // it proves a miss only for contacts known to be named.
  std::optional<std::string> nameFor(const std::string& number) {
    return runOn(*main, [c = cache, number] {
      auto contact = c->getByNumber(number);
      return contact ? contact->getTheName() : std::nullopt;
    });
  }
  // Counts from the start of the cache on, not since the last call. Tests therefore wait for an
  // absolute count or compare with one taken earlier.
  size_t eventCount(ContactsEventType type) {
    return runOn(*main, [this, type] {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [type](const auto& e) { return e.change == type; }));
    });
  }
};

LocalContact localContact(const std::string& uuid, const std::string& name, const std::string& number) {
  LocalContact c{uuid};
  c.name = name;
  c.number = number;
  return c;
}

TEST_F(CacheTest, DirectoryContactsWinNumbersFromLocalOnesAndTheFirstDirectoryContactKeepsIt) {
  storeMap(LocalContactMap{{"l1", localContact("l1", "Local Bob", "0531 1234567")}});
  start();
  EXPECT_EQ(nameFor("+495311234567"), "Local Bob");
  // Both records claim the number that the local contact already holds. The order in the list
  // decides between them: the first takes it, the second stays without it.
  populate({ldapRecord("Ldap Bob", "+49 531 1234567"), ldapRecord("Second Bob", "05311234567")},
           account("a1", ContactsAccountType::ldap));
  EXPECT_EQ(nameFor("1234567"), "Ldap Bob");
  EXPECT_EQ(nameFor("05311234567"), "Ldap Bob");
  // The local contacts populated again afterwards: the directory contact keeps it.
  storeMap(LocalContactMap{{"l1", localContact("l1", "Local Bob", "0531 1234567")},
                           {"l2", localContact("l2", "Other", "0531 7654321")}});
  // Seeing "Other" proves that the second local list has been taken in. Without this wait the
  // check below could pass simply because the local contacts had not been populated again yet.
  ASSERT_TRUE(waitUntil([&] { return nameFor("0531 7654321") == "Other"; }));
  EXPECT_EQ(nameFor("+49 531 1234567"), "Ldap Bob");
}

// Both accounts are of the same type, so replacing a list by type instead of by account would lose
// "First" when a2 is refreshed.
TEST_F(CacheTest, RefreshingOneLdapAccountKeepsTheOtherFindable) {
  start();
  populate({ldapRecord("First", "0531 111111")}, account("a1", ContactsAccountType::ldap));
  populate({ldapRecord("Second", "0531 222222")}, account("a2", ContactsAccountType::ldap));
  EXPECT_EQ(nameFor("0531 111111"), "First");
  populate({ldapRecord("Second again", "0531 222222")}, account("a2", ContactsAccountType::ldap));
  EXPECT_EQ(nameFor("+49531111111"), "First");
  EXPECT_EQ(nameFor("+49531222222"), "Second again");
}

TEST_F(CacheTest, MissesAreRememberedAndBounded) {
  start();
  runOn(*main, [c = cache] {
    EXPECT_FALSE(c->getByNumber("0531 999"));
    // The size is taken after the first miss, so the comparison below shows that repeating the
    // lookup adds nothing to the index.
    size_t index = c->indexSize();
    EXPECT_FALSE(c->getByNumber("0531 999"));
    EXPECT_EQ(c->missCount(), 1u);
    EXPECT_EQ(c->indexSize(), index);
    // The loop watches the miss count rather than a fixed number of lookups, because the lookup
    // above has already left one miss behind.
    for (int i = 0; c->missCount() < 1000; i++) c->getByNumber("miss" + std::to_string(i));
    EXPECT_EQ(c->missCount(), 1000u);
    // At 1000 remembered misses the next one does not make 1001: the memory is emptied first and
    // the new miss is its one entry.
    c->getByNumber("one more");
    EXPECT_EQ(c->missCount(), 1u);
  });
}

TEST_F(CacheTest, ANewAreaCodeRebuildsTheIndexOnce) {
  start();
  populate({ldapRecord("Berlin", "030 1234567")}, account("a1", ContactsAccountType::ldap));
  // With area code 531 the short number means 0531 1234567, which is not the Berlin contact. This
  // lookup leaves a remembered miss, so the success further down also shows that a rebuild forgets
  // misses.
  EXPECT_FALSE(nameFor("1234567"));
  Identity berlin;
  berlin.countryCode = "DE";
  berlin.areaCode = "30";
  berlin.domain = "pbx.example.com";
  EXPECT_TRUE(awaitOn(*main, [berlin] { return CfgTools::store(berlin); }));
  ASSERT_TRUE(waitUntil([&] { return nameFor("1234567") == "Berlin"; }));
  EXPECT_EQ(nameFor("030 1234567"), "Berlin");
  // The wait above may have looked the number up several times, yet the one identity change costs
  // one rebuild.
  EXPECT_EQ(loggedCount("number analysis defaults changed, rebuilding number index"), 1);
}

TEST_F(CacheTest, AccountChangesAreAnnouncedByKind) {
  start();
  auto pending = account("g1", ContactsAccountType::google, "pending");
  storeMap(ContactsAccountMap{{"g1", pending}});
  // There is no event to wait for when none is expected, so the worker gets its rounds first.
  // Otherwise a count of zero could merely be early.
  settle(*main);
  EXPECT_EQ(eventCount(ContactsEventType::contactsAccountsChanged), 0u);
  // Still not done on both sides: ignored.
  pending.name = "renamed";
  storeMap(ContactsAccountMap{{"g1", pending}});
  settle(*main);
  EXPECT_EQ(eventCount(ContactsEventType::contactsAccountsChanged), 0u);
  auto done = account("g1", ContactsAccountType::google, "done");
  auto ldap = account("l1", ContactsAccountType::ldap);
  // g1 goes from pending to done and l1 is new. Both changes arrive in one store and make one
  // event whose value names both kinds.
  storeMap(ContactsAccountMap{{"g1", done}, {"l1", ldap}});
  ASSERT_TRUE(waitUntil([&] { return eventCount(ContactsEventType::contactsAccountsChanged) == 1; }));
  runOn(*main, [this] {
    // The count of 1 asserted just before guarantees that an event is found, so the iterator can
    // be dereferenced.
    auto it = std::find_if(events.begin(), events.end(),
                           [](const auto& e) { return e.change == ContactsEventType::contactsAccountsChanged; });
    EXPECT_EQ(it->value, (std::set<ContactsAccountType>{ContactsAccountType::google, ContactsAccountType::ldap}));
  });
  // Equal accounts stored again: nothing. Nor what a fetch writes about
  // itself: it would drop the contacts the fetch kept.
  populate({ldapRecord("Kept", "0531 444444")}, ldap);
  storeMap(ContactsAccountMap{{"g1", done}, {"l1", ldap}});
  auto reported = ldap;
  for (const char* key : {"contactCount", "errorMsg", "categories"}) reported.properties.set(key, "1");
  storeMap(ContactsAccountMap{{"g1", done}, {"l1", reported}});
  settle(*main);
  EXPECT_EQ(eventCount(ContactsEventType::contactsAccountsChanged), 1u);
  EXPECT_TRUE(nameFor("0531 444444"));
  // Removal drops the account's contacts.
  populate({ldapRecord("Gone", "0531 333333")}, ldap);
  // Leaving l1 out of the map is the removal. The contacts must vanish both from the number lookup
  // and from the account's own list, hence the two checks after the wait.
  storeMap(ContactsAccountMap{{"g1", done}});
  ASSERT_TRUE(waitUntil([&] { return eventCount(ContactsEventType::contactsAccountsChanged) == 2; }));
  EXPECT_FALSE(nameFor("0531 333333"));
  EXPECT_TRUE(runOn(*main, [c = cache, ldap] { return c->getByAccount(ContactType::ldap, &ldap).empty(); }));
}

// A list is announced if the old or the new one has contacts: empty to empty gives no event, empty
// to one contact gives one, and one back to empty gives another.
TEST_F(CacheTest, PopulatingAnnouncesOnlyWhenSomethingWasOrIsThere) {
  start();
  settle(*main);
  // Starting the cache may already have announced something, so the later counts are relative to
  // this one.
  size_t before = eventCount(ContactsEventType::contactsCacheUpChanged);
  auto acc = account("a1", ContactsAccountType::ldap);
  populate({}, acc);
  settle(*main);
  EXPECT_EQ(eventCount(ContactsEventType::contactsCacheUpChanged), before);
  populate({ldapRecord("One", "0531 1")}, acc);
  settle(*main);
  EXPECT_EQ(eventCount(ContactsEventType::contactsCacheUpChanged), before + 1);
  populate({}, acc);
  settle(*main);
  EXPECT_EQ(eventCount(ContactsEventType::contactsCacheUpChanged), before + 2);
}

TEST_F(CacheTest, LocalContactsExtensionsAndAnEmptiedSection) {
  LocalContact ext{"e1"};
  ext.extensionOf = ContactType::ldap;
  // This is the identifier that ldapRecord builds for "Ext", so the extension finds its contact
  // once the directory list arrives. The orphan's identifier matches no record.
  ext.extensionOfId = "cn=Ext,dc=example,dc=com";
  ext.starred = true;
  LocalContact orphan{"e2"};
  orphan.extensionOf = ContactType::ldap;
  orphan.extensionOfId = "cn=Nobody,dc=example,dc=com";
  storeMap(LocalContactMap{{"l1", localContact("l1", "Ann", "0531 1")}, {"e1", ext}, {"e2", orphan}});
  start();
  // Three entries are stored but one is counted: extensions are not local contacts in their own
  // right, even while the contact they extend is absent.
  EXPECT_EQ(runOn(*main, [c = cache] { return c->getByAccount(ContactType::local).size(); }), 1u);
  populate({ldapRecord("Ext", "0531 2")}, account("a1", ContactsAccountType::ldap));
  runOn(*main, [c = cache] {
    // The star sits in the stored extension, but what comes back is the directory contact it
    // extends. The orphan adds neither a starred contact nor an entry to the full list, which
    // holds Ann and Ext.
    auto starred = c->getStarred();
    ASSERT_EQ(starred.size(), 1u);
    EXPECT_EQ(starred[0]->getTheName(), "Ext");
    EXPECT_TRUE(c->getByUuid("cn=Ext,dc=example,dc=com", ContactType::ldap));
    EXPECT_FALSE(c->getByUuid("cn=Ext,dc=example,dc=com", ContactType::local));
    EXPECT_EQ(c->getContactsList().size(), 2u);
  });
  // The last local contact deleted elsewhere: the section is emptied.
  storeMap(LocalContactMap{});
  ASSERT_TRUE(waitUntil([&] { return runOn(*main, [c = cache] { return c->getByAccount(ContactType::local).empty(); }); }));
  EXPECT_FALSE(nameFor("05311"));
  runOn(*main, [c = cache] {
    c->clear();
    EXPECT_TRUE(c->getContactsList().empty());
    EXPECT_EQ(c->indexSize(), 0u);
  });
}

TEST_F(CacheTest, IndexEntriesDoNotKeepContactsAlive) {
  start();
  auto acc = account("a1", ContactsAccountType::ldap);
  populate({ldapRecord("Weak", "0531 4")}, acc);
  // The strong pointer from the lookup ends inside the lambda and only a weak one leaves it. A
  // strong one kept here would hold the contact alive and defeat the test.
  std::weak_ptr<Contact> weak = runOn(*main, [c = cache] { return std::weak_ptr<Contact>(c->getByNumber("05314")); });
  populate({}, acc);
  // Replacing the list removed the last owner, so the index entry for the number cannot have been
  // one.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(nameFor("05314"));
}

}  // namespace
}  // namespace contacts_test
