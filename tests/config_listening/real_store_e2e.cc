// The configuration on the real store: two workers set up as at start-up
// (initWorkerConfig), the real storage worker and the encrypted "config"
// box, on a private D-Bus session with its own gnome-keyring (run through
// with_keyring.sh). Stores in one worker reach the listeners of the other,
// exports import into an empty store unchanged, merged settings survive a
// restart of the storage worker, and the log file follows the settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>

#include "config/cfg_tools.h"
#include "config/config_box.h"
#include "config/config_listening.h"
#include "config/log_settings_listener.h"
#include "config_samples.h"
#include "helper/preferences.h"
#include "helper/box_key_gate.h"
#include "helper/session_config_box.h"
#include "helper/zelvat_config_box.h"
#include "helper/worker_config_init.h"
#include "log_test_util.h"
#include "logging/log_config.h"
#include "provisioning/provisioning_document.h"
#include "provisioning/settings_merge.h"
#include "provisioning/written_settings.h"
#include "store_test_util.h"
#include "temp_home.h"

namespace fs = std::filesystem;

namespace {

struct Probe : ConfigListeningMixin {
  std::vector<std::pair<CfgCat, ConfigValue>> seen;
  void onNewConfig(CfgCat cat, const ConfigValue& value) override { seen.emplace_back(cat, value); }
};

// Compares with a readable difference on failure.
void expectSameConfig(const Config& got, const Config& want) {
  EXPECT_TRUE(got.equals(want));
  EXPECT_EQ(got.toMap().dump(1), want.toMap().dump(1));
}

class RealStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) GTEST_SKIP() << "needs with_keyring.sh";
    store_test::stopStorageWorker();
  }
  void TearDown() override { stopAll(); }

  // A worker set up as the start-up code does, its boxes in `folder`.
  std::shared_ptr<rt::Worker> start(const char* name, IsolateId id, const fs::path& folder) {
    auto w = rt::Worker::spawn(name);
    std::string path = folder.string();
    runOn(w, [id, path] { initWorkerConfig(id, path, std::chrono::seconds(5)); });
    workers_.push_back(w);
    return w;
  }
  // The SIP worker (which starts the storage worker) and the main worker,
  // both with their Settings loaded.
  void startBoth(const fs::path& folder) {
    pj = start("pj", IsolateId::pj, folder);
    main = start("main", IsolateId::main, folder);
    awaitOn(pj, [] { return Settings::instance().ready(); });
    awaitOn(main, [] { return Settings::instance().ready(); });
  }
  // Ends the workers and the storage worker, as at the end of the program.
  void stopAll() {
    for (auto& w : workers_) {
      w->stop();
      w->join();
    }
    workers_.clear();
    store_test::stopStorageWorker();
  }
  static Config storedConfig(const std::shared_ptr<rt::Worker>& w) {
    return awaitOn(w, [] { return Config::fromMemory(); });
  }

  TempHome home;
  TempDir dir;
  std::shared_ptr<rt::Worker> pj, main;
  std::vector<std::shared_ptr<rt::Worker>> workers_;
};

