// Texts a directory or its login server sends (why a fetch failed, the
// categories of its contacts, refreshed tokens) are stored in the settings
// only as the settings file carries them: a character settings XML cannot
// hold or a text of megabytes must not make every later provisioning run
// fail. Each case runs the service against a server on 127.0.0.1, then lays
// a clean provisioning document over the stored settings as the next run
// does.
#include "contacts/directory_entry_bounds.h"
#include "server_texts_fixture.h"

namespace contacts_test {
namespace {

struct HostileText {
  const char* name;
  std::string text;
};

const std::vector<HostileText>& hostileTexts() {
  static const std::vector<HostileText> texts{{"U+FFFE", "Access \xEF\xBF\xBE denied"},
                                              {"a control character", "Access \x01 denied"},
                                              {"3 MB", std::string(3'000'000, 'x')}};
  return texts;
}

TEST_F(ServerTextsTest, AGraphErrorMessageIsStoredAsTheSettingsCarryItAndTheNextRunApplies) {
  for (const HostileText& c : hostileTexts()) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(laterRunOutcome(*main), "Clean") << "before";
    serve({{kContacts, reply(403, {{"error", {{"code", "ErrorAccessDenied"}, {"message", c.text}}}})}});
    auto acc = graphAccount();
    storeMap(ContactsAccountMap{{"o1", acc}});
    graphFetch(acc);
    const std::string stored = storedProperty("o1", "errorMsg");
    // The reason is kept (mended and cut), not lost.
    EXPECT_NE(stored, "<none>");
    EXPECT_FALSE(stored.empty());
    expectCarried(stored, kMaxStoredErrorBytes);
    EXPECT_EQ(laterRunOutcome(*main), "Clean");
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
    storeMap(ContactsAccountMap{});
  }
}

TEST_F(ServerTextsTest, GraphCategoriesAndRefreshedCredentialsDoNotBreakTheNextRun) {
  for (const HostileText& c : hostileTexts()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("categories");
      Json contact{{"id", "c1"}, {"displayName", "Ann"}, {"mobilePhone", "+49171"}, {"categories", {c.text}}};
      serve({{kContacts, reply(200, {{"value", {contact}}})}});
      auto acc = graphAccount();
      storeMap(ContactsAccountMap{{"o1", acc}});
      graphFetch(acc);
      const std::string stored = storedProperty("o1", "categories");
      if (stored != "<none>") expectCarried(stored, kMaxStoredPropertyBytes);
      EXPECT_EQ(laterRunOutcome(*main), "Clean");
      runOn(*main, [] { OutlookContactsService::dropInstances(); });
      storeMap(ContactsAccountMap{});
    }
    {
      SCOPED_TRACE("refreshed credentials");
      serve({{"/common/oauth2/v2.0/token", reply(200, {{"access_token", c.text}, {"expires_in", 3600}})},
             {kContacts, reply(200, {{"value", Json::array()}})}});
      auto acc = graphAccount(-1000);
      const std::string before = *acc.properties.find("credentials");
      storeMap(ContactsAccountMap{{"o1", acc}});
      graphFetch(acc);
      waitUntil([&] {
        settle(*main);
        return storedProperty("o1", "credentials") != before;
      }, std::chrono::seconds(10));
      const std::string stored = storedProperty("o1", "credentials");
      if (stored != "<none>") expectCarried(stored, kMaxStoredPropertyBytes);
      EXPECT_EQ(laterRunOutcome(*main), "Clean");
      runOn(*main, [] { OutlookContactsService::dropInstances(); });
      storeMap(ContactsAccountMap{});
    }
  }
}

TEST_F(ServerTextsTest, AGoogleAccessTokenDoesNotBreakTheNextRun) {
  for (const HostileText& c : hostileTexts()) {
    SCOPED_TRACE(c.name);
    serve({{"/google/token", reply(200, {{"access_token", c.text}})},
           {"/v1/people/me/connections",
            {reply(401, {{"error", {{"code", 401}}}}), reply(200, {{"connections", Json::array()}})}}});
    ContactsAccount acc = account("g1", ContactsAccountType::google, "done");
    acc.properties.set("refreshToken", "rt-1");
    acc.properties.set("accessToken", "old");
    storeMap(ContactsAccountMap{{"g1", acc}});
    googleFetch(acc);
    const std::string stored = storedProperty("g1", "accessToken");
    if (stored != "<none>") expectCarried(stored, kMaxStoredPropertyBytes);
    EXPECT_EQ(laterRunOutcome(*main), "Clean");
    storeMap(ContactsAccountMap{});
  }
}

