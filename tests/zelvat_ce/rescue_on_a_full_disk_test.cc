// A damaged call log whose rescue copy needs more room than the disk has,
// through the storage worker and the application's store helper, on a
// small tmpfs of a forked process (skipped where none can be mounted; the
// failure without a mount is in damage_test): with less free space than
// the copy needs, the box file keeps every byte, the calls that can be
// shown are listed, a call added fails with the reason and the banner says
// that the disk is full and nothing was changed; once there is room the
// next start rescues it. With room from the start, the rescue is done at
// once. The call log is the one of the issue: 20,000 calls, a zeroed 4 KB
// page at a tenth of the file and a flipped byte at nine tenths.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/stored_data_notices.h"
#include "call_log_steps.h"
#include "helper/zelvat_init.h"
#include "isolate_test_util.h"
#include "l10n/s.h"
#include "small_file_system.h"
#include "test_util.h"

namespace fs = std::filesystem;
using zelvat_test::addCall;
using zelvat_test::bannerTexts;
using zelvat_test::listCalls;
using zelvat_test::Listing;
using zelvat_test::StorageWorkerTest;

namespace {

constexpr int kCalls = 20000;

// Free bytes of the file system that holds `folder`.
int64_t freeBytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// A file of `size` bytes (written, not sparse), synced.
bool fillWith(const fs::path& path, int64_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::vector<char> block(64 * 1024, 'f');
  for (int64_t left = size; left > 0;) {
    auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (std::fwrite(block.data(), 1, n, file) != n) {
      std::fclose(file);
      return false;
    }
    left -= static_cast<int64_t>(n);
  }
  return std::fclose(file) == 0;
}

class RescueOnAFullDiskTest : public StorageWorkerTest {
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
  std::vector<fs::path> copies() const { return zelvat_test::rescueCopies(dir.path(), "call_log"); }
  // The first banner the main window shows (waits for one).
  std::string firstBanner(const std::shared_ptr<rt::Worker>& w) {
    if (!waitUntil([&] { return !runOn(w, bannerTexts).empty(); })) return "(no banner)";
    return runOn(w, bannerTexts).front();
  }
  // A text of the user's language (English), made on a worker of its own.
  std::string textOf(const std::function<std::string()>& text) {
    return runOn(worker("texts"), [&] {
      S::load("en_US");
      return text();
    });
  }
  // What the calls listed after a start should be: those before `shown`.
  static bool listsTheFirst(const Listing& listed, size_t shown) {
    if (listed.size() != shown) return false;
    for (size_t i = 0; i < shown; ++i)
      if (listed[i].first != static_cast<int64_t>(i) || listed[i].second != zelvat_test::uriOf(static_cast<int>(i)))
        return false;
    return true;
  }

