// The defaults updater on a worker with the in-memory config box: the
// identity section drives the region of every later analysis.
#include <gtest/gtest.h>

#include "config/cfg_tools.h"
#include "runtime/async.h"
#include "contacts/analyzed_number.h"
#include "l10n/s.h"
#include "memory_config_box.h"
#include "temp_home.h"
#include "worker_test_util.h"

namespace {

using contacts::AnalysisDefaults;
using contacts::AnalyzedNumber;


// The domain is fixed, so identities made here differ in their country only.
Identity identity(const char* country) {
  Identity id;
  id.countryCode = country;
  id.domain = "pbx.example.com";
  return id;
}

class AnalysisDefaultsTest : public ::testing::Test {
 protected:
  TempHome home;
  std::shared_ptr<MemoryConfigStore> store = std::make_shared<MemoryConfigStore>();
  ScopedWorker worker{"main"};
  // Identities are stored from this second worker, so a change has to reach the defaults on the
  // main one.
  ScopedWorker writer{"pj"};
  void SetUp() override {
    // Both workers get the same store, each through its own installation.
    installMemoryConfig(*worker, store);
    installMemoryConfig(*writer, store);
  }
  uint64_t generation() {
    return runOn(*worker, [] { return AnalysisDefaults::current().generation(); });
  }
  std::string regionOf(const char* input) {
    return runOn(*worker, [input] {
      AnalyzedNumber n(input);
      // Input that gives no valid number has no first reading and is reported as "none".
      return n.first() ? n.first()->region : std::string("none");
    });
  }
  void storeIdentity(Identity id) {
    EXPECT_TRUE(awaitOn(*writer, [id] { return CfgTools::store(id); }));
  }
};

TEST_F(AnalysisDefaultsTest, ACountryChangeRaisesTheGenerationOnceAndIsUsedNext) {
  // Stored before the defaults are made ready, so the first analysis already uses DE.
  store->put("identity", identity("DE"));
  awaitOn(*worker, [] { return contacts::ensureDefaultsReady(); });
  uint64_t start = generation();
  EXPECT_EQ(regionOf("06502530000"), "DE");

  storeIdentity(identity("US"));
  // The store finishes on the other worker, so the raised generation is waited for, not expected
  // at once.
  ASSERT_TRUE(waitUntil([&] { return generation() == start + 1; }));
  EXPECT_EQ(regionOf("6502530000"), "US");

  // The same settings stored again (another field changed): nothing raised.
  Identity same = identity("US");
  // The user name plays no part in number analysis, so storing it must not raise the generation.
  same.username = "someone else";
  storeIdentity(same);
  storeIdentity(identity("US"));
  // Nothing signals that no change happened; the 50 ms give a wrong raise time to show.
  awaitOn(*worker, [] { return rt::delay(std::chrono::milliseconds(50)); });
  EXPECT_EQ(generation(), start + 1);

  // A number analysed before the change follows it on its next use.
  auto kept = runOn(*worker, [] { return std::make_shared<AnalyzedNumber>("06502530000"); });
  storeIdentity(identity("AT"));
  ASSERT_TRUE(waitUntil([&] { return generation() == start + 2; }));
  // Created under US and read under AT: the trunk 0 is dropped and +43 put before 6502530000.
  EXPECT_EQ(runOn(*worker, [kept] { return kept->getMatchStrings().front(); }), "+436502530000");
  runOn(*worker, [&kept] { kept.reset(); });
}

TEST_F(AnalysisDefaultsTest, AnEmptyCountryCodeFollowsTheTextsAndIsNotStored) {
  Identity stored = identity("");
  store->put("identity", stored);
  runOn(*worker, [] { S::load("el_GR"); });
  awaitOn(*worker, [] { return contacts::ensureDefaultsReady(); });
  // The stored code is empty, so the country comes from the loaded el_GR texts.
  EXPECT_EQ(runOn(*worker, [] { return AnalysisDefaults::current().settings().country; }), "GR");
  auto again = store->get("identity");
  ASSERT_TRUE(again);
  // The fallback serves the analysis only; the stored identity keeps its empty code.
  EXPECT_EQ(std::any_cast<Identity>(*again).countryCode, "");
  runOn(*worker, [] { S::load("en_US"); });
}

}  // namespace
