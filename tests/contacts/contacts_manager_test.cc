// The contacts manager on the virtual clock with a scripted directory, and
// the offline copies it writes and reads.
#include "contacts/contacts_manager.h"

#include "contacts/contact_helper.h"
#include "contacts_fixture.h"

namespace contacts_test {
namespace {

using Names = std::vector<std::string>;

// The usual order in a test is storeAccounts, script, start and then refresh or single calls. The
// accounts come first because start() needs them for its priming cycle.
class ManagerTest : public ContactsFixture {
 protected:
  std::shared_ptr<ContactsManager> manager;
  std::vector<ContactsEvent> events;

  ContactsAccountMap accounts;
  void storeAccounts(ContactsAccountMap map) {
    // Kept for start(), which stores the same map again and gives each of its accounts an empty
    // scripted answer.
    accounts = map;
    storeMap(map);
  }

  // A manager whose cache has seen the stored accounts once: the first change
  // of a watched section reports every account as added and runs a cycle,
  // here with empty results. The scripts are set afterwards.
  void start(bool prime = true) {
    std::map<std::string, Script> wanted;
    {
      std::lock_guard lock(*scriptMutex);
      // The test's scripts are set aside during the priming cycle. Otherwise its query would
      // already count in calls() and show contacts before the test asks for them.
      wanted.swap(scripts);
      for (const auto& [uuid, acc] : accounts) scripts[uuid].result = SourceRecords{};
    }
    manager = makeManager(*main);
    // Without accounts there is nothing to report as added, so no cycle would come and the wait
    // would fail.
    if (prime && !accounts.empty()) {
      storeMap(accounts);
      ASSERT_TRUE(waitUntil([&] {
        settle(*main);
        // Both conditions are needed: the log line shows that the cycle has run, the flag that
        // none is under way when the scripts are swapped back.
        return loggedCount("fetch done") == 1 && runOn(*main, [this] { return !manager->isFetching(); });
      }));
    }
    runOn(*main, [this] {
      // Registered after the priming cycle, so syncEvents() counts from zero for the test itself.
      manager->registerCallback({this, 0}, [this](const std::vector<ContactsEvent>& batch) {
        events.insert(events.end(), batch.begin(), batch.end());
      });
    });
    std::lock_guard lock(*scriptMutex);
    scripts.swap(wanted);
  }
  void TearDown() override {
    // A test may end before start() has made a manager. An existing one goes on its worker before
    // the base class restores the clock.
    if (manager) drop(*main, manager);
    ContactsFixture::TearDown();
  }
  Names namesOf(const ContactsAccount& acc, ContactType kind = ContactType::ldap) {
    return runOn(*main, [this, acc, kind] {
      Names names;
      // A contact without a name appears as "-", so it still counts in a comparison of lists.
      for (const auto& c : manager->cache().getByAccount(kind, &acc)) names.push_back(c->getTheName().value_or("-"));
      return names;
    });
  }
  size_t syncEvents() {
    return runOn(*main, [this] {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
        return e.change == ContactsEventType::syncStateChanged;
      }));
    });
  }
  // Runs one full refresh and returns the uuids of the accounts that failed; an empty list means
  // that none did. Time moves only while the result is pending, so an immediate answer costs no
  // virtual seconds and a directory with a 10 s delay about ten.
  std::vector<std::string> refresh(int maxSeconds = 20) {
    auto result = startOn(*main, [m = manager] { return m->refreshContacts(); });
    settle(*main);
    for (int i = 0; i < maxSeconds && !ready(result); i++) tick(1);
    EXPECT_TRUE(waitUntil([&] { return ready(result); }));
    std::vector<std::string> failed;
    for (const auto& acc : result.get()) failed.push_back(acc.uuid);
    return failed;
  }
  // The stored copies, once the main worker has taken them in.
  SyncContactsMap storedCopies() {
    settle(*main);
    // Read straight from the store rather than from the manager, so it shows what was really
    // written.
    return CfgTools::castMap<std::string, std::vector<std::string>>(store->get("syncContacts"));
  }
};

