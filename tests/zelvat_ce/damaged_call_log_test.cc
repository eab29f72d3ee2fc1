// A call log of 200 calls with damage in its box file, opened through the
// application's store helper: every intact call is listed after the reopen,
// the user is told how many calls were lost, a new call gets a key no call
// had before, and the next start finds the box whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/stored_data_notices.h"
#include "config/call_data.h"
#include "config/stored_adapters.h"
#include "helper/zelvat_helper.h"
#include "helper/zelvat_init.h"
#include "isolate_test_util.h"
#include "l10n/s.h"
#include "test_util.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::StorageWorkerTest;

namespace {

constexpr int kCalls = 200;

std::string uriOf(int call) { return "\"Caller " + std::to_string(call) + "\" <sip:" + std::to_string(call) + "@pbx>"; }

// Coroutines take their inputs by value.
rt::Task<void> storeCalls(int count) {
  auto log = co_await ZelvatHelper::instance().callLog();
  for (int i = 0; i < count; ++i) {
    auto adding = log->add(toStoredValue(CallData(uriOf(i), Direction::incoming)));
    (void)co_await adding;
  }
}

// The call log as the call-log view lists it: key and remote party.
rt::Task<std::vector<std::pair<int64_t, std::string>>> listCalls() {
  auto log = co_await ZelvatHelper::instance().callLog();
  auto reading = log->toMap();
  Entries entries = co_await reading;
  std::vector<std::pair<int64_t, std::string>> calls;
  for (const auto& [key, value] : entries) calls.emplace_back(key.asInt(), fromStoredValue<CallData>(value)->uri);
  co_return calls;
}

rt::Task<int64_t> addCall(std::string uri) {
  auto log = co_await ZelvatHelper::instance().callLog();
  auto adding = log->add(toStoredValue(CallData(uri, Direction::outgoing)));
  co_return co_await adding;
}

std::vector<std::string> bannerTexts() {
  std::vector<std::string> texts;
  for (const auto& toast : navigatorKey().toasts()) texts.push_back(toast.text);
  return texts;
}

class DamagedCallLogTest : public StorageWorkerTest {
 protected:
  // A worker that tells its user of damage (in English) and reaches the
  // store through its helper.
  std::shared_ptr<rt::Worker> mainWorker() {
    auto w = worker("main");
    std::string path = dir.path().string();
    runOn(w, [path] {
      S::load("en_US");
      installStoredDataNotices();
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
    });
    return w;
  }
  fs::path boxFile() const { return dir.path() / "call_log.zelvat"; }
  std::vector<fs::path> copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("call_log.zelvat.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

}  // namespace

TEST_F(DamagedCallLogTest, EveryIntactCallIsListedAndTheLostOnesAreCounted) {
  {
    auto w = mainWorker();
    awaitOn(w, [] { return storeCalls(kCalls); });
    stopWorkers();
  }
  const auto pristine = zelvat_test::readFile(boxFile());
  const auto starts = zelvat_test::frameStarts(pristine);
  ASSERT_EQ(starts.size(), static_cast<size_t>(kCalls));
  auto frameEnd = [&](int call) { return call + 1 < kCalls ? starts[call + 1] : pristine.size(); };
  // A bit inside the call's record (past its length field and key).
  auto flipInside = [&](std::vector<uint8_t>& bytes, int call) {
    bytes[(starts[call] + 9 + frameEnd(call)) / 2] ^= 0x10;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::set<int> lost;
  } cases[] = {
      {"a flip inside the first call", [&](auto& b) { flipInside(b, 0); }, {0}},
      {"a flip inside the 100th call", [&](auto& b) { flipInside(b, 99); }, {99}},
      {"a flip inside the last call", [&](auto& b) { flipInside(b, kCalls - 1); }, {kCalls - 1}},
      {"a damaged length field of the 50th call", [&](auto& b) { b[starts[49] + 2] ^= 0x40; }, {49}},
      {"three flips at once, two in neighbouring calls",
       [&](auto& b) {
         flipInside(b, 20);
         flipInside(b, 21);
         flipInside(b, 150);
       },
       {20, 21, 150}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& copy : copies()) fs::remove(copy);
    auto bytes = pristine;
    c.damage(bytes);
    zelvat_test::writeFile(boxFile(), bytes);

    auto w = mainWorker();
    auto listed = awaitOn(w, [] { return listCalls(); });
    std::vector<std::pair<int64_t, std::string>> expected;
    for (int i = 0; i < kCalls; ++i)
      if (!c.lost.count(i)) expected.emplace_back(i, uriOf(i));
    EXPECT_EQ(listed, expected);

    // The user is told how many calls were lost, and where their bytes are.
    auto kept = copies();
    ASSERT_EQ(kept.size(), 1u);
    std::string told = runOn(w, [&] {
      return S::current().storedDataRecordsLost(static_cast<int64_t>(c.lost.size()), kept[0].string());
    });
    ASSERT_TRUE(waitUntil([&] { return !runOn(w, bannerTexts).empty(); }));
    EXPECT_EQ(runOn(w, bannerTexts), std::vector<std::string>{told});
    EXPECT_NE(told.find(std::to_string(c.lost.size())), std::string::npos);
    size_t keptBytes = 0;
    for (int call : c.lost) keptBytes += frameEnd(call) - starts[call];
    EXPECT_EQ(fs::file_size(kept[0]), keptBytes);

    // A new call gets a key that no call had, also not a lost one.
    EXPECT_EQ(awaitOn(w, [] { return addCall("<sip:new@pbx>"); }), kCalls);
    stopWorkers();

    // The next start finds the box whole: no damage again, nothing lost.
    auto again = mainWorker();
    auto relisted = awaitOn(again, [] { return listCalls(); });
    expected.emplace_back(kCalls, "<sip:new@pbx>");
    EXPECT_EQ(relisted, expected);
    EXPECT_EQ(copies().size(), 1u);
    EXPECT_EQ(zelvat_test::verifyFrames(zelvat_test::readFile(boxFile())),
              static_cast<long>(kCalls - c.lost.size() + 1));
    stopWorkers();
  }
}
