// Configuration writes, listening across workers, live configuration and log
// settings, against the in-memory config box shared by the test's workers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "app/stored_data_notices.h"
#include "config/cfg_tools.h"
#include "config/config_listening.h"
#include "config/live_config.h"
#include "config/log_settings_listener.h"
#include "config/settings_refusals.h"
#include "config/sound.h"
#include "config_samples.h"
#include "l10n/s.h"
#include "log_capture.h"
#include "log_test_util.h"
#include "memory_config_box.h"
#include "provisioning/settings_merge.h"
#include "temp_home.h"

namespace {

// Records what the mixin delivers, in order of arrival. The vector has no lock, so the tests look
// at it on the worker where the probe listens. Clearing `mounted` plays a component that has gone
// away.
struct Probe : ConfigListeningMixin {
  std::vector<std::pair<CfgCat, ConfigValue>> seen;
  bool mounted = true;
  void onNewConfig(CfgCat cat, const ConfigValue& value) override { seen.emplace_back(cat, value); }
  bool isMounted() const override { return mounted; }
};


// Members are destroyed in reverse order, so the worker goes before the store and the temporary
// home that its code uses. A test that needs a second worker has to install a config source there
// as well.
class ConfigStoreTest : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  ScopedWorker a{"main"};
  void SetUp() override { installMemoryConfig(*a, store); }
};

TEST_F(ConfigStoreTest, WholeConfigurationWritesNineKeysInOrderAndLeavesTheOthers) {
  // Sound is no part of a whole-configuration store; having it in the log beforehand shows that
  // the store does not write it again.
  store->put("sound", Sound());
  const std::vector<std::string> before = store->putLog();
  EXPECT_TRUE(awaitOn(*a, [] { return CfgTools::store(sampleConfig()); }));
  std::vector<std::string> written = store->putLog();
  // Drops the puts made before the store: here the log starts with the one "sound" entry, and the
  // nine after it remain.
  written.erase(written.begin(), written.begin() + static_cast<long>(before.size()));
  EXPECT_EQ(written, (std::vector<std::string>{"version", "identity", "userInterface", "provisioning", "telephony",
                                               "generalSettings", "messaging", "contactsAccounts", "contacts"}));
  Config back = awaitOn(*a, [] { return Config::fromMemory(); });
  EXPECT_TRUE(back.equals(sampleConfig()));
}

TEST_F(ConfigStoreTest, ExportThenImportIntoAnEmptyStoreGivesTheSameConfiguration) {
  ASSERT_TRUE(awaitOn(*a, [] { return CfgTools::store(sampleConfig()); }));
  TempDir dir;
  const std::string path = (dir.path() / "settings.xml").string();
  ASSERT_TRUE(awaitOn(*a, [path] { return exportSettings(path); }));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits; what is left must be read and write for the owner alone,
  // since the export holds passwords.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Needs xmllint on the path. It prints nothing for a well-formed document and exits with 0,
  // which std::system passes on as 0.
  EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);

  // A second store on a second worker: what is read back there can have come from the exported
  // file and not from the first store.
  auto empty = std::make_shared<MemoryConfigStore>();
  ScopedWorker b("other");
  installMemoryConfig(*b, empty);
  EXPECT_TRUE(awaitOn(*b, [path] { return importConfigFromFile(path); }));
  Config imported = awaitOn(*b, [] { return Config::fromMemory(); });
  EXPECT_TRUE(imported.equals(sampleConfig()));
  EXPECT_EQ(imported.identity.password, "a&b<c");
  EXPECT_EQ(imported.identity.displayName.size(), 242u);
  EXPECT_EQ(imported.identity.apiPassword.size(), 243u);
  // The exception crosses from the worker to the test thread through the awaited result.
  EXPECT_THROW(awaitOn(*b, [] { return importConfigFromFile("/nonexistent/settings.xml"); }), std::runtime_error);
}