TEST_F(ManagerTest, ASlowDirectoryShowsItsPartialListAfterThreeSecondsAndTheFullOneLater) {
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  // In virtual seconds from the start of the query, the partial list is due at 3 and the full one
  // at 10. The ticks stop at 2, 3, 9 and 10, just before and at each of these points.
  script("a1", {std::chrono::seconds(10), SourceRecords{ldapRecord("Ann", "0531 1"), ldapRecord("Bob", "0531 2")},
                SourceRecords{ldapRecord("Ann", "0531 1")}});
  start();
  auto result = startOn(*main, [m = manager] { return m->refreshContacts(); });
  settle(*main);
  tick(2);
  EXPECT_TRUE(namesOf(acc).empty());
  tick(1);
  EXPECT_EQ(namesOf(acc), Names{"Ann"});
  EXPECT_TRUE(logged("got 1 ldap contacts after timeout"));
  tick(6);
  EXPECT_FALSE(ready(result));  // refreshContacts waits for the query past its 3 s
  tick(1);
  ASSERT_TRUE(waitUntil([&] { return ready(result); }));
  EXPECT_TRUE(result.get().empty());
  EXPECT_EQ(namesOf(acc), (Names{"Ann", "Bob"}));
  // Showing the partial list is not a sync event of its own, and the full list comes from the same
  // query, not from a second one.
  EXPECT_EQ(syncEvents(), 1u);
  EXPECT_EQ(calls("a1"), 1);
}

TEST_F(ManagerTest, AnUnreachableDirectoryShowsItsOfflineCopyAndIsReported) {
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  script("a1", {{}, SourceRecords{ldapRecord("Ann", "0531 1")}, {}});
  start();
  EXPECT_TRUE(refresh().empty());
  // The copy is written after the refresh has returned. Taking the directory away before it exists
  // would leave nothing to fall back on.
  ASSERT_TRUE(waitUntil([&] { return storedCopies().contains("a1"); }));
  script("a1", {{}, std::nullopt, {}});
  // The account counts as failed although its contacts are still shown: the copy hides the failure
  // from the list, not from the caller.
  EXPECT_EQ(refresh(), std::vector<std::string>{"a1"});
  EXPECT_EQ(namesOf(acc), Names{"Ann"});
  // One event for each cycle, the successful one and the failed one.
  EXPECT_EQ(syncEvents(), 2u);
  EXPECT_TRUE(logged("ldap contacts query failed"));
  EXPECT_TRUE(logged("ldap contacts null"));
}

// A query that shows its first contacts after 3 s and then fails: the
// partial list is shown meanwhile, but never becomes the offline copy, so
// the failure shows the last complete list again (before, it showed the
// partial one for good).
TEST_F(ManagerTest, APartialListNeverBecomesTheOfflineCopy) {
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  script("a1", {{}, SourceRecords{ldapRecord("Ann", "0531 1"), ldapRecord("Bob", "0531 2")}, {}});
  start();
  EXPECT_TRUE(refresh().empty());
  ASSERT_TRUE(waitUntil([&] { return storedCopies().contains("a1"); }));
  // The texts themselves are kept, so the later comparisons notice any rewrite and not just a
  // different number of contacts.
  const auto copy = storedCopies()["a1"];
  ASSERT_EQ(copy.size(), 2u);
  script("a1", {std::chrono::seconds(10), std::nullopt, SourceRecords{ldapRecord("Ann", "0531 1")}});
  auto result = startOn(*main, [m = manager] { return m->refreshContacts(); });
  settle(*main);
  tick(3);
  EXPECT_EQ(namesOf(acc), Names{"Ann"});
  // Two more seconds with the partial list on display give a wrong write the chance to happen
  // before the copy is compared.
  tick(2);
  EXPECT_EQ(storedCopies()["a1"], copy);
  tick(5);
  ASSERT_TRUE(waitUntil([&] { return ready(result); }));
  ASSERT_EQ(result.get().size(), 1u);
  EXPECT_EQ(result.get().front().uuid, "a1");
  settle(*main);
  Names names = namesOf(acc);
  // The order in which a copy is read back is not what this test is about.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"Ann", "Bob"}));
  EXPECT_EQ(storedCopies()["a1"], copy);
}

TEST_F(ManagerTest, AGoogleAccountWithoutLoginIsNotQueried) {
  auto google = account("g1", ContactsAccountType::google, "todo");
  auto outlook = account("o1", ContactsAccountType::outlook);
  storeAccounts(ContactsAccountMap{{"g1", google}, {"o1", outlook}});
  // g1 has a contact to offer, so an empty list shows that it was not asked. o1 has no script, so
  // a query would fail and turn up in the result of refresh().
  script("g1", {{}, SourceRecords{GoogleContact::fromPerson(Json::parse(R"({"resourceName": "p/1"})"))}, {}});
  start();
  EXPECT_TRUE(refresh().empty());
  EXPECT_EQ(calls("g1"), 0);
  EXPECT_EQ(calls("o1"), 0);
  EXPECT_TRUE(namesOf(google, ContactType::google).empty());
  // A cycle in which both accounts are passed over reports neither a failure nor a sync event.
  EXPECT_EQ(syncEvents(), 0u);
  EXPECT_TRUE(logged("google contacts query skipped: account not yet authorized"));
}

