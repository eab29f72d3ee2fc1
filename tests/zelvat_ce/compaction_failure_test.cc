// A compaction that fails (a full disk: a small tmpfs of a forked process,
// filled up) through the application's store helper: an explicit compact()
// fails instead of returning as if done, and once there is room again the
// call log is compacted again as it grows (it used to grow for good).
#include <gtest/gtest.h>

#include <filesystem>

#include "config/call_data.h"
#include "config/stored_adapters.h"
#include "helper/zelvat_helper.h"
#include "helper/zelvat_init.h"
#include "isolate_test_util.h"
#include "small_file_system.h"
#include "test_util.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::StorageWorkerTest;

namespace {

constexpr int kCalls = 80;

CallData callOf(int call, int round) {
  CallData c("<sip:" + std::to_string(call) + "@pbx>", Direction::incoming);
  c.start = 1700000000000 + int64_t{round} * 1000000 + call;
  return c;
}

// Coroutines take their inputs by value.
rt::Task<void> addCalls() {
  auto log = co_await ZelvatHelper::instance().callLog();
  for (int call = 0; call < kCalls; ++call) {
    auto adding = log->add(toStoredValue(callOf(call, 0)));
    (void)co_await adding;
  }
}

// Every call written again, `rounds` times over (each write makes a frame
// obsolete).
rt::Task<void> writeAgain(int firstRound, int writes) {
  auto log = co_await ZelvatHelper::instance().callLog();
  for (int i = 0; i < writes; ++i) {
    int call = i % kCalls;
    auto putting = log->put(Key(call), toStoredValue(callOf(call, firstRound + i / kCalls)));
    co_await putting;
  }
}

// Whether compact() of the call log succeeds.
rt::Task<bool> compacts() {
  auto log = co_await ZelvatHelper::instance().callLog();
  try {
    auto compacting = log->compact();
    co_await compacting;
    co_return true;
  } catch (const std::exception&) {
    co_return false;
  }
}

size_t framesIn(const fs::path& file) { return zelvat_test::frameStarts(zelvat_test::readFile(file)).size(); }

class CompactionFailureTest : public StorageWorkerTest {
 protected:
  std::shared_ptr<rt::Worker> mainWorker(const std::string& path) {
    auto w = worker("main");
    runOn(w, [path] {
      ZelvatHelper::instance().setInitCallback(makeZelvatInitCallback(IsolateId::pj, path, std::chrono::seconds(5)));
    });
    return w;
  }

  // In a forked process on a tmpfs of 4 MB; exit codes: 0 all held, 77 no
  // tmpfs here, 1.. the step that failed.
  int compactionOnAFullDisk(const fs::path& at) {
    if (!zelvat_test::mountSmallTmpfs(at.string(), "4m")) return zelvat_test::kNoSmallFileSystem;
    const fs::path box = at / "call_log.zelvat";
    const fs::path filler = at / "filler";
    auto w = mainWorker(at.string());
    awaitOn(w, [] { return addCalls(); });
    zelvat_test::fillUp(filler.string());
    // Writes go on into the space the box file holds ahead; the compaction
    // they call for finds no room, and one asked for says so.
    awaitOn(w, [] { return writeAgain(1, 100); });
    if (awaitOn(w, [] { return compacts(); })) return 2;
    // Room again: the writes that follow compact the box again.
    fs::remove(filler);
    awaitOn(w, [] { return writeAgain(3, 250); });
    stopWorkers();
    size_t frames = framesIn(box);
    std::fprintf(stderr, "frames after the writes: %zu\n", frames);
    if (frames >= kCalls + 130) return 3;
    // And one asked for now is done.
    auto again = mainWorker(at.string());
    if (!awaitOn(again, [] { return compacts(); })) return 4;
    stopWorkers();
    if (framesIn(box) != static_cast<size_t>(kCalls)) return 5;
    return 0;
  }
};

}  // namespace

TEST_F(CompactionFailureTest, AFailedCompactionIsToldAndTriedAgainOnceThereIsRoom) {
  fs::path at = dir.path() / "small";
  fs::create_directories(at);
  int code = zelvat_test::inChildWithin([&] { return compactionOnAFullDisk(at); }, std::chrono::seconds(90));
  if (code == zelvat_test::kNoSmallFileSystem) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(code, 0) << "2: compact() on a full disk returned as if done; 3: the call log was not compacted again "
                        "once there was room; 4: compact() failed with room; 5: not 80 frames after it";
}