TEST_F(RealStoreTest, AStoreInOneWorkerReachesTheListenersOfTheOther) {
  startBoth(dir.path());
  auto probe = runOn(main, [] { return std::make_shared<Probe>(); });
  awaitOn(main, [probe] { return probe->startCfgListening({CfgCat::identity, CfgCat::contactsAccounts}); });
  auto seen = [&] { return runOn(main, [probe] { return probe->seen.size(); }); };
  EXPECT_EQ(seen(), 0u);

  Identity identity;
  identity.username = "bob";
  identity.password = "a&b<c";
  EXPECT_TRUE(awaitOn(pj, [identity] { return CfgTools::store(identity); }));
  ASSERT_TRUE(waitUntil([&] { return seen() == 1; }));
  runOn(main, [probe] {
    EXPECT_EQ(probe->seen[0].first, CfgCat::identity);
    EXPECT_EQ(std::any_cast<Identity>(probe->seen[0].second).password, "a&b<c");
    EXPECT_EQ(probe->getIdentity().username, "bob");
  });
  // Settings of both workers follow, the storing worker's own included.
  for (auto& w : {main, pj}) {
    EXPECT_TRUE(waitUntil([&] { return runOn(w, [] { return Settings::instance().getIdentity().username; }) == "bob"; }));
  }

  // A map section stored in the main worker reaches the SIP worker typed.
  ContactsAccount account(std::string("11111111-1111-1111-1111-111111111111"));
  account.properties.set("bindPassword", "s3cret&");
  ContactsAccountMap accounts{{account.uuid, account}};
  EXPECT_TRUE(awaitOn(main, [accounts] { return CfgTools::store(accounts); }));
  EXPECT_TRUE(waitUntil([&] {
    return runOn(pj, [] { return Settings::instance().getContactsAccounts().size(); }) == 1u;
  }));
  EXPECT_EQ(runOn(pj, [uuid = account.uuid] {
              const ContactsAccountMap got = Settings::instance().getContactsAccounts();
              const ContactsAccount* stored = got.find(uuid);
              const std::string* password = stored ? stored->properties.find("bindPassword") : nullptr;
              return password ? *password : std::string("(none)");
            }),
            "s3cret&");
  ASSERT_TRUE(waitUntil([&] { return seen() == 2; }));

  // Deleting the key delivers the defaults.
  awaitOn(pj, []() -> rt::Task<void> {
    auto opening = ZelvatHelper::instance().config();
    auto box = co_await opening;
    co_await box->deleteKey(zelvat::Key("identity"));
  });
  ASSERT_TRUE(waitUntil([&] { return seen() == 3; }));
  runOn(main, [probe] {
    EXPECT_EQ(probe->seen[2].first, CfgCat::identity);
    EXPECT_EQ(std::any_cast<Identity>(probe->seen[2].second).username, "");
    EXPECT_EQ(probe->getIdentity().password, Identity().password);
  });

  // Nothing of it is readable in the box file.
  const std::string file = store_test::fileText(dir.path() / "config.zelvat");
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find("a&b<c"), std::string::npos);
  EXPECT_EQ(file.find("s3cret&"), std::string::npos);
  runOn(main, [&probe] { probe.reset(); });
}

