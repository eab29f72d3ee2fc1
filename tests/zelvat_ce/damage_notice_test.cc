// Damage the storage worker finds when it opens a box reaches the
// application: the engine's lines in the log of the worker whose call found
// it, and a banner naming the copy, once, in the user's language, on the
// worker that tells the user (also when it connects after the damage was
// found).
#include <gtest/gtest.h>

#include <mutex>

#include "app/stored_data_notices.h"
#include "call_log_steps.h"
#include "isolate_test_util.h"
#include "l10n/s.h"
#include "logging/logger.h"
#include "test_util.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::bannerTexts;
using zelvat_test::StorageWorkerTest;

namespace {

rt::Task<int64_t> openAndCount(std::string name) {
  auto box = co_await IsolatedZelvat().openBox(name);
  auto counting = box->length();
  co_return co_await counting;
}

}  // namespace

TEST_F(StorageWorkerTest, DamageFoundAtOpenIsLoggedAndToldOnceInTheUsersLanguage) {
  // Five calls; the second one's length field is damaged: that call is lost,
  // the three after it are not.
  std::vector<Frame> calls;
  for (int i = 0; i < 5; ++i) calls.emplace_back(Key(i), Value("call " + std::to_string(i)));
  auto bytes = zelvat_test::encodeFrames(calls);
  auto starts = zelvat_test::frameStarts(bytes);
  bytes[starts[1] + 3] = 0x80;
  zelvat_test::writeFile(dir.path() / "call_log.zelvat", bytes);

  // The worker that opens the box first logs what the engine said.
  auto first = worker("pj");
  std::mutex mutex;
  std::vector<logging::LogRecord> records;
  runOn(first, [&] {
    logging::setWorkerRecordSink([&](const logging::LogRecord& r) {
      std::lock_guard lock(mutex);
      records.push_back(r);
    });
  });
  init(first);
  EXPECT_EQ(awaitOn(first, [] { return openAndCount("call_log"); }), 4);
  std::string copy;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("call_log.zelvat.corrupt-", 0) == 0) copy = e.path().string();
  ASSERT_FALSE(copy.empty());
  {
    std::lock_guard lock(mutex);
    bool logged = false;
    for (const auto& r : records)
      logged |= r.level == logging::Level::WARNING && r.message.find("was kept in " + copy) != std::string::npos;
    EXPECT_TRUE(logged) << records.size() << " records";
  }
  runOn(first, [] { logging::setWorkerRecordSink({}); });

  // Workers that connect later hear of it too; each tells its user once.
  std::set<std::string> texts;
  for (const char* locale : {"en_US", "de_DE", "el_GR"}) {
    auto main = worker(locale);
    runOn(main, [locale] {
      S::load(locale);
      installStoredDataNotices();
    });
    init(main);
    ASSERT_TRUE(waitUntil([&] { return !runOn(main, bannerTexts).empty(); })) << locale;
    auto [shown, expected] = runOn(main, [&copy] {
      // The same notice again (another connection of the front) adds nothing.
      StoredDataNotices again(navigatorKey());
      zelvat::DamageNotice notice{"call_log.zelvat", copy, 1, ""};
      notice.shown = 4;
      again.onDamage(notice);
      again.onDamage(notice);
      return std::make_pair(bannerTexts(), S::current().storedDataRecordsLost(1, 4, copy));
    });
    ASSERT_EQ(shown.size(), 1u) << locale;  // banners show one at a time
    EXPECT_EQ(shown[0], expected) << locale;
    EXPECT_NE(shown[0].find(copy), std::string::npos) << locale;
    texts.insert(shown[0]);
    // `again` queued its first notice and dropped the second.
    EXPECT_EQ(runOn(main, [] { return navigatorKey().queuedBanners(); }), 1u) << locale;
  }
  EXPECT_EQ(texts.size(), 3u);  // one text per language
}