// The rule itself, on the texts a server may send.
// A directory contact's id is the server's text; starring the contact
// stores it in a local contact that extends the directory's. An id the
// settings cannot hold as it is (a control character, U+FFFE, a NUL) is
// stored mended, and the extension is still found after every start: the
// contact stays starred, and no second record is made. An id too long to
// store (as stored and written: mending makes it longer, and so does each
// CDATA split at "]]>") is not stored at all, and the star press says so
// and leaves it unstarred: no contact without name or number appears. An
// id beyond what a directory entry may hold leaves its entry out of the
// directory: nothing to star. Through a real contacts manager, started
// again over the same settings.
TEST_F(ServerTextsTest, AStarredDirectoryContactWhoseIdTheSettingsCannotHoldStaysStarred) {
  const std::size_t grown = kMaxStoredDirectoryIdBytes / 3 + 1;  // each U+0001 is stored as 3 bytes
  // An id with one "]]>" that takes `written` bytes in the settings XML.
  const auto cdataSplitId = [](std::size_t written) { return std::string(written - 15, 'A') + "]]>"; };
  std::string splitsUpToTheBound;
  while (splitsUpToTheBound.size() + 3 <= kMaxStoredDirectoryIdBytes) splitsUpToTheBound += "]]>";
  splitsUpToTheBound.resize(kMaxStoredDirectoryIdBytes, 'A');
  const struct {
    const char* name;
    std::string id;
    bool staysStarred;
  } cases[] = {{"plain", "AAMkAGI2-plain", true},
               {"a control character", "AAMk\x01id", true},
               {"U+FFFE", "AAMk\xEF\xBF\xBEid", true},
               {"a NUL", std::string("AAMk\0id", 7), true},
               {"at the bound of directory ids", std::string(kMaxStoredDirectoryIdBytes, 'A'), true},
               {"beyond the bound of directory ids", std::string(kMaxStoredDirectoryIdBytes + 1, 'A'), false},
               {"within the bound, beyond it as stored", std::string(grown, '\x01'), false},
               {"within the bound of texts, beyond it as stored", std::string(21'846, '\x01'), false},
               {"60 KB", std::string(60'000, 'A'), false},
               // Written as CDATA, each "]]>" splits the section: 15 bytes for 3.
               {"one \"]]>\" at the bound as written", cdataSplitId(kMaxStoredDirectoryIdBytes), true},
               {"one \"]]>\" beyond the bound as written", cdataSplitId(kMaxStoredDirectoryIdBytes + 1), false},
               {"\"]]>\" up to the bound of directory ids", splitsUpToTheBound, false},
               {"2.2 MB", std::string(2'200'000, 'A'), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeMap(ContactsAccountMap{});
    storeMap(LocalContactMap{});
    serve({{kContacts, reply(200, {{"value", {{{"id", c.id}, {"displayName", "Ann"}, {"mobilePhone", "+4917112345"}}}}})}});
    const ContactsAccount acc = graphAccount();
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE("start " + std::to_string(start));
      auto manager = makeManager(*main);
      if (start == 0) storeMap(ContactsAccountMap{{acc.uuid, acc}});
      refresh(manager);
      const bool shown = c.id.size() <= contacts::kMaxEntryIdBytes;
      ASSERT_TRUE(waitUntil([&] {
        settle(*main);
        return !runOn(*main, [manager] { return manager->isFetching(); }) &&
               runOn(*main, [&] { return manager->cache().getByAccount(ContactType::outlook, &acc).size(); }) ==
                   (shown ? 1u : 0u);
      }, std::chrono::seconds(60)));
      if (!shown) {
        EXPECT_TRUE(awaitOn(*main, [] { return Config::fromMemory(); }).contacts.empty());
        drop(*main, manager);
        continue;
      }
      auto contact = runOn(*main, [&] { return manager->cache().getByAccount(ContactType::outlook, &acc).front(); });
      const bool starred = runOn(*main, [contact] { return contact->isStarred(); });
      if (start == 0) {
        EXPECT_FALSE(starred);
        EXPECT_EQ(awaitOn(*main, [contact] { return contact->starUnstar(); }), c.staysStarred)
            << "the star press tells whether the star is stored";
        settle(*main);
        EXPECT_EQ(runOn(*main, [contact] { return contact->isStarred(); }), c.staysStarred)
            << "shown starred right after the press";
        EXPECT_EQ(runOn(*main, [manager] { return manager->getStarred().size(); }), c.staysStarred ? 1u : 0u)
            << "in the favourites right after the press";
      } else {
        EXPECT_EQ(starred, c.staysStarred) << "the star pressed before the start";
      }
      settle(*main);
      EXPECT_EQ(runOn(*main, [&] { return manager->cache().getByAccount(ContactType::local, nullptr).size(); }), 0u)
          << "a contact of its own appeared";
      EXPECT_LE(awaitOn(*main, [] { return Config::fromMemory(); }).contacts.size(), c.staysStarred ? 1u : 0u);
      drop(*main, manager);
    }
    EXPECT_EQ(laterRunOutcome(*main), "Clean");
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
}

// Stars pressed one right after the other, each awaited, with no turn of
// the loop between them (the settings' listeners hear of a store only in a
// later turn): every star is kept. Ids at the bound of directory ids: 30
// of them leave the settings well within what the next run takes.
TEST_F(ServerTextsTest, StarsPressedOneRightAfterTheOtherAreAllKept) {
  constexpr std::size_t kStars = 30;
  Json contacts = Json::array();
  for (std::size_t i = 0; i < kStars; ++i) {
    std::string id = "AAMk" + std::to_string(i) + "-";
    id.resize(kMaxStoredDirectoryIdBytes, 'A');
    contacts.push_back({{"id", id}, {"displayName", "C" + std::to_string(i)},
                        {"mobilePhone", "+491711" + std::to_string(100000 + i)}});
  }
  serve({{kContacts, reply(200, {{"value", contacts}})}});
  storeMap(LocalContactMap{});
  const ContactsAccount acc = graphAccount();
  storeMap(ContactsAccountMap{{acc.uuid, acc}});
  auto manager = startShowing(acc, ContactType::outlook, kStars);
  const auto shown = runOn(*main, [&] { return manager->cache().getByAccount(ContactType::outlook, &acc); });
  for (const auto& contact : shown) EXPECT_TRUE(awaitOn(*main, [contact] { return contact->starUnstar(); }));
  EXPECT_EQ(awaitOn(*main, [] { return Config::fromMemory(); }).contacts.size(), kStars);
  drop(*main, manager);
  manager = startShowing(acc, ContactType::outlook, kStars);
  std::size_t starred = 0;
  for (const auto& contact : runOn(*main, [&] { return manager->cache().getByAccount(ContactType::outlook, &acc); })) {
    starred += runOn(*main, [contact] { return contact->isStarred(); }) ? 1 : 0;
  }
  EXPECT_EQ(starred, kStars) << "after a start";
  drop(*main, manager);
  EXPECT_EQ(laterRunOutcome(*main), "Clean");
}

// A Graph category is chosen from the menu the stored list offers; after a
// start the next fetch keeps the choice and shows its members only, also
// for a name the settings hold mended.
TEST_F(ServerTextsTest, AChosenGraphCategoryIsKeptAfterAStart) {
  const struct {
    const char* name;
    std::string category;
  } cases[] = {{"plain", "Customers"}, {"U+FFFE", "Customers\xEF\xBF\xBE"}, {"a control character", "Customers\x01"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeMap(ContactsAccountMap{});
    storeMap(LocalContactMap{});
    serve({{kContacts, reply(200, {{"value",
                                    {{{"id", "id-ann"}, {"displayName", "Ann"}, {"mobilePhone", "+4917112345"},
                                      {"categories", {c.category}}},
                                     {{"id", "id-bob"}, {"displayName", "Bob"}, {"mobilePhone", "+4917199999"},
                                      {"categories", {"Other"}}}}}})}});
    const ContactsAccount acc = graphAccount();
    storeMap(ContactsAccountMap{{acc.uuid, acc}});
    auto manager = startShowing(acc, ContactType::outlook, 2);
    drop(*main, manager);
    const Json offered = Json::parse(storedProperty(acc.uuid, "categories"), nullptr, false);
    ASSERT_TRUE(offered.is_array());
    ASSERT_EQ(offered.size(), 2u);
    ContactsAccount chosen = storedAccount(acc.uuid);
    chosen.properties.set("selectedCategory", offered[0].get<std::string>());  // as the menu's choice stores it
    storeMap(ContactsAccountMap{{chosen.uuid, chosen}});
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
    manager = startShowing(acc, ContactType::outlook, 1);
    EXPECT_EQ(shownIds(manager, acc, ContactType::outlook), std::vector<std::string>{"id-ann"});
    EXPECT_EQ(storedProperty(acc.uuid, "selectedCategory"), settingsXmlText(c.category));
    EXPECT_EQ(storedProperty(acc.uuid, "contactCount"), "1");
    drop(*main, manager);
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
}

// Category names of the length Outlook allows, more of them than one stored
// property holds: the menu keeps the first whole names that fit, the next
// run applies.
TEST_F(ServerTextsTest, MoreCategoryNamesThanTheSettingsHoldKeepTheFirstOnesInTheMenu) {
  constexpr int kNames = 300;
  Json contacts = Json::array();
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    std::string name = "Category " + std::to_string(i) + " ";
    name.resize(250, 'x');
    names.push_back(name);
    contacts.push_back({{"id", "id-" + std::to_string(i)}, {"displayName", "C" + std::to_string(i)},
                        {"mobilePhone", "+491711" + std::to_string(100000 + i)}, {"categories", {name}}});
  }
  serve({{kContacts, reply(200, {{"value", contacts}})}});
  storeMap(LocalContactMap{});
  const ContactsAccount acc = graphAccount();
  storeMap(ContactsAccountMap{{acc.uuid, acc}});
  auto manager = startShowing(acc, ContactType::outlook, kNames);
  drop(*main, manager);
  const std::string stored = storedProperty(acc.uuid, "categories");
  EXPECT_LE(stored.size(), kMaxStoredPropertyBytes);
  const Json offered = Json::parse(stored, nullptr, false);
  ASSERT_TRUE(offered.is_array()) << stored.substr(0, 100);
  // 250 characters and their quotes and comma a name: as many as fit.
  EXPECT_EQ(offered.size(), (kMaxStoredPropertyBytes - 2 + 1) / 253);
  for (std::size_t i = 0; i < offered.size(); ++i) EXPECT_EQ(offered[i], names[i]) << "name " << i;
  EXPECT_EQ(laterRunOutcome(*main), "Clean");
}

TEST(StorableTextsTest, TextsBecomeWhatSettingsXmlHoldsAndLongOnesAreCutOrLeftOut) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "Access denied", "Access denied"},
      {"line breaks and tabs stay", "a\tb\nc", "a\tb\nc"},
      {"a control character", "a\x01" "b", "a" + fffd + "b"},
      {"a NUL", std::string("a\0b", 3), "a" + fffd + "b"},
      {"U+FFFE and U+FFFF", "\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd},
      {"a byte that starts no character", "a\xC3(b", "a" + fffd + "(b"},
      {"characters beyond the first plane stay", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(settingsXmlText(c.in), c.out) << c.name;

  // A cut falls between characters: "ä" is two bytes.
  EXPECT_EQ(cutBetweenCharacters("a\xC3\xA4", 2), "a");
  EXPECT_EQ(cutBetweenCharacters("a\xC3\xA4", 3), "a\xC3\xA4");

  ContactsAccount acc("u1");
  acc.properties.set(ContactsAccount::kErrorMsgKey, std::string(kMaxStoredErrorBytes - 1, 'e') + "\xC3\xA4");
  acc.properties.set("accessToken", std::string(kMaxStoredPropertyBytes + 1, 't'));
  acc.properties.set("refreshToken", std::string(kMaxStoredPropertyBytes, 'r'));
  ContactsAccountMap stored = storableAccounts(ContactsAccountMap{{"u1", acc}});
  const ContactsAccount& out = *stored.find("u1");
  EXPECT_EQ(*out.properties.find(ContactsAccount::kErrorMsgKey), std::string(kMaxStoredErrorBytes - 1, 'e'));
  EXPECT_FALSE(out.properties.contains("accessToken"));
  EXPECT_EQ(out.properties.find("refreshToken")->size(), kMaxStoredPropertyBytes);
}

// Any section's texts at the writer: mended wherever they are (in a list of
// sections too), a field holding a text beyond the bound at its default,
// every other field as it was.
TEST(StorableTextsTest, TheTextsOfAnySectionAreMadeStorable) {
  const std::string fffd = "\xEF\xBF\xBD";
  LocalContact contact(std::string("c1"));
  contact.name = std::string(kMaxStoredPropertyBytes + 1, 'n');
  contact.number = "+49 30\x7f";  // DEL is a character of XML
  contact.extensionOf = ContactType::ldap;
  contact.extensionOfId = "cn=Ann\x01";
  LabeledPhoneNumber desk;
  desk.number = std::string("1\0", 2);
  desk.label = "Desk";
  contact.additionalNumbers = std::vector<LabeledPhoneNumber>{desk};
  contact.starred = true;
  makeTextsStorable(contact, "contact c1");
  EXPECT_EQ(contact.uuid, "c1");
  EXPECT_EQ(contact.name, "");
  EXPECT_EQ(contact.number, "+49 30\x7f");
  EXPECT_EQ(contact.extensionOf, ContactType::ldap);
  EXPECT_EQ(contact.extensionOfId, "cn=Ann" + fffd);
  ASSERT_TRUE(contact.additionalNumbers && contact.additionalNumbers->size() == 1);
  EXPECT_EQ(contact.additionalNumbers->front().number, "1" + fffd);
  EXPECT_EQ(contact.additionalNumbers->front().label, "Desk");
  EXPECT_EQ(contact.starred, true);
}

}  // namespace
}  // namespace contacts_test