TEST_F(RealStoreTest, ExportThenImportIntoAnEmptyStoreGivesTheSameConfiguration) {
  TempDir out;
  const fs::path exported = out.path() / "settings.xml";
  startBoth(dir.path());
  ASSERT_TRUE(awaitOn(main, [] { return CfgTools::store(sampleConfig()); }));
  expectSameConfig(storedConfig(pj), sampleConfig());
  ASSERT_TRUE(awaitOn(main, [path = exported.string()] { return exportSettings(path); }));
  struct stat st {};
  ASSERT_EQ(::stat(exported.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::system(("xmllint --noout '" + exported.string() + "'").c_str()), 0);
  stopAll();

  // Another store, empty, with its own storage worker and key.
  TempDir other;
  startBoth(other.path());
  expectSameConfig(storedConfig(main), Config());
  EXPECT_TRUE(awaitOn(main, [path = exported.string()] { return importConfigFromFile(path); }));
  const Config imported = storedConfig(pj);
  expectSameConfig(imported, sampleConfig());
  EXPECT_EQ(imported.identity.password, "a&b<c");
  EXPECT_EQ(imported.identity.displayName.size(), 242u);
  EXPECT_EQ(imported.identity.apiPassword.size(), 243u);
}

TEST_F(RealStoreTest, APartialSettingsDocumentChangesOnlyItsFieldsAndSurvivesARestart) {
  startBoth(dir.path());
  ASSERT_TRUE(awaitOn(main, [] { return CfgTools::store(sampleConfig()); }));
  auto probe = runOn(pj, [] { return std::make_shared<Probe>(); });
  awaitOn(pj, [probe] { return probe->startCfgListening({CfgCat::telephony, CfgCat::messaging}); });

  const std::string partial =
      "<config><identity><port>5080</port><password>n&amp;w</password></identity>"
      "<telephony><ringThroughApp>false</ringThroughApp></telephony></config>";
  EXPECT_TRUE(awaitOn(main, [partial] { return importConfigXml(partial); }));
  Config expected = sampleConfig();
  expected.identity.port = 5080;
  expected.identity.password = "n&w";
  expected.telephony.ringThroughApp = false;
  expectSameConfig(storedConfig(pj), expected);
  // The SIP worker's listener sees the telephony change.
  EXPECT_TRUE(waitUntil([&] {
    return runOn(pj, [probe] { return probe->getTelephony().ringThroughApp == std::optional<bool>(false); });
  }));
  runOn(pj, [&probe] { probe.reset(); });

  // A new storage worker and new workers read it back from the box file.
  stopAll();
  startBoth(dir.path());
  expectSameConfig(storedConfig(main), expected);
  EXPECT_EQ(runOn(pj, [] { return Settings::instance().getIdentity().port; }), 5080);
}

// Texts the settings file cannot carry, stored through the writer into any
// of its sections (a server's name for an account, the id of the directory
// contact a local contact extends, a provisioning login, a caller's name of
// megabytes): they are written mended (U+FFFD) or, too long, left out, and
// after a restart the settings read back and the next provisioning run
// applies.
TEST_F(RealStoreTest, TextsTheSettingsFileCannotCarryAreStoredSoThatTheNextRunReadsThem) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    ConfigValue stored;
    std::function<std::string(const Config&)> readBack;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    Identity identity;
    identity.displayName = "Ann \xEF\xBF\xBE";
    cases.push_back({"U+FFFE in the identity", identity, [](const Config& c) { return c.identity.displayName; },
                     "Ann " + fffd});
  }
  {
    Provisioning provisioning;
    provisioning.username = std::string("user\0x", 6);
    cases.push_back({"a NUL in the provisioning login", provisioning,
                     [](const Config& c) { return c.provisioning.username; }, "user" + fffd + "x"});
  }
  {
    ContactsAccount account(std::string("a1"));
    account.type = ContactsAccountType::outlook;
    account.name = "Graph\x1b[2J";
    cases.push_back({"a control character in an account's name", ContactsAccountMap{{"a1", account}},
                     [](const Config& c) {
                       const ContactsAccount* account = c.contactsAccounts.find("a1");
                       return account ? account->name : std::string("?");
                     },
                     "Graph" + fffd + "[2J"});
  }
  {
    LocalContact extension(std::string("c1"));
    extension.name = "Bj\xC3\xB8rn \xF0\x9F\x98\x80";  // stays as it is
    extension.number = "+49301";
    extension.extensionOf = ContactType::outlook;
    extension.extensionOfId = "AAMk\x01Q";
    LabeledPhoneNumber desk;
    desk.number = "+49302";
    desk.label = "Desk\x02";
    extension.additionalNumbers = std::vector<LabeledPhoneNumber>{desk};
    LocalContact caller(std::string("c2"));
    caller.name = std::string(3'000'000, 'x');
    caller.number = "+49303";
    cases.push_back({"a directory id, a label and a caller's name of megabytes in the local contacts",
                     LocalContactMap{{"c1", extension}, {"c2", caller}},
                     [](const Config& c) {
                       const LocalContact* one = c.contacts.find("c1");
                       const LocalContact* two = c.contacts.find("c2");
                       if (!one || !two || !one->additionalNumbers || one->additionalNumbers->size() != 1) {
                         return std::string("?");
                       }
                       const LabeledPhoneNumber& desk = one->additionalNumbers->front();
                       return one->name + "|" + one->extensionOfId.value_or("-") + "|" + desk.number.value_or("-") + "|" +
                              desk.label.value_or("-") + "|" + two->name + "|" + two->number;
                     },
                     "Bj\xC3\xB8rn \xF0\x9F\x98\x80|AAMk" + fffd + "Q|+49302|Desk" + fffd + "||+49303"});
  }
  startBoth(dir.path());
  for (const Case& c : cases) {
    EXPECT_TRUE(awaitOn(main, [value = c.stored] { return CfgTools::store(value); })) << c.name;
  }

  // A new storage worker and new workers read the file back.
  stopAll();
  startBoth(dir.path());
  const Config stored = storedConfig(main);
  for (const Case& c : cases) EXPECT_EQ(c.readBack(stored), c.expected) << c.name;
  const std::optional<std::string> refusal = writtenSettingsRefusal(stored);
  EXPECT_FALSE(refusal.has_value()) << refusal.value_or("");
  auto clean = provisioning::readDocument(provisioning::ProvisioningFormat::json, R"({"identity": {"port": 5070}})");
  EXPECT_EQ(provisioning::layOver(stored, clean).identity.port, 5070);
}

TEST_F(RealStoreTest, TheLogFileFollowsTheStoredGeneralSettings) {
  LogWorker logged("main", IsolateId::main);
  pj = start("pj", IsolateId::pj, dir.path());
  // The logging worker is not among workers_: it ends with `logged`.
  runOn(*logged.worker, [path = dir.path().string()] {
    initWorkerConfig(IsolateId::main, path, std::chrono::seconds(5));
  });
  logged.await([] { return LogSettingsListener::instance().ready(); });
  const fs::path file = home.cacheHome() / "softphone" / "corvel_log.log";
  auto logToFile = [&] { return logged.run([] { return LogConfig::instance().logToFile(); }); };
  EXPECT_EQ(logToFile(), std::optional<bool>(false));  // the default of the general settings

  GeneralSettings general;
  general.logToFile = true;
  EXPECT_TRUE(awaitOn(pj, [general] { return CfgTools::store(general); }));
  ASSERT_TRUE(waitUntil([&] { return logToFile() == std::optional<bool>(true); }));
  logged.run([] { logging::Logger("test").info("into the file"); });
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(readFile(file).find("into the file"), std::string::npos);

  {
    VirtualClockScope time;
    general.logToFile = false;
    EXPECT_TRUE(awaitOn(pj, [general] { return CfgTools::store(general); }));
    ASSERT_TRUE(waitUntil([&] { return logToFile() == std::optional<bool>(false); }));
    logged.run([] { logging::Logger("test").info("closes the file"); });
    time.clock->advance(std::chrono::seconds(19));
    logged.run([] {});
    EXPECT_TRUE(fs::exists(file));
    time.clock->advance(std::chrono::seconds(1));
    logged.run([] {});
    EXPECT_FALSE(fs::exists(file));
  }
  // Lines go on into the buffer only.
  logged.run([] { logging::Logger("test").info("buffer only"); });
  EXPECT_FALSE(fs::exists(file));
}