TEST_F(ManagerTest, LookupsByIdStartOneFetchPerTwoSeconds) {
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  script("a1", {{}, SourceRecords{}, {}});
  // Not primed, since a full cycle would set lastFetch(), which has to be empty at the end.
  start(false);
  // The lookups come at 0, 200, 400, 600 and 800 ms. The first starts a query and the other four
  // fall within its two seconds.
  for (int i = 0; i < 5; i++) {
    runOn(*main, [this] { EXPECT_FALSE(manager->getContactById(ContactType::ldap, "cn=x")); });
    clock->advance(std::chrono::milliseconds(200));
    settle(*main);
  }
  EXPECT_EQ(calls("a1"), 1);
  // The clock is now 4 s past the first lookup, so the next miss may start a query again.
  tick(3);
  runOn(*main, [this] { manager->getContactById(ContactType::ldap, "cn=x"); });
  settle(*main);
  EXPECT_EQ(calls("a1"), 2);
  // A cycle limited to one kind does not count as a full fetch.
  runOn(*main, [this] { EXPECT_FALSE(manager->lastFetch()); });
}

TEST_F(ManagerTest, ALocalMissDoesNotHoldTheDirectoriesBack) {
  // Google: no offline copy is written, so no section change starts a cycle.
  auto acc = account("a1", ContactsAccountType::google, "done");
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  script("a1", {{}, SourceRecords{GoogleContact::fromPerson(Json::parse(R"({"resourceName": "p/1", "names": [{"displayName": "Ann"}]})"))}, {}});
  start(false);
  // A local contact cannot come from a directory, so this miss queries none. It must not count as
  // a fetch either, or the getContacts() below would not be due.
  runOn(*main, [this] { EXPECT_FALSE(manager->getContactById(ContactType::local, "nobody")); });
  settle(*main);
  EXPECT_EQ(calls("a1"), 0);
  runOn(*main, [this] {
    EXPECT_FALSE(manager->isFetching());
    manager->getContacts();  // due: no full cycle has run yet
  });
  settle(*main);
  EXPECT_EQ(calls("a1"), 1);
  EXPECT_EQ(namesOf(acc, ContactType::google), Names{"Ann"});
  runOn(*main, [this] {
    EXPECT_TRUE(manager->lastFetch());
    manager->getContacts();  // not due
  });
  settle(*main);
  EXPECT_EQ(calls("a1"), 1);
  // Right after a full cycle getContacts() uses what is there; 601 virtual seconds later the same
  // call starts a new query.
  tick(601);
  runOn(*main, [this] { manager->getContacts(); });
  settle(*main);
  EXPECT_EQ(calls("a1"), 2);
}

TEST_F(ManagerTest, NetworkChangesTriggerAFetchByTheRule) {
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  script("a1", {{}, SourceRecords{}, {}});
  start();
  struct Case {
    // A noticed change fetches only when the connection is up. Having had no state before fetches
    // even when disconnected and with nothing noticed, as the last case shows.
    bool disconnected, noticed, noStateBefore;
    bool fetches;
  } cases[] = {{false, true, false, true}, {true, true, false, false}, {false, false, false, false},
               {true, false, true, true}};
  int expected = 0;
  for (const auto& c : cases) {
    runOn(*main, [this, c] { EXPECT_FALSE(manager->networkChange(c.disconnected, c.noticed, c.noStateBefore)); });
    settle(*main);
    // The flag adds 0 or 1, so the expected total runs 1, 1, 1, 2. A case that fetched wrongly
    // would also upset the ones after it.
    expected += c.fetches;
    EXPECT_EQ(calls("a1"), expected);
  }
}

