// Stores of settings up to their bound, through the contacts manager and
// the settings writer, over a Graph directory on 127.0.0.1: what is kept is
// exported, imported again from its file, and the next provisioning run
// applies.
#include <filesystem>
#include <functional>

#include "config/settings_refusals.h"
#include "config_samples.h"
#include "provisioning/settings_merge.h"
#include "server_texts_fixture.h"

namespace contacts_test {
namespace {

class SettingsBoundTest : public ServerTextsTest {};

// Settings grow only as far as their readers take them: a store (a star, a
// contact, an account, a section) that would write settings beyond the
// bounds of settings XML is refused, the window is told why, and what was
// stored before stays. What is stored is exported and read back by the
// import of that very file, and the next provisioning run applies. (600
// starred Graph contacts with 4,096-byte ids were each reported stored; the
// export of 2,860,420 bytes was reported saved, and its import and every
// later run refused it.)
TEST_F(SettingsBoundTest, NoStoreWritesSettingsThatTheirReadersRefuse) {
  auto refusals = std::make_shared<std::vector<SettingsRefusal::Kind>>();
  runOn(*main, [refusals] {
    setSettingsRefusalTeller([refusals](const SettingsRefusal& r) { refusals->push_back(r.kind); });
  });
  const std::string bigText(60'000, 'x');  // within the bound of one stored text
  // Contacts stored before, 2 MB of names.
  const LocalContactMap filling = contactsWithNames(40, 50'000, "filling-");
  struct Case {
    const char* name;
    std::size_t tries;
    // Stores the i-th item; whether it was stored.
    std::function<bool(std::size_t)> store;
    LocalContactMap before = {};
    // Through a contacts manager (no manager runs while accounts are
    // stored: its refresh would store their failures).
    bool manager = false;
  };
  std::shared_ptr<ContactsManager> manager;
  std::vector<ContactPtr> shown;
  const Case cases[] = {
      {"600 starred Graph contacts with 4,096-byte ids", 600,
       [&](std::size_t i) {
         auto contact = shown.at(i);
         const bool stored = awaitOn(*main, [contact] { return contact->starUnstar(); });
         EXPECT_EQ(runOn(*main, [contact] { return contact->isStarred(); }), stored) << "star " << i;
         return stored;
       }},
      {"local contacts of 60 KB names", 60,
       [&](std::size_t i) {
         LocalContact contact;
         contact.uuid = "local-" + std::to_string(i);
         contact.name = bigText;
         return awaitOn(*main, [manager, contact] { return manager->storeLocalContact(contact); });
       },
       {},
       true},
      {"directory accounts with a 60 KB property", 60,
       [&](std::size_t i) {
         ContactsAccountMap accounts = CfgTools::castMap<std::string, ContactsAccount>(store->get("contactsAccounts"));
         ContactsAccount added = account("a" + std::to_string(i), ContactsAccountType::ldap, "done");
         added.properties.set("note", bigText);
         accounts.set(added.uuid, added);
         return awaitOn(*main, [accounts] { return CfgTools::store(accounts); });
       }},
      {"an identity, a small one and one of 60 KB texts, over 2 MB of contacts", 2,
       [&](std::size_t i) {
         Identity identity;
         identity.displayName = i == 0 ? "Small" : bigText;
         identity.username = i == 0 ? "small" : bigText;
         return awaitOn(*main, [identity] { return CfgTools::store(identity); });
       },
       filling},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeMap(ContactsAccountMap{});
    store->put("contacts", toStoredMap(c.before));
    store->put("identity", Identity());
    refusals->clear();
    shown.clear();
    if (c.tries == 600) {
      Json contacts = Json::array();
      for (std::size_t i = 0; i < c.tries; ++i) {
        std::string id = "AAMk" + std::to_string(i) + "-";
        id.resize(kMaxStoredDirectoryIdBytes, 'A');
        contacts.push_back({{"id", id}, {"displayName", "C" + std::to_string(i)},
                            {"mobilePhone", "+491711" + std::to_string(100000 + i)}});
      }
      serve({{kContacts, reply(200, {{"value", contacts}})}});
      const ContactsAccount acc = graphAccount();
      storeMap(ContactsAccountMap{{acc.uuid, acc}});
      manager = startShowing(acc, ContactType::outlook, c.tries);
      shown = runOn(*main, [&] { return manager->cache().getByAccount(ContactType::outlook, &acc); });
    } else if (c.manager) {
      manager = makeManager(*main);
    }
    std::size_t stored = 0;
    std::size_t refused = 0;
    for (std::size_t i = 0; i < c.tries; ++i) {
      if (c.store(i)) {
        EXPECT_EQ(refused, 0u) << "stored after a refusal: " << i;
        ++stored;
      } else {
        ++refused;
      }
    }
    settle(*main);
    EXPECT_GT(stored, 0u);
    EXPECT_GT(refused, 0u) << "the settings never reached their bound";
    EXPECT_EQ(runOn(*main, [refusals] { return *refusals; }),
              std::vector<SettingsRefusal::Kind>(refused, SettingsRefusal::Kind::beyondBounds))
        << "each refused store is told";
    const Config kept = awaitOn(*main, [] { return Config::fromMemory(); });
    EXPECT_EQ(writtenSettingsRefusal(kept), std::nullopt);

    const std::string file = (work.path() / "exported.xml").string();
    const SettingsExport exported = awaitOn(*main, [file] { return exportSettings(file); });
    EXPECT_TRUE(exported) << exported.reason;
    EXPECT_LE(std::filesystem::file_size(file), kMaxSettingsBytes);
    store->put("identity", Identity());
    storeMap(LocalContactMap{});
    EXPECT_TRUE(awaitOn(*main, [file] { return importConfigFromFile(file); })) << "the import of the export";
    EXPECT_TRUE(awaitOn(*main, [] { return Config::fromMemory(); }) == kept) << "the export gives back what was kept";
    EXPECT_EQ(laterRunOutcome(*main), "Clean");
    if (manager) drop(*main, manager);
    runOn(*main, [] { OutlookContactsService::dropInstances(); });
  }
  runOn(*main, [] { setSettingsRefusalTeller({}); });
}

}  // namespace
}  // namespace contacts_test