// Entries that a document brought without a uuid (a provisioning run's
// `{"contacts": [{"name": ...}]}`) are held under a key of their own, which
// every read makes anew: the export reads them back as the same settings.
// (Found by fuzz_settings_merge once an export was read back: such an
// export would have been refused.)
TEST_F(ConfigStoreTest, AnExportOfEntriesWithoutAUuidIsReadBack) {
  ContactsAccount account("");
  account.name = "n";
  LocalContact contact;
  contact.name = "c";
  // Put directly, so that the map key and the empty uuid inside the entry differ, as they do after
  // such a document was merged.
  store->put("contactsAccounts", toStoredMap(ContactsAccountMap{{"key-1", account}}));
  store->put("contacts", toStoredMap(LocalContactMap{{"key-2", contact}}));
  TempDir dir;
  const std::string path = (dir.path() / "settings.xml").string();
  const SettingsExport exported = awaitOn(*a, [path] { return exportSettings(path); });
  EXPECT_TRUE(exported) << exported.reason;
  EXPECT_TRUE(awaitOn(*a, [path] { return importConfigFromFile(path); }));
  const Config back = awaitOn(*a, [] { return Config::fromMemory(); });
  // Sizes and names are compared but not keys, because the keys are made anew at each read.
  ASSERT_EQ(back.contactsAccounts.size(), 1u);
  EXPECT_EQ(back.contactsAccounts.begin()->second.name, "n");
  ASSERT_EQ(back.contacts.size(), 1u);
  EXPECT_EQ(back.contacts.begin()->second.name, "c");
}

TEST_F(ConfigStoreTest, SectionsAndMapsGoUnderTheirKeysAndUnknownObjectsAreRefused) {
  Identity identity;
  identity.username = "u";
  EXPECT_TRUE(awaitOn(*a, [identity] { return CfgTools::store(identity); }));
  EXPECT_EQ(std::any_cast<Identity>(*store->get("identity")).username, "u");
  EXPECT_TRUE(awaitOn(*a, [] { return CfgTools::store(ContactsAccountMap()); }));
  // Typed maps are held as StoredMap, so a cast to the map type that was passed to store would
  // throw std::bad_any_cast.
  EXPECT_TRUE(std::any_cast<StoredMap>(*store->get("contactsAccounts")).empty());
  EXPECT_TRUE(awaitOn(*a, [] { return CfgTools::store(SyncContactsMap{{"acc", {"c1"}}}); }));
  EXPECT_EQ(std::any_cast<StoredMap>(*store->get("syncContacts")).size(), 1u);

  const auto keysBefore = store->putLog().size();
  // An int, a string and a map with an unknown value type: none of them belongs to a section.
  for (ConfigValue odd : {ConfigValue(5), ConfigValue(std::string("text")), ConfigValue(OrderedMap<int>())}) {
    const bool stored = awaitOn(*a, [odd] {
      // The value is passed as a parameter because it then lives in the coroutine frame, while the
      // lambda's captures may be gone after the first suspension.
      return [](ConfigValue o) -> rt::Task<bool> {
        LogCapture log;
        auto storing = CfgTools::store(o);
        bool result = co_await storing;
        EXPECT_EQ(log.records.size(), 1u);
        EXPECT_EQ(log.records.at(0).level, logging::Level::WARNING);
        co_return result;
      }(odd);
    });
    EXPECT_FALSE(stored);
  }
  // The log grows by one at every put, so an equal size proves that the three refusals wrote
  // nothing.
  EXPECT_EQ(store->putLog().size(), keysBefore);

  // From here the source hands out a null box. Reads then report failure (false, or no value),
  // which differs from an empty but reachable store, where they give defaults.
  store->setAvailable(false);
  EXPECT_FALSE(awaitOn(*a, [identity] { return CfgTools::store(identity); }));
  EXPECT_FALSE(awaitOn(*a, [] { return Config().fillFromZelvat(); }));
  EXPECT_FALSE(awaitOn(*a, [] { return Config::getSectionOrDefault(CfgCat::sound); }).has_value());
}

