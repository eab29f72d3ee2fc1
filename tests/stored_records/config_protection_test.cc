// The "config" box at rest: the SIP password never reaches the box file in
// clear, a new process reads it back with the key from the secret service,
// a box written in clear by an earlier version is taken over, and without a
// secret service nothing is written and nothing is lost.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "config/identity.h"
#include "config/stored_adapters.h"
#include "config/zelvat_registrar.h"
#include "helper/box_key_store.h"
#include "store_test_util.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"

namespace {

using store_test::fileText;
using store_test::StoreTest;

constexpr const char* kPassword = "Sip-Pa55word-7f3a";
constexpr const char* kApiPassword = "Api-Secret-19c2";

Identity identity() {
  Identity id;
  id.username = "alice";
  id.password = kPassword;
  id.apiPassword = kApiPassword;
  id.domain = "pbx.example";
  return id;
}

rt::Task<void> storeIdentity(zelvat::Value value) {
  auto box = co_await ZelvatHelper::instance().config();
  co_await box->put(zelvat::Key("identity"), value);
}

rt::Task<zelvat::Value> readIdentity() {
  auto box = co_await ZelvatHelper::instance().config();
  co_return co_await box->get(zelvat::Key("identity"));
}

// What an earlier version did: the identity straight into the box, in clear.
rt::Task<void> storeInClear(std::string path, zelvat::Value value) {
  auto& store = zelvat::IsolatedZelvat();
  co_await store.init(path);
  IsolatedZelvatRegistrar::registerAdapters(store);
  auto box = co_await store.openBox("config");
  co_await box->put(zelvat::Key("identity"), value);
  co_await box->put(zelvat::Key("version"), zelvat::Value(2));
  // An older password, overwritten since: its frame is obsolete but on disk.
  Identity older = identity();
  older.password = "Old-Password-0000";
  co_await box->put(zelvat::Key("oldIdentity"), toStoredValue(older));
  co_await box->put(zelvat::Key("oldIdentity"), zelvat::Value("gone"));
}

// Runs this program again with one test, the box folder in the environment.
int runChild(const std::string& filter, const std::string& folder) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SOFTPHONE_TEST_BOX_DIR", folder.c_str(), 1);
    std::string arg = "--gtest_filter=" + filter;
    execl("/proc/self/exe", "child", arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class ConfigProtection : public StoreTest {
 protected:
  void SetUp() override {
    const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
    if (!keyring || !*keyring) GTEST_SKIP() << "needs the private keyring (with_keyring.sh)";
    StoreTest::SetUp();
  }
  std::filesystem::path boxFile() const { return dir.path() / "config.zelvat"; }
};

TEST_F(ConfigProtection, PasswordNeverOnDiskAndANewProcessReadsItBack) {
  auto w = worker("pj");
  zelvat::Value value = toStoredValue(identity());
  awaitOn(w, [value] { return storeIdentity(value); });
  auto back = fromStoredValue<Identity>(awaitOn(w, [] { return readIdentity(); }));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, kPassword);
  stopAll();

  const std::string bytes = fileText(boxFile());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find(kApiPassword), std::string::npos);
  EXPECT_EQ(bytes.find("alice"), std::string::npos);
  EXPECT_NE(bytes.find("identity"), std::string::npos);  // keys stay readable
  EXPECT_EQ(runChild("ConfigProtectionChild.*", dir.path().string()), 0);
}

// Only as the child of the test above: a new process with its own storage
// worker, the same keyring.
TEST(ConfigProtectionChild, ReadsThePasswordBack) {
  const char* folder = std::getenv("SOFTPHONE_TEST_BOX_DIR");
  if (!folder) GTEST_SKIP() << "runs as a child process only";
  auto w = rt::Worker::spawn("pj");
  std::string path = folder;
  runOn(w, [path] { ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path)); });
  auto back = fromStoredValue<Identity>(awaitOn(w, [] { return readIdentity(); }));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, kPassword);
  EXPECT_EQ(back->apiPassword, kApiPassword);
  w->stop();
  w->join();
  store_test::stopStorageWorker();
}

TEST_F(ConfigProtection, ClearBoxOfAnEarlierVersionIsTakenOver) {
  auto old = rt::Worker::spawn("old");
  std::string path = dir.path().string();
  zelvat::Value value = toStoredValue(identity());
  awaitOn(old, [path, value] { return storeInClear(path, value); });
  old->stop();
  old->join();
  store_test::stopStorageWorker();
  ASSERT_NE(fileText(boxFile()).find(kPassword), std::string::npos);  // the starting point: in clear

  auto w = worker("pj");
  auto back = fromStoredValue<Identity>(awaitOn(w, [] { return readIdentity(); }));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, kPassword);
  const std::string bytes = fileText(boxFile());
  EXPECT_EQ(bytes.find(kPassword), std::string::npos);
  EXPECT_EQ(bytes.find("Old-Password-0000"), std::string::npos);  // compacted away
  // A later write is sealed as well, and a restart reads everything.
  Identity changed = identity();
  changed.port = 5070;
  zelvat::Value next = toStoredValue(changed);
  awaitOn(w, [next] { return storeIdentity(next); });
  stopAll();
  EXPECT_EQ(fileText(boxFile()).find(kPassword), std::string::npos);
  EXPECT_EQ(runChild("ConfigProtectionChild.*", dir.path().string()), 0);
}

TEST_F(ConfigProtection, MissingKeyWithSealedValuesIsNotReplaced) {
  auto w = worker("pj");
  zelvat::Value value = toStoredValue(identity());
  awaitOn(w, [value] { return storeIdentity(value); });
  stopAll();
  // The keyring lost the key (another keyring, a reset): sealed values stay
  // unreadable rather than a new key making them lost for good.
  const std::string folder = (dir.path() / "config.zelvat").string();
  ASSERT_EQ(std::system(("secret-tool clear box config folder '" + folder + "'").c_str()), 0);
  const std::string before = fileText(boxFile());
  auto again = worker("pj");
  EXPECT_THROW(awaitOn(again, [] { return readIdentity(); }), BoxKeyUnavailable);
  stopAll();
  EXPECT_EQ(fileText(boxFile()), before);
}

// Run without any secret service (the test command points the session bus
// at nothing): the configuration is not available, the caller is told, the
// file keeps what it holds, and the other boxes work.
TEST_F(StoreTest, NoSecretServiceWritesNothingAndLosesNothing) {
  const char* keyring = std::getenv("SOFTPHONE_TEST_KEYRING");
  if (keyring && *keyring) GTEST_SKIP() << "runs without a secret service only";
  auto old = rt::Worker::spawn("old");
  std::string path = dir.path().string();
  zelvat::Value value = toStoredValue(identity());
  awaitOn(old, [path, value] { return storeInClear(path, value); });
  old->stop();
  old->join();
  store_test::stopStorageWorker();
  const std::string before = fileText(dir.path() / "config.zelvat");

  auto w = worker("pj");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the next access is refused without asking
    try {
      awaitOn(w, [value] { return storeIdentity(value); });
      FAIL() << "config must not open without its key";
    } catch (const BoxKeyUnavailable& e) {
      EXPECT_NE(std::string(e.what()).find("secret service"), std::string::npos) << e.what();
    }
  }
  auto log = awaitOn(w, [] { return ZelvatHelper::instance().callLog(); });
  EXPECT_TRUE(log);
  stopAll();
  EXPECT_EQ(fileText(dir.path() / "config.zelvat"), before);
}

}  // namespace