TEST_F(ManagerTest, FailedStreamsAreBlockedForADay) {
  start();
  runOn(*main, [this] {
    manager->addFailedStream("rtsp://door/1");
    EXPECT_TRUE(manager->checkStreamBlocking("rtsp://door/1"));
    EXPECT_FALSE(manager->checkStreamBlocking("rtsp://door/2"));
  });
  // One second more than the 86,400 of a day, so the block has just run out.
  clock->advance(std::chrono::seconds(86401));
  runOn(*main, [this] {
    EXPECT_FALSE(manager->checkStreamBlocking("rtsp://door/1"));
    // Blocked afresh, because the first entry has expired and could not show that deleting lifts a
    // block at once.
    manager->addFailedStream("rtsp://door/1");
    manager->deleteFailedStream("rtsp://door/1");
    EXPECT_FALSE(manager->checkStreamBlocking("rtsp://door/1"));
  });
}

TEST_F(ManagerTest, SortingPutsStarredFirstAndUnnamedBeforeNamed) {
  start();
  runOn(*main, [] {
    auto named = [](std::string name, bool starred) {
      LocalContact c;
      c.name = std::move(name);
      c.starred = starred;
      return std::make_shared<Contact>(c);
    };
    // The mixed case tells the orders apart: ignoring case gives alice, Anna, bob, Carl, while
    // comparing bytes would put both capitals first. The empty name counts as no name and comes
    // out as "-".
    std::vector<ContactPtr> list{named("bob", false), named("Carl", true), named("", false), named("alice", false),
                                 named("Anna", true)};
    Names withStars, without;
    for (const auto& c : ContactsManager::sortList(list, true)) withStars.push_back(c->getTheName().value_or("-"));
    for (const auto& c : ContactsManager::sortList(list, false)) without.push_back(c->getTheName().value_or("-"));
    EXPECT_EQ(withStars, (Names{"Anna", "Carl", "-", "alice", "bob"}));
    EXPECT_EQ(without, (Names{"-", "alice", "Anna", "bob", "Carl"}));
  });
}

