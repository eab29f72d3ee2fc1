// The data folder removed while boxes are open: the store holds every entry
// in memory, so the box file is written anew at its path (after a write, a
// flush, a failed compaction or at close) and nothing is lost; where it
// cannot be, the write fails and the user is told.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/stored_data_notices.h"
#include "isolate_test_util.h"
#include "l10n/s.h"
#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/isolate/isolated_zelvat.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::StorageWorkerTest;

namespace {

std::string valueOf(int key, int round) { return "round " + std::to_string(round) + " of " + std::to_string(key); }

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

}  // namespace

TEST(RemovedFolder, EverythingIsThereAfterTheReopen) {
  constexpr int kKeys = 100;
  struct Case {
    const char* name;
    // Writes round 1 (the keys the box had, and as many new ones) after the
    // folder was removed; returns whether the box file must be back at once.
    std::function<bool(Box&)> writeOn;
  } cases[] = {
      {"puts, then close",
       [](Box& box) {
         for (int i = 0; i < 2 * kKeys; ++i) box.put(Key(i), Value(valueOf(i, 1)));
         return false;
       }},
      {"a batch, then close",
       [](Box& box) {
         Entries entries;
         for (int i = 0; i < 2 * kKeys; ++i) entries.emplace_back(Key(i), Value(valueOf(i, 1)));
         box.putAll(std::move(entries));
         return false;
       }},
      {"puts and a flush",
       [](Box& box) {
         for (int i = 0; i < 2 * kKeys; ++i) box.put(Key(i), Value(valueOf(i, 1)));
         box.flush();
         return true;
       }},
      {"puts that start a compaction",
       [](Box& box) {
         // Overwrites make the compaction policy compact, which fails
         // without the folder.
         for (int i = 0; i < 2 * kKeys; ++i) box.put(Key(i), Value(valueOf(i, 0)));
         for (int i = 0; i < 2 * kKeys; ++i) box.put(Key(i), Value(valueOf(i, 1)));
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    zelvat_test::LogCapture log;
    fs::path folder = tmp.path() / "data" / "softphone";
    {
      ZelvatImpl z;
      z.init(folder.string());
      auto box = z.openBox("calls");
      for (int i = 0; i < kKeys; ++i) box->put(Key(i), Value(valueOf(i, 0)));
      fs::remove_all(tmp.path() / "data");
      bool backAtOnce = c.writeOn(*box);
      if (backAtOnce) {
        EXPECT_TRUE(fs::exists(folder / "calls.zelvat"));
      }
      box->close();
    }
    ASSERT_TRUE(fs::exists(folder / "calls.zelvat"));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "calls.zelvat"), 0600u);
    EXPECT_TRUE(log.contains("was written anew")) << ::testing::PrintToString(log.lines);
    ZelvatImpl z;
    z.init(folder.string());
    auto box = z.openBox("calls");
    ASSERT_EQ(box->length(), 2 * kKeys);
    for (int i = 0; i < 2 * kKeys; ++i) ASSERT_EQ(box->get(Key(i)), Value(valueOf(i, 1))) << i;
  }
}

// Through the storage worker, as the application writes: the call log
// written before and after the folder went is there at the next start.
TEST_F(StorageWorkerTest, TheCallLogWrittenAfterItsFolderWentIsThereAtTheNextStart) {
  fs::path folder = dir.path();
  auto w = worker("main");
  init(w);
  awaitOn(w, []() -> rt::Task<void> {
    auto box = co_await IsolatedZelvat().openBox("call_log");
    for (int i = 0; i < 20; ++i) {
      auto adding = box->add(Value(valueOf(i, 0)));
      (void)co_await adding;
    }
  });
  fs::remove_all(folder);
  awaitOn(w, []() -> rt::Task<void> {
    auto box = co_await IsolatedZelvat().openBox("call_log");
    for (int i = 20; i < 40; ++i) {
      auto adding = box->add(Value(valueOf(i, 0)));
      (void)co_await adding;
    }
  });
  stopWorkers();  // the program ends: the storage worker closes its boxes
  ASSERT_TRUE(fs::exists(folder / "call_log.zelvat"));
  auto again = worker("main");
  init(again);
  auto values = awaitOn(again, []() -> rt::Task<std::vector<Value>> {
    auto box = co_await IsolatedZelvat().openBox("call_log");
    auto reading = box->values();
    co_return co_await reading;
  });
  ASSERT_EQ(values.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(values[static_cast<size_t>(i)], Value(valueOf(i, 0))) << i;
}

// Where the box file cannot be written anew (a file stands where the folder
// was), the write fails with an error that says so, and the user is told.
TEST_F(StorageWorkerTest, AWriteThatCannotBeKeptFailsAndTheUserIsTold) {
  fs::path folder = dir.path();
  auto w = worker("main");
  runOn(w, [] {
    S::load("en_US");
    installStoredDataNotices();
  });
  init(w);
  awaitOn(w, []() -> rt::Task<void> {
    auto box = co_await IsolatedZelvat().openBox("messages");
    auto putting = box->put(Key("peer@pbx"), Value("before"));
    co_await putting;
  });
  fs::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  std::string error;
  try {
    awaitOn(w, []() -> rt::Task<void> {
      auto box = co_await IsolatedZelvat().openBox("messages");
      auto putting = box->put(Key("peer@pbx"), Value("after"));
      co_await putting;
      auto flushing = box->flush();
      co_await flushing;
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("was removed while the box was open and cannot be written anew"), std::string::npos) << error;
  std::string file = (folder / "messages.zelvat").string();
  std::string told = runOn(w, [&] { return S::current().storedDataNotWritten(file, ""); });
  ASSERT_TRUE(waitUntil([&] {
    return !runOn(w, [] { return navigatorKey().toasts(); }).empty();
  }));
  auto shown = runOn(w, [] { return navigatorKey().toasts().front().text; });
  EXPECT_EQ(shown.rfind(told, 0), 0u) << shown;
  fs::remove(folder);
}