// The key of the "config" box in the private keyring, as the box helper keeps it.
std::string keyringCommand(const std::string& verb, const fs::path& folder) {
  return "secret-tool " + verb + " box config folder '" + (folder / "config.zelvat").string() + "'";
}
std::string lookUpBoxKey(const fs::path& folder) {
  std::string text;
  if (FILE* out = ::popen(keyringCommand("lookup", folder).c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, out)) text += buffer;
    ::pclose(out);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}
void putBackBoxKey(const fs::path& folder, const std::string& key) {
  // Stored with the schema name the box helper looks for.
  const std::string command = "printf '%s' '" + key + "' | secret-tool store --label='softphone test' " +
                              "xdg:schema de.tovrandel.softphone.BoxKey box config folder '" +
                              (folder / "config.zelvat").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

TEST_F(RealStoreTest, WithTheKeyWithheldTheLogFileSurvivesAndTheSettingsArriveLater) {
  const fs::path file = home.cacheHome() / "softphone" / "corvel_log.log";
  {
    // An earlier run: file logging switched on, stored sealed.
    LogWorker logged("main", IsolateId::main);
    pj = start("pj", IsolateId::pj, dir.path());
    runOn(*logged.worker, [path = dir.path().string()] {
      initWorkerConfig(IsolateId::main, path, std::chrono::seconds(5));
    });
    logged.await([] { return LogSettingsListener::instance().ready(); });
    GeneralSettings general;
    general.logToFile = true;
    EXPECT_TRUE(awaitOn(pj, [general] { return CfgTools::store(general); }));
    ASSERT_TRUE(waitUntil([&] {
      return logged.run([] { return LogConfig::instance().logToFile(); }) == std::optional<bool>(true);
    }));
    logged.run([] { logging::Logger("test").info("earlier run"); });
  }
  stopAll();
  ASSERT_TRUE(fs::exists(file));

  // The keyring no longer gives the key: the box cannot be read.
  const std::string key = lookUpBoxKey(dir.path());
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(std::system(keyringCommand("clear", dir.path()).c_str()), 0);

  LogWorker logged("main", IsolateId::main);
  pj = start("pj", IsolateId::pj, dir.path());
  auto probe = logged.run([path = dir.path().string()] {
    setConfigBoxRetry({std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
    initWorkerConfig(IsolateId::main, path, std::chrono::seconds(5));
    return std::make_shared<Probe>();
  });
  logged.await([probe] { return probe->startCfgListening({CfgCat::generalSettings}); });
  // Several rounds of asking the keyring in vain.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(logged.run([] { return LogConfig::instance().logToFile(); }), std::optional<bool>(true));
  EXPECT_FALSE(logged.run([] { return LogConfig::instance().isSettingsKnown(); }));
  EXPECT_EQ(logged.run([] { return Preferences::getBool("logToFile"); }), std::optional<bool>(true));
  EXPECT_TRUE(logged.run([probe] { return probe->seen.empty(); }));
  ASSERT_TRUE(fs::exists(file));
  const auto before = fs::file_size(file);
  logged.run([] { logging::Logger("test").info("while the key is withheld"); });
  ASSERT_TRUE(fs::exists(file));
  EXPECT_GT(fs::file_size(file), before);
  EXPECT_NE(readFile(file).find("earlier run"), std::string::npos);

  // The key comes back: the sections arrive and are announced.
  putBackBoxKey(dir.path(), key);
  ASSERT_TRUE(waitUntil([&] { return logged.run([probe] { return !probe->seen.empty(); }); }));
  logged.await([] { return LogSettingsListener::instance().ready(); });
  EXPECT_TRUE(logged.run([] { return LogConfig::instance().isSettingsKnown(); }));
  EXPECT_EQ(logged.run([probe] { return probe->getGeneralSettings().logToFile; }), std::optional<bool>(true));
  logged.run([] { logging::Logger("test").info("after the key came back"); });
  EXPECT_NE(readFile(file).find("after the key came back"), std::string::npos);
  logged.run([&probe] { probe.reset(); });
}

TEST_F(RealStoreTest, TheSessionMovesToTheStoredConfigurationWhenTheKeyringAnswersAgain) {
  // The keyring's prompt was cancelled: both workers run on the session.
  BoxKeyGate::instance().reset();
  SessionConfigStore::instance().reset();
  BoxKeyGate::instance().setLookup([](const std::string&, const std::string&, bool) -> std::vector<uint8_t> {
    throw SecretServiceUnavailable("prompt dismissed");
  });
  startBoth(dir.path());
  ASSERT_EQ(BoxKeyGate::instance().state(), BoxKeyState::refused);
  Identity identity;
  identity.username = "sessionUser";
  identity.password = "a&b<c";
  ASSERT_TRUE(awaitOn(main, [identity] { return CfgTools::store(identity); }));
  ASSERT_TRUE(waitUntil([&] {
    return runOn(pj, [] { return Settings::instance().getIdentity().username; }) == "sessionUser";
  }));

  // The user tries again and the keyring answers: the session's values are
  // stored, and both workers now follow the stored configuration.
  BoxKeyGate::instance().setLookup(nullptr);
  EXPECT_TRUE(awaitOn(main, [] {
    BoxKeyGate::instance().allowAsking();
    return ZelvatConfigSource::instance().tryRealBoxAgain();
  }));
  // The SIP worker hears of it and asks too.
  EXPECT_TRUE(waitUntil([] { return BoxKeyGate::instance().state() == BoxKeyState::available; }));
  ASSERT_TRUE(waitUntil([&] { return !runOn(pj, [] { return ZelvatConfigSource::instance().onSession(); }); }))
      << "the SIP worker stays on the session";
  identity.username = "storedUser";
  ASSERT_TRUE(awaitOn(main, [identity] { return CfgTools::store(identity); }));
  EXPECT_TRUE(waitUntil([&] {
    return runOn(pj, [] { return Settings::instance().getIdentity().username; }) == "storedUser";
  }));
  stopAll();
  EXPECT_EQ(store_test::fileText(dir.path() / "config.zelvat").find("a&b<c"), std::string::npos);

  // A new start reads it from the box, with the key from the keyring.
  SessionConfigStore::instance().reset();
  startBoth(dir.path());
  EXPECT_EQ(runOn(main, [] { return Settings::instance().getIdentity().username; }), "storedUser");
  EXPECT_EQ(runOn(main, [] { return ZelvatConfigSource::instance().onSession(); }), false);
}

// Run with the session bus leading nowhere: the "config" box cannot be
// opened, so the configuration lasts for this session only: both workers
// share it in memory and the box file never sees it.
class NoSecretServiceTest : public RealStoreTest {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || *keyring) GTEST_SKIP() << "runs without a secret service only";
    store_test::stopStorageWorker();
  }
};

// The whole configuration read into a Config that lives as long as the read.
rt::Task<bool> fillAll() {
  Config config;
  auto filling = config.fillFromZelvat();
  co_return co_await filling;
}

TEST_F(NoSecretServiceTest, TheSessionKeepsTheConfigurationInMemoryOnly) {
  startBoth(dir.path());
  EXPECT_EQ(runOn(main, [] { return Settings::instance().getSound().jitterBufferInit; }), Sound().jitterBufferInit);
  Identity identity;
  identity.username = "sessionUser";
  identity.password = "a&b<c";
  EXPECT_TRUE(awaitOn(pj, [identity] { return CfgTools::store(identity); }));
  // The other worker's listeners hear of it, as of a stored change.
  EXPECT_TRUE(waitUntil([&] {
    return runOn(main, [] { return Settings::instance().getIdentity().username; }) == "sessionUser";
  }));
  EXPECT_TRUE(awaitOn(main, [] { return importConfigXml("<config><identity><port>1</port></identity></config>"); }));
  EXPECT_TRUE(awaitOn(main, [] { return fillAll(); }));
  EXPECT_EQ(BoxKeyGate::instance().state(), BoxKeyState::refused);
  stopAll();
  EXPECT_EQ(store_test::fileText(dir.path() / "config.zelvat").find("a&b<c"), std::string::npos);
  EXPECT_EQ(store_test::fileText(dir.path() / "config.zelvat").find("sessionUser"), std::string::npos);
}

}  // namespace