TEST_F(ManagerTest, EachLdapAccountGetsItsOwnCopy) {
  auto first = account("a1", ContactsAccountType::ldap);
  auto second = account("a2", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", first}, {"a2", second}});
  script("a1", {{}, SourceRecords{ldapRecord("Ann", "0531 1")}, {}});
  script("a2", {{}, SourceRecords{ldapRecord("Bob", "0531 2")}, {}});
  start();
  EXPECT_TRUE(refresh().empty());
  ASSERT_TRUE(waitUntil([&] { return storedCopies().size() == 2; }));
  // Only a2 fails now, so Ann comes from a fresh answer and Bob from a2's copy. A single copy for
  // all LDAP accounts could not give each account back its own contact.
  script("a2", {{}, std::nullopt, {}});
  EXPECT_EQ(refresh(), std::vector<std::string>{"a2"});
  EXPECT_EQ(namesOf(first), Names{"Ann"});
  EXPECT_EQ(namesOf(second), Names{"Bob"});
  // An account removed from the configuration loses its copy at the next write.
  storeAccounts(ContactsAccountMap{{"a1", first}});
  script("a1", {{}, SourceRecords{ldapRecord("Ann", "0531 1")}, {}});
  EXPECT_TRUE(refresh().empty());
  ASSERT_TRUE(waitUntil([&] { return storedCopies().size() == 1; }));
  EXPECT_TRUE(storedCopies().contains("a1"));
}

TEST_F(ManagerTest, ADamagedCopyTextIsSkippedAndTheRestShown) {
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  Contact ann(ldapRecord("Ann", "0531 1"));
  // The first text is no JSON and the third is JSON but no contact, so reading has to go on past
  // the first error to reach Ann. The copy also has to survive the empty priming cycle in start().
  storeMap(SyncContactsMap{{"a1", {"{not json", ContactHelper::contactToJsonString(ann), "{\"other\": 1}"}}});
  script("a1", {{}, std::nullopt, {}});
  start();
  EXPECT_EQ(refresh(), std::vector<std::string>{"a1"});
  EXPECT_EQ(namesOf(acc), Names{"Ann"});
  EXPECT_TRUE(logged("skipping a stored contact that is no JSON"));
}

// A stored copy is read up to the bound a fetch has: more texts than that
// (a copy written otherwise) are left, with one warning.
TEST_F(ManagerTest, AStoredCopyIsReadUpToTheContactBound) {
  auto acc = account("a1", ContactsAccountType::ldap);
  const std::string text = ContactHelper::contactToJsonString(Contact(ldapRecord("Ann", "0531 1")));
  const SyncContactsMap copies{{"a1", std::vector<std::string>(kMaxDirectoryContacts + 5, text)}};
  // 100,005 texts parsed in an unoptimised test program: seconds, more on a
  // loaded machine.
  auto read = runOn(*main, [&] { return ContactHelper::readCopy(copies, acc).size(); }, std::chrono::seconds(90));
  // Reading stops at the bound but keeps what it has: of 100,005 texts the first 100,000 are
  // returned, and the five left over cause one warning together.
  EXPECT_EQ(read, kMaxDirectoryContacts);
  EXPECT_EQ(loggedCount("readCopy: stopped at 100000 contacts"), 1);
}

TEST_F(ManagerTest, StoringALocalContactGivesTheStoresResult) {
  start();
  LocalContact c{"l1"};
  c.name = "Ann";
  EXPECT_TRUE(awaitOn(*main, [this, c] { return manager->storeLocalContact(c); }));
  // A successful store does not mean that the manager has taken the change in yet, so its list is
  // awaited separately.
  ASSERT_TRUE(waitUntil([&] { return runOn(*main, [this] { return manager->localContacts().size() == 1; }); }));
  // With the store out of reach the write has to come back as false instead of being reported as
  // done.
  store->setAvailable(false);
  c.name = "Changed";
  EXPECT_FALSE(awaitOn(*main, [this, c] { return manager->storeLocalContact(c); }));
  // Starring writes to the store too, so it has to be reachable again first.
  store->setAvailable(true);
  // Starring goes through the worker's store.
  auto contact = runOn(*main, [this] { return manager->localContacts().at(0); });
  EXPECT_TRUE(awaitOn(*main, [contact] { return contact->starUnstar(); }));
  ASSERT_TRUE(waitUntil([&] { return runOn(*main, [this] { return manager->getStarred().size() == 1; }); }));
}

TEST_F(ManagerTest, LdapBytesAndEwsContactsSurviveTheCopy) {
  // All 256 byte values, including zero and bytes that are not valid UTF-8, so a copy that treated
  // the photo as plain text would change it.
  std::string allBytes;
  for (int i = 0; i < 256; i++) allBytes += static_cast<char>(i);
  LdapEntry entry = ldapRecord("Ann", "0531 1");
  entry.attributes.push_back({"jpegPhoto", {BerValue{BerValue::kOctetString, allBytes}}});
  // A tag other than the octet string's, to take the second path through the copy format.
  entry.attributes.push_back({"ipPhone", {BerValue{0x02, std::string("\x01\x80", 2)}}});
  entry.referrals = {"ldap://other.example.com"};
  Contact contact(entry);
  std::string text = ContactHelper::contactToJsonString(contact);
  auto back = ContactHelper::contactFromJson(Json::parse(text));
  ASSERT_TRUE(back);
  const auto& read = std::get<LdapEntry>(*back);
  EXPECT_EQ(read.firstBytes("jpegPhoto"), allBytes);
  EXPECT_EQ(read.text("cn"), "Ann");
  EXPECT_EQ(read.referrals, entry.referrals);
  // Another BER value: Base64 of tag, length and contents, read back as text.
  EXPECT_EQ(read.text("ipPhone"), "AgIBgA==");
  // An old copy (no marker) still reads.
  auto old = ContactHelper::contactFromJson(
      Json::parse(R"({"dn": "cn=Old", "attributes": {"cn": {"name": "cn", "values": ["Old"]}}})"));
  ASSERT_TRUE(old);
  EXPECT_EQ(Contact(std::get<LdapEntry>(*old)).getTheName(), "Old");
  // JSON that fits no kind of contact gives no result rather than an empty contact.
  EXPECT_FALSE(ContactHelper::contactFromJson(Json::parse(R"({"x": 1})")));
  EXPECT_EQ(ContactHelper::contactToJsonString(Contact(LocalContact())), "");

  // Through the manager: a copy written after a real list reads back byte for byte.
  auto acc = account("a1", ContactsAccountType::ldap);
  storeAccounts(ContactsAccountMap{{"a1", acc}});
  script("a1", {{}, SourceRecords{entry}, {}});
  start();
  refresh();
  ASSERT_TRUE(waitUntil([&] { return storedCopies().contains("a1"); }));
  // With the directory failing, the photo read below can only come from the stored copy.
  script("a1", {{}, std::nullopt, {}});
  refresh();
  auto photo = runOn(*main, [this, acc] {
    auto list = manager->cache().getByAccount(ContactType::ldap, &acc);
    // A missing contact or photo becomes an empty string, which differs from the expected bytes
    // and so fails the comparison instead of breaking the access.
    return list.empty() ? std::string() : std::get<LdapEntry>(list[0]->source()).firstBytes("jpegPhoto").value_or("");
  });
  EXPECT_EQ(photo, allBytes);

  auto ews = EwsContact::listFromXml(
      R"(<m:Items xmlns:m="urn:m" xmlns:t="urn:t"><t:Contact><t:ItemId Id="ID1"/><t:DisplayName>Eve</t:DisplayName>)"
      R"(<t:PhoneNumbers><t:Entry Key="BusinessPhone">0531 5</t:Entry></t:PhoneNumbers></t:Contact></m:Items>)",
      "https://mail.example.com/EWS/Exchange.asmx", "Basic secret");
  ASSERT_EQ(ews.size(), 1u);
  std::string ewsText = ContactHelper::contactToJsonString(Contact(ews[0]));
  // The authorization that the contact was made with is left out of the text. Reading it back
  // therefore needs the account, from which the header is built anew.
  EXPECT_EQ(ewsText.find("secret"), std::string::npos);
  auto ewsAccount = account("e1", ContactsAccountType::ews);
  ewsAccount.properties.set("user", "u");
  ewsAccount.properties.set("password", "p");
  auto ewsBack = ContactHelper::contactFromJson(Json::parse(ewsText), &ewsAccount);
  ASSERT_TRUE(ewsBack);
  Contact eve(std::get<EwsContact>(*ewsBack));
  EXPECT_EQ(eve.identifier(), "ID1");
  EXPECT_EQ(eve.getTheName(), "Eve");
  EXPECT_EQ(eve.primaryNumber(), "0531 5");
  // "dTpw" is the Base64 of "u:p", the user and password set on the account above and not the
  // value passed to listFromXml.
  EXPECT_EQ(eve.avatarRequestHeader(), (std::map<std::string, std::string>{{"Authorization", "Basic dTpw"}}));
}

class TwoWorkersTest : public ContactsFixture {
 protected:
  // As a member of the derived class this worker is destroyed before the main one and before the
  // store they share.
  ScopedWorker pj{"pj"};
};

TEST_F(TwoWorkersTest, ALocalContactDeletedInOneWorkerLeavesTheOther) {
  // SetUp connects only the main worker. With the same store behind both, a change written on one
  // reaches the other.
  installMemoryConfig(*pj, store);
  LocalContact ann{"l1"};
  ann.name = "Ann";
  ann.number = "0531 1";
  LocalContact bob{"l2"};
  bob.name = "Bob";
  bob.number = "0531 2";
  storeMap(LocalContactMap{{"l1", ann}, {"l2", bob}});
  auto mainManager = makeManager(*main);
  auto pjManager = makeManager(*pj, true);
  auto localCount = [&](const std::shared_ptr<rt::Worker>& w, std::shared_ptr<ContactsManager> m) {
    return runOn(w, [m] { return m->localContacts().size(); });
  };
  EXPECT_EQ(localCount(*pj, pjManager), 2u);
  // The second round deletes the last contact, so the case of the section becoming empty is
  // covered as well: the counts go from 2 to 1 to 0.
  for (const char* uuid : {"l1", "l2"}) {
    auto contact = runOn(*main, [mainManager, uuid] { return mainManager->cache().getByUuid(uuid, ContactType::local); });
    ASSERT_TRUE(contact);
    size_t before = localCount(*main, mainManager);
    EXPECT_TRUE(awaitOn(*main, [mainManager, contact] { return mainManager->deleteLocalContact(contact); }));
    // The deleting worker shows the new count as soon as the call is done. The other one learns of
    // it through the store, hence the wait.
    EXPECT_EQ(localCount(*main, mainManager), before - 1);
    ASSERT_TRUE(waitUntil([&] { return localCount(*pj, pjManager) == before - 1; })) << uuid;
  }
  // This is Bob's number without the space; the deleted contact must be gone from the number
  // lookup of the other worker too.
  EXPECT_FALSE(runOn(*pj, [pjManager] { return pjManager->getContactByNumber("05312"); }));
  // These managers are local to the test and unknown to TearDown, so each is released here on the
  // worker it was made on.
  drop(*pj, pjManager);
  drop(*main, mainManager);
}

}  // namespace
}  // namespace contacts_test