// Every store of settings keeps the bounds that their readers keep: a store
// whose settings XML would be beyond them writes nothing, says false, and
// is told (as "settings not stored"); a store within them is stored. The
// stores of all workers are measured one after the other. Settings already
// beyond (stored before every store kept the bound) take a store that leaves
// them no larger. (Any section was stored whatever the settings it made:
// 600 stars of 4 KB ids wrote 2.8 MB that no import or run read again. Two
// workers' stores were measured side by side, and both were stored.)
TEST_F(ConfigStoreTest, EveryStoreKeepsTheBoundsOfTheSettingsReaders) {
  const LocalContactMap full = contactsWithNames(40, 50'000);    // about 2.0 MB
  const LocalContactMap beyond = contactsWithNames(44, 50'000);  // about 2.2 MB
  // Used twice in a section, this makes 120,000 bytes. On top of the 2,000,000 bytes of names in
  // `full` that gives 2,120,000, beyond the bound of 2,097,152.
  const std::string big(60'000, 'x');
  Identity bigIdentity;
  bigIdentity.displayName = big;
  bigIdentity.username = big;
  Provisioning bigProvisioning;
  bigProvisioning.username = big;
  bigProvisioning.password = big;
  ContactsAccount bigAccount("a1");
  bigAccount.properties.set("note", big);
  bigAccount.properties.set("other", big);
  Config bigConfig;
  bigConfig.contacts = beyond;
  Identity small;
  small.displayName = "Small";
  struct Case {
    const char* name;
    LocalContactMap stored;  // the contacts stored before (directly)
    std::vector<ConfigValue> stores;
    std::vector<bool> taken;  // each store's outcome
    // The worker of each store (0: a, 1: b), all on a when empty. Stores of
    // two workers run side by side: which is taken is not known, only how
    // many.
    std::vector<int> workers = {};
  };
  // 43 contacts are still 2,150,000 bytes of names and so beyond the bound, but smaller than the
  // 44 already stored, which is why this store is taken.
  LocalContactMap oneLess = beyond;
  oneLess.erase("c0");
  LocalContactMap oneMore = beyond;
  // The prefix gives a contact of its own, so the map grows to 45 entries and does not replace one
  // of the 44.
  oneMore.set("extra", contactsWithNames(1, 50'000, "extra").begin()->second);
  // The sums decide the outcomes. With 38 contacts (1,900,000 bytes) one section of 120,000 fits
  // and two make 2,140,000, too many. With 39 contacts (1,950,000) either the account or a 40th
  // contact fits, but both make 2,120,000. And 42 contacts are 2,100,000 bytes, just beyond.
  const Case cases[] = {
      {"an identity beyond", full, {bigIdentity}, {false}},
      {"a provisioning section beyond", full, {bigProvisioning}, {false}},
      {"accounts beyond", full, {ContactsAccountMap{{"a1", bigAccount}}}, {false}},
      {"contacts beyond", {}, {beyond}, {false}},
      {"a whole configuration beyond", {}, {bigConfig}, {false}},
      {"a small identity within", full, {small}, {true}},
      {"contacts within, then two more", {}, {full, contactsWithNames(42, 50'000)}, {true, false}},
      {"two sections of 120 KB, only one fits", contactsWithNames(38, 50'000), {bigIdentity, bigProvisioning}, {true, false}},
      {"two sections of 120 KB from two workers at once, only one fits", contactsWithNames(38, 50'000),
       {bigIdentity, bigProvisioning}, {true, false}, {0, 1}},
      {"accounts and contacts from two workers at once, only one fits", contactsWithNames(39, 50'000),
       {ContactsAccountMap{{"a1", bigAccount}}, contactsWithNames(40, 50'000)}, {true, false}, {1, 0}},
      {"settings already beyond, one contact fewer", beyond, {oneLess}, {true}},
      {"settings already beyond, one contact more", beyond, {oneMore}, {false}},
      {"settings already beyond, a sound setting (not in the settings file)", beyond, {Sound()}, {true}},
  };
  ScopedWorker b("other");
  installMemoryConfig(*b, store);
  // The indices match Case::workers: 0 is a, 1 is b.
  const std::shared_ptr<rt::Worker> workers[] = {*a, *b};
  // Each worker's refusals, kept on that worker.
  auto told = std::make_shared<std::vector<SettingsRefusal>>();
  // One vector per worker, so the tellers need no lock; the test reads and clears them through
  // runOn.
  auto toldOnB = std::make_shared<std::vector<SettingsRefusal>>();
  runOn(*a, [told] { setSettingsRefusalTeller([told](const SettingsRefusal& r) { told->push_back(r); }); });
  runOn(*b, [toldOnB] { setSettingsRefusalTeller([toldOnB](const SettingsRefusal& r) { toldOnB->push_back(r); }); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These puts go past CfgTools::store and its bound, which is how a case can start with
    // settings that are already too large. They also undo what the previous case left behind.
    store->put("identity", Identity());
    store->put("provisioning", Provisioning());
    store->put("contactsAccounts", toStoredMap(ContactsAccountMap()));
    store->put("contacts", toStoredMap(c.stored));
    runOn(*a, [told] { told->clear(); });
    runOn(*b, [toldOnB] { toldOnB->clear(); });
    // Started together: each is measured after the one before was stored,
    // also one of another worker.
    std::vector<std::shared_future<bool>> results;
    // Nothing is awaited in this loop, so a later store is under way before the earlier one has
    // reported.
    for (std::size_t i = 0; i < c.stores.size(); ++i) {
      const auto& worker = workers[c.workers.empty() ? 0 : c.workers[i]];
      results.push_back(startOn(worker, [value = c.stores[i]] { return CfgTools::store(value); }));
    }
    std::size_t refused = 0;
    std::vector<bool> taken;
    for (std::size_t i = 0; i < results.size(); ++i) {
      // Waits until the result is there, so that get() below cannot block the test for good if a
      // store never finishes.
      ASSERT_TRUE(waitUntil([&] { return results[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
      taken.push_back(results[i].get());
      // Counts the refusals from the expected outcomes. With two workers the position may be the
      // wrong one, but the number is the same.
      if (!c.taken[i]) ++refused;
    }
    if (c.workers.empty()) {
      EXPECT_EQ(taken, c.taken);
    } else {
      // Either worker may be first, so the number of stores taken is compared and not which one it
      // was.
      EXPECT_EQ(std::count(taken.begin(), taken.end(), true), std::count(c.taken.begin(), c.taken.end(), true));
    }
    std::vector<SettingsRefusal> refusals = runOn(*a, [told] { return *told; });
    for (const SettingsRefusal& r : runOn(*b, [toldOnB] { return *toldOnB; })) refusals.push_back(r);
    EXPECT_EQ(refusals.size(), refused) << "each refused store is told";
    for (const SettingsRefusal& r : refusals) {
      EXPECT_EQ(r.kind, SettingsRefusal::Kind::beyondBounds);
      // The bound in the message is 2 * 1024 * 1024 = 2,097,152 bytes.
      EXPECT_NE(r.reason.find("bytes, more than 2097152"), std::string::npos) << r.reason;
    }
    const Config now = awaitOn(*a, [] { return Config::fromMemory(); });
    // These cases leave settings beyond the bound whatever the outcome (43 or 44 contacts), so the
    // check below would not hold for them.
    if (std::string(c.name).starts_with("settings already beyond")) continue;
    EXPECT_EQ(writtenSettingsRefusal(now), std::nullopt) << "the settings stored are read again";
  }
  // An empty function takes the teller away, so that none of them outlives this test on its
  // worker.
  runOn(*a, [] { setSettingsRefusalTeller({}); });
  runOn(*b, [] { setSettingsRefusalTeller({}); });
}

// A refused store is told in the main window, in the user's language.
TEST_F(ConfigStoreTest, ARefusedStoreIsToldInTheWindowInTheUsersLanguage) {
  std::set<std::string> texts;
  for (const char* locale : {"en_US", "de_DE", "el_GR"}) {
    SCOPED_TRACE(locale);
    // 44 contacts are stored directly and 45 are then offered: beyond the bound and larger than
    // before, hence refused.
    store->put("contacts", toStoredMap(contactsWithNames(44, 50'000)));
    const auto [shown, expected] = awaitOn(*a, [locale]() -> rt::Task<std::pair<std::vector<std::string>, std::string>> {
      S::load(locale);
      installStoredDataNotices();
      auto storing = CfgTools::store(contactsWithNames(45, 50'000));
      const bool stored = co_await storing;
      EXPECT_FALSE(stored);
      std::vector<std::string> banners;
      for (const auto& toast : navigatorKey().toasts()) banners.push_back(toast.text);
      // Built while the locale is still loaded, so it can be compared with the banner word for
      // word. The first argument is the bound in KiB: 2048 * 1024 = 2,097,152.
      const std::string text = S::current().settingsNotStoredTooLarge(2048, 50000);
      while (!navigatorKey().toasts().empty()) navigatorKey().dismissToast(navigatorKey().toasts().front().id);
      // Also run for each locale, so the next round installs its notices afresh.
      setSettingsRefusalTeller({});
      co_return std::make_pair(banners, text);
    });
    // Comparing the whole list also shows that the refusal was told once and that no other toast
    // came with it.
    EXPECT_EQ(shown, std::vector<std::string>{expected});
    EXPECT_NE(expected.find("2048"), std::string::npos) << expected;
    texts.insert(expected);
  }
  EXPECT_EQ(texts.size(), 3u);  // one text per language
  // The other kinds of refusal have texts of their own.
  runOn(*a, [] {
    S::load("en_US");
    EXPECT_EQ(settingsRefusalText({SettingsRefusal::Kind::directoryId, "id"}),
              S::current().settingsNotStoredDirectoryId(4096));
    EXPECT_EQ(settingsRefusalText({SettingsRefusal::Kind::unreadable, "why"}),
              S::current().settingsNotStoredUnreadable("why"));
  });
}

TEST_F(ConfigStoreTest, DefaultsWhenNothingIsStored) {
  auto sound = awaitOn(*a, [] { return Config::getSectionOrDefault(CfgCat::sound); });
  ASSERT_TRUE(sound.has_value());
  // With no "sound" key in the store the value comes from a default-constructed section.
  EXPECT_EQ(std::any_cast<Sound>(*sound).jitterBufferInit, 40);
  auto contacts = awaitOn(*a, [] { return Config::getSectionOrDefault(CfgCat::contacts); });
  EXPECT_TRUE(std::any_cast<StoredMap>(*contacts).empty());
  EXPECT_TRUE(awaitOn(*a, [] { return Config::fromMemory(); }).equals(Config()));
}

TEST(CastMap, KeepsOrderAndDropsEntriesOfOtherTypes) {
  LogCapture log;
  // Neither an empty value nor an empty map logs anything: the three records counted at the end
  // all come from the mixed map.
  EXPECT_TRUE((CfgTools::castMap<std::string, LocalContact>(ConfigValue()).empty()));
  EXPECT_TRUE((CfgTools::castMap<std::string, LocalContact>(ConfigValue(StoredMap())).empty()));
  // Of the four entries, "b" and "a" survive in the order of insertion. "wrong" has a good key and
  // a bad value, and 7/8 is wrong on both sides.
  StoredMap map;
  map.emplace_back(std::string("b"), LocalContact(std::string("b")));
  map.emplace_back(std::string("wrong"), std::string("no contact"));
  map.emplace_back(7, 8);
  map.emplace_back(std::string("a"), LocalContact(std::string("a")));
  auto typed = CfgTools::castMap<std::string, LocalContact>(ConfigValue(map));
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed.begin()->first, "b");
  EXPECT_EQ(log.records.size(), 3u);  // one for the wrong value, two for the entry wrong in both
}

// ---- listening

class ListeningTest : public ConfigStoreTest {
 protected:
  // Listeners live on this worker while most stores are made on a, so the changes have to cross
  // threads. Both workers use the same store.
  ScopedWorker b{"pj"};
  void SetUp() override {
    ConfigStoreTest::SetUp();
    installMemoryConfig(*b, store);
  }
  // The probe lives on worker b.
  std::shared_ptr<Probe> makeProbe() {
    // Created on b because listening is tied to the worker it is started on. The last reference
    // should go there too, which is what drop() is for.
    return runOn(*b, [] { return std::shared_ptr<Probe>(new Probe(), [](Probe* p) { delete p; }); });
  }
  void drop(std::shared_ptr<Probe>& probe) {
    // Capturing by reference works because runOn returns after the lambda has run.
    runOn(*b, [&probe] { probe.reset(); });
  }
  size_t seenCount(const std::shared_ptr<Probe>& p) {
    return runOn(*b, [p] { return p->seen.size(); });
  }
};

TEST_F(ListeningTest, FirstLoadFillsTheCacheAndLaterStoresFromAnotherWorkerArrive) {
  Identity stored;
  stored.username = "first";
  store->put("identity", stored);
  auto probe = makeProbe();
  awaitOn(*b, [probe] { return probe->startCfgListening({CfgCat::identity, CfgCat::contacts}); });
  EXPECT_EQ(runOn(*b, [probe] { return probe->getIdentity().username; }), "first");
  // The first load fills the getters without calling onNewConfig; that call is for later changes.
  EXPECT_EQ(seenCount(probe), 0u);

  Identity changed;
  changed.username = "second";
  EXPECT_TRUE(awaitOn(*a, [changed] { return CfgTools::store(changed); }));
  // The change is posted to b, so it may arrive after the store has completed on a.
  ASSERT_TRUE(waitUntil([&] { return seenCount(probe) == 1; }));
  EXPECT_EQ(runOn(*b, [probe] { return std::any_cast<Identity>(probe->seen[0].second).username; }), "second");
  EXPECT_EQ(runOn(*b, [probe] { return probe->getIdentity().username; }), "second");

  // Deleting the key delivers the defaults.
  store->remove("identity");
  // The second entry in `seen` is the removal: the listener reads the key again, finds nothing and
  // takes the default Identity with its empty username.
  ASSERT_TRUE(waitUntil([&] { return seenCount(probe) == 2; }));
  EXPECT_EQ(runOn(*b, [probe] { return probe->getIdentity().username; }), "");

  // Map getters give new maps each time.
  LocalContactMap contacts{{"c", LocalContact(std::string("c"))}};
  EXPECT_TRUE(awaitOn(*a, [contacts] { return CfgTools::store(contacts); }));
  ASSERT_TRUE(waitUntil([&] { return seenCount(probe) == 3; }));
  runOn(*b, [probe] {
    auto one = probe->getLocalContacts();
    // Erasing from the returned map must not reach the cache, which the next call shows still
    // holding one contact.
    one.erase("c");
    EXPECT_EQ(probe->getLocalContacts().size(), 1u);
  });

  // After a stop nothing arrives and the cache keeps the last values.
  awaitOn(*b, [probe] { return probe->stopCfgListening(); });
  // Both watches, for identity and contacts, have left the store.
  EXPECT_EQ(store->watchCount(), 0);
  store->put("identity", changed);
  // Gives a stray notification time to arrive; without the pause the checks below could pass too
  // early.
  awaitOn(*b, [] { return rt::delay(std::chrono::milliseconds(20)); });
  EXPECT_EQ(seenCount(probe), 3u);
  // Still the default from the removal and not "second", which was put after the stop.
  EXPECT_EQ(runOn(*b, [probe] { return probe->getIdentity().username; }), "");
  drop(probe);
}

// Another worker stores the section just after the listener's first read:
// the change still reaches the listener.
TEST_F(ListeningTest, AStoreRightAfterTheFirstReadStillArrives) {
  Identity stored;
  stored.username = "first";
  store->put("identity", stored);
  Identity changed;
  changed.username = "second";
  // The hook runs inside the first read, after the old value was copied: the probe receives
  // "first" while the store already holds "second". Were the watch set up after that read, the
  // change would find no listener and the cache would stay at "first".
  store->afterNextGet("identity", [this, changed] { store->put("identity", changed); });
  auto probe = makeProbe();
  awaitOn(*b, [probe] { return probe->startCfgListening({CfgCat::identity}); });
  ASSERT_TRUE(waitUntil([&] { return runOn(*b, [probe] { return probe->getIdentity().username; }) == "second"; }));
  drop(probe);
}

TEST_F(ListeningTest, ARefusedSecondStartDoesNotCompleteTheReadyResultEarly) {
  store->put("telephony", [] {
    Telephony t;
    t.ringThroughApp = true;
    return t;
  }());
  auto probe = makeProbe();
  // Both starts and both checks happen in one turn of the worker. The box answers in a later turn,
  // so neither result may be done yet.
  auto states = runOn(*b, [probe] {
    LogCapture log;
    rt::Task<void> first = probe->startCfgListening({CfgCat::telephony});
    rt::Task<void> second = probe->startCfgListening({CfgCat::telephony});
    second.ignoreError();
    first.ignoreError();
    return std::make_tuple(first.isDone(), second.isDone(),
                           log.has(logging::Level::WARNING, "refusing to register cfg-listener multiple times"));
  });
  EXPECT_FALSE(std::get<0>(states));
  EXPECT_FALSE(std::get<1>(states));
  EXPECT_TRUE(std::get<2>(states));
  // The ready result, awaited from the second start, comes with the section in.
  // The probe is a parameter: a coroutine lambda's captures die with the lambda.
  auto ringThroughApp = awaitOn(*b, [probe] {
    return [](std::shared_ptr<Probe> p) -> rt::Task<bool> {
      auto ready = p->startCfgListening({CfgCat::telephony});
      co_await ready;
      // Default-constructed telephony would give false here, so true shows that the stored section
      // was in the cache when the result completed.
      co_return p->getTelephony().ringThroughApp.value_or(false);
    }(probe);
  });
  EXPECT_TRUE(ringThroughApp);
  drop(probe);
}

TEST_F(ListeningTest, AComponentGoneDuringRegistrationIsNeverReady) {
  auto probe = makeProbe();
  auto ready = runOn(*b, [probe] {
    auto task = probe->startCfgListening({CfgCat::identity, CfgCat::sound});
    // Cleared in the same turn as the start, hence before the box has answered anything.
    probe->mounted = false;
    return task;
  });
  awaitOn(*b, [] { return rt::delay(std::chrono::milliseconds(30)); });
  EXPECT_FALSE(runOn(*b, [ready] { return ready.isDone(); }));
  // No watch may stay behind for a component that is gone, whether it was cancelled or not made at
  // all.
  EXPECT_EQ(store->watchCount(), 0);
  store->put("identity", Identity());
  awaitOn(*b, [] { return rt::delay(std::chrono::milliseconds(20)); });
  EXPECT_EQ(seenCount(probe), 0u);
  drop(probe);
}

TEST_F(ListeningTest, EmptySectionsAreReadyAtOnceAndAllowALaterStart) {
  auto probe = makeProbe();
  // An empty start must not count as a registration: the next one would be refused, and the watch
  // count below would be 0.
  awaitOn(*b, [probe] { return probe->startCfgListening({}); });
  awaitOn(*b, [probe] { return probe->startCfgListening({CfgCat::messaging}); });
  EXPECT_EQ(store->watchCount(), 1);
  drop(probe);
  EXPECT_EQ(store->watchCount(), 0);  // a disposed component stops its watches
}

// Every section but the directories' offline copies, which no view reads
// (a copy of 100,000 contacts, read again at each write, cost every worker
// its turns).
TEST_F(ListeningTest, SettingsSeesEverySectionButTheOfflineCopies) {
  GeneralSettings general;
  general.exitToTray = true;
  store->put("generalSettings", general);
  awaitOn(*b, [] { return Settings::instance().ready(); });
  EXPECT_TRUE(runOn(*b, [] { return Settings::instance().getGeneralSettings().exitToTray; }));
  // One watch for each section that Settings listens to; syncContacts is not among them. Adding a
  // section to Settings changes this number.
  EXPECT_EQ(store->watchCount(), 9);
  EXPECT_EQ(runOn(*b, [] { return Settings::instance().getSound().jitterBufferInit; }), 40);
  EXPECT_TRUE(awaitOn(*b, [] { return CfgTools::store(SyncContactsMap{{"acc", {"c1"}}}); }));
  // The copy is in the store by now, yet the getter stays empty because nothing listens to it.
  EXPECT_TRUE(runOn(*b, [] { return Settings::instance().getSyncContacts().empty(); }));
}

TEST(LiveConfigTest, SettersAnnounceOnlyRealChangesToTheirListeners) {
  ScopedWorker w("main");
  auto counts = awaitOn(*w, []() -> rt::Task<std::vector<int>> {
    auto& live = LiveConfig::instance();
    // The starting values matter for the counts below: identity is enabled, and dark mode has no
    // value yet.
    EXPECT_TRUE(live.enableIdentity());
    EXPECT_FALSE(live.useDarkMode().has_value());
    auto identity = std::make_shared<std::vector<bool>>();
    auto visible = std::make_shared<int>(0);
    int owner = 0;
    live.registerFor({&owner, 1}, [identity, &live](const LiveConfig::Events& events) {
      // Several events may come in one call, so one entry is added per event; the length of the
      // vector is then the number of announcements.
      for (size_t i = 0; i < events.size(); ++i) identity->push_back(live.enableIdentity());
    }, {static_cast<int>(LiveCfgChange::enableIdentity)});
    live.registerFor({&owner, 2}, [visible](const LiveConfig::Events& e) { *visible += static_cast<int>(e.size()); },
                     {static_cast<int>(LiveCfgChange::visiblityChanged)});
    // Equals the current value, so it announces nothing. The next two calls do change it, which
    // gives the 2 in the result.
    live.setEnableIdentity(true);
    live.setEnableIdentity(false);
    live.setEnableIdentity(true);
    live.setAppIsVisible(false);
    // Neither listener registered for this change, so it shows in the value but in neither count.
    live.setUseDarkMode(true);
    // Lets the worker deliver the announcements before the counts are read.
    co_await rt::delay(std::chrono::milliseconds(1));
    // `owner` is part of the key by its address and ends with this coroutine, so both
    // registrations are removed before it returns.
    live.deregister({&owner, 1});
    live.deregister({&owner, 2});
    co_return std::vector<int>{static_cast<int>(identity->size()), *visible, live.useDarkMode().value_or(false)};
  });
  EXPECT_EQ(counts, (std::vector<int>{2, 1, 1}));
}

TEST(LogSettingsTest, TheGeneralSettingsSwitchTheLogFile) {
  // Declared before the worker, so the log file goes to the temporary home from the start and the
  // directory outlives the worker.
  TempHome home;
  auto store = std::make_shared<MemoryConfigStore>();
  GeneralSettings general;
  general.logToFile = true;
  store->put("generalSettings", general);
  LogWorker main("main", IsolateId::main);
  installMemoryConfig(*main.worker, store);
  main.await([] { return LogSettingsListener::instance().ready(); });
  EXPECT_EQ(main.run([] { return LogConfig::instance().logToFile(); }), std::optional<bool>(true));
  main.run([] { logging::Logger("test").info("to the file"); });
  const auto file = home.cacheHome() / "softphone" / "corvel_log.log";
  // The file is awaited because it need not exist yet when info() returns.
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(file); }));

  general.logToFile = false;
  EXPECT_TRUE(main.await([general] { return CfgTools::store(general); }));
  // An optional without a value does not equal false, so this waits for the setting to be switched
  // off and is not satisfied by an unset one.
  EXPECT_TRUE(waitUntil([&] { return main.run([] { return LogConfig::instance().logToFile(); }) == false; }));
}

}  // namespace