  // On a tmpfs at the test folder, with `free` bytes free once the damaged
  // call log `bytes` lies there; `copy` is what the rescue must keep and
  // `shown` how many calls are listed. Exit codes: 0 all held, 77 no tmpfs,
  // 10.. the step that failed (see the test).
  int startOnAFullDisk(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& copy, size_t shown,
                       int64_t free) {
    if (!zelvat_test::mountSmallTmpfs(dir.path().string(), "16m")) return zelvat_test::kNoSmallFileSystem;
    zelvat_test::writeFile(boxFile(), bytes);
    const fs::path filler = dir.path() / "filler";
    if (!fillWith(filler, (freeBytes(dir.path()) - free) / 4096 * 4096)) return 10;
    const bool room = free >= static_cast<int64_t>(copy.size()) + 4096;
    std::fprintf(stderr, "free %lld bytes for a copy of %zu bytes\n", static_cast<long long>(free), copy.size());

    auto w = mainWorker();
    if (!listsTheFirst(awaitOn(w, [] { return listCalls(); }), shown)) return 11;
    const std::string banner = firstBanner(w);
    std::string added;
    try {
      awaitOn(w, [] { return addCall("<sip:after@pbx>"); });
    } catch (const std::exception& e) {
      added = e.what();
    }
    stopWorkers();
    if (!room) {
      // Nothing changed, the user is told why, and nothing new is stored.
      std::string told = textOf([&] {
        return S::current().storedDataNotRescuedDiskFull(boxFile().string(), static_cast<int64_t>(shown));
      });
      if (banner != told) {
        std::fprintf(stderr, "banner: %s\nexpected: %s\n", banner.c_str(), told.c_str());
        return 12;
      }
      if (added.find("the disk is full") == std::string::npos) {
        std::fprintf(stderr, "the add: %s\n", added.empty() ? "(acknowledged)" : added.c_str());
        return 13;
      }
      if (zelvat_test::readFile(boxFile()) != bytes) return 14;
      if (!copies().empty()) return 15;
      // Room again: the next start rescues the call log.
      fs::remove(filler);
      w = mainWorker();
      if (!listsTheFirst(awaitOn(w, [] { return listCalls(); }), shown)) return 16;
    } else if (!added.empty()) {
      std::fprintf(stderr, "the add: %s\n", added.c_str());
      return 17;
    }
    auto kept = copies();
    if (kept.size() != 1 || zelvat_test::readFile(kept[0]) != copy) return 18;
    // The banner tells how many calls are shown and that intact ones may be
    // among those kept in the copy.
    std::string told =
        textOf([&] { return S::current().storedDataRecordsHidden(static_cast<int64_t>(shown), kept[0].string()); });
    if ((room ? banner : firstBanner(w)) != told) {
      std::fprintf(stderr, "banner: %s\nexpected: %s\n", (room ? banner : firstBanner(w)).c_str(), told.c_str());
      return 19;
    }
    // A call added now gets a key no call in the copy had.
    if (!room && awaitOn(w, [] { return addCall("<sip:after@pbx>"); }) < kCalls) return 20;
    stopWorkers();
    return 0;
  }
};

}  // namespace

TEST_F(RescueOnAFullDiskTest, ACopyThatDoesNotFitChangesNothingUntilThereIsRoom) {
  std::vector<uint8_t> bytes;
  for (int call = 0; call < kCalls; ++call) {
    auto frame = zelvat_test::frameOf(call, zelvat_test::callOf(call, zelvat_test::uriOf(call)));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  const auto starts = zelvat_test::frameStarts(bytes);
  const size_t page = bytes.size() / 10 / 4096 * 4096;
  std::fill_n(bytes.begin() + static_cast<long>(page), 4096, 0);
  bytes[bytes.size() / 10 * 9] ^= 0x10;
  // The call the page starts in keeps its head, and its length leads into
  // the page: it and every call behind it are kept in the copy.
  const size_t shown = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), page) - starts.begin()) - 1;
  const std::vector<uint8_t> copy(bytes.begin() + static_cast<long>(starts[shown]), bytes.end());

  const auto size = static_cast<int64_t>(copy.size());
  struct Row {
    const char* name;
    int64_t free;
  };
  const Row rows[] = {
      {"a quarter of the copy free", size / 4},
      {"half of the copy free", size / 2},
      {"nine tenths of the copy free", size / 10 * 9},
      {"the copy and 64 KB free", size + 64 * 1024},
      {"three times the copy free", 3 * size},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int code = zelvat_test::inChildWithin([&] { return startOnAFullDisk(bytes, copy, shown, row.free); },
                                          std::chrono::seconds(120));
    if (code == zelvat_test::kNoSmallFileSystem) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(code, 0) << "10: no filler; 11: not the calls before the damage listed; 12: not the banner of a full "
                          "disk; 13: a call added was acknowledged or failed without the reason; 14: the box file "
                          "changed; 15: a copy left behind; 16: not the same calls after the rescue; 17: a call added "
                          "with room failed; 18: no copy of the damaged part; 19: not the banner of the rescue; 20: "
                          "a key handed out again";
  }
}
