// Box paths that are no regular files: a FIFO, a device node, a directory,
// a symbolic link. The open is refused at once with an error that says what
// is there, and the thing is left exactly as it was; the storage worker
// goes on serving other boxes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "isolate_test_util.h"
#include "small_file_system.h"
#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::inChildWithin;
using zelvat_test::StorageWorkerTest;

namespace {

constexpr int kRefused = 0;
constexpr int kOpened = 1;
constexpr int kOtherError = 2;
constexpr int kChanged = 3;
constexpr int kHung = zelvat_test::kChildHung;

// What a path is, to tell that nothing touched it.
struct Stat {
  mode_t mode = 0;
  dev_t rdev = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Stat& o) const {
    return mode == o.mode && rdev == o.rdev && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stat statOf(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
  return Stat{st.st_mode, st.st_rdev, st.st_size, st.st_mtim};
}

// Opens box "odd" in `dir`: kRefused when refused with an error holding
// `says`, and the things at `watched` (link and target) are as before.
int openOdd(const std::string& dir, const std::string& says, const std::vector<std::string>& watched) {
  std::vector<Stat> before, beforeFollowed;
  for (const auto& p : watched) {
    before.push_back(statOf(p, false));
    beforeFollowed.push_back(statOf(p, true));
  }
  int result = kOpened;
  try {
    ZelvatImpl z;
    z.init(dir);
    auto box = z.openBox("odd");
    box->put(Key(1), Value("gone?"));
  } catch (const ZelvatError& e) {
    result = e.message().find(says) != std::string::npos ? kRefused : kOtherError;
    if (result != kRefused) std::fprintf(stderr, "error: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    result = kOtherError;
  }
  for (size_t i = 0; i < watched.size(); ++i)
    if (!(statOf(watched[i], false) == before[i]) || !(statOf(watched[i], true) == beforeFollowed[i])) return kChanged;
  return result;
}

std::string makeFifo(const fs::path& at) {
  EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0) << at;
  return at.string();
}

// A device node of the test's own (null's numbers), on a private tmpfs: a
// device node must never be opened or have its mode changed.
int deviceCase(const std::string& at, bool throughLink) {
  if (::geteuid() != 0 || !zelvat_test::mountSmallTmpfs(at, "1m")) return zelvat_test::kNoSmallFileSystem;
  std::string device = at + "/device";
  if (::mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) return zelvat_test::kNoSmallFileSystem;
  std::string box = at + "/odd.zelvat";
  if (throughLink) {
    if (::symlink(device.c_str(), box.c_str()) != 0) return kOtherError;
  } else if (::rename(device.c_str(), box.c_str()) != 0) {
    return kOtherError;
  }
  return openOdd(at, throughLink ? "is a symbolic link" : "is a character device", {box});
}

class FileKindTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return tmp.path() / name; }
  TempDir tmp;
  zelvat_test::LogCapture log;
};

}  // namespace

TEST_F(FileKindTest, BoxPathsThatAreNoRegularFilesAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const fs::path& dir)> make;  // what must stay as it is
    const char* says;
  } cases[] = {
      {"a FIFO", [](const fs::path& d) { return std::vector<std::string>{makeFifo(d / "odd.zelvat")}; },
       "is a FIFO, not a regular file"},
      {"a link to a FIFO",
       [](const fs::path& d) {
         std::string fifo = makeFifo(d / "elsewhere");
         fs::create_symlink(fifo, d / "odd.zelvat");
         return std::vector<std::string>{(d / "odd.zelvat").string(), fifo};
       },
       "is a symbolic link"},
      {"a FIFO as the lock file", [](const fs::path& d) { return std::vector<std::string>{makeFifo(d / "odd.lock")}; },
       "lock file"},
      {"a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "odd.zelvat");
         ::chmod((d / "odd.zelvat").c_str(), 0755);
         return std::vector<std::string>{(d / "odd.zelvat").string()};
       },
       "is a directory"},
      {"a link to a regular box file (a compaction would replace the link)",
       [](const fs::path& d) {
         zelvat_test::writeFile(d / "target", zelvat_test::encodeFrames({Frame(Key(1), Value("kept"))}));
         ::chmod((d / "target").c_str(), 0644);
         fs::create_symlink(d / "target", d / "odd.zelvat");
         return std::vector<std::string>{(d / "odd.zelvat").string(), (d / "target").string()};
       },
       "is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = path(std::string("case-") + std::to_string(&c - cases));
    fs::create_directory(dir);
    auto watched = c.make(dir);
    // In a child of its own: an open that blocks on the FIFO must not hang the test.
    std::string says = c.says;
    int code = inChildWithin([&] { return openOdd(dir.string(), says, watched); }, std::chrono::seconds(20));
    EXPECT_EQ(code, kRefused) << "(-2: hung, 1: opened, 2: another error, 3: touched)";
    EXPECT_FALSE(fs::exists(dir / "odd.zelvatc"));
  }
}

TEST_F(FileKindTest, DeviceNodesAreRefusedWithoutTouchingThem) {
  for (bool throughLink : {false, true}) {
    SCOPED_TRACE(throughLink ? "a link to a device node" : "a device node");
    fs::path at = path(throughLink ? "linked" : "direct");
    fs::create_directory(at);
    int code = inChildWithin([&] { return deviceCase(at.string(), throughLink); }, std::chrono::seconds(20));
    if (code == zelvat_test::kNoSmallFileSystem)
      GTEST_SKIP() << "needs root and a private tmpfs to make a device node of the test's own";
    EXPECT_EQ(code, kRefused) << "(-2: hung, 1: opened, 2: another error, 3: touched)";
  }
}

// In the application the storage worker opens every box: a FIFO box file
// must not block it, and the other boxes go on working.
TEST_F(StorageWorkerTest, AFifoBoxFileFailsItsOpenAndLeavesTheStorageWorkerServing) {
  ASSERT_EQ(::mkfifo((dir.path() / "call_log.zelvat").c_str(), 0600), 0);
  auto w = worker("main");
  init(w);
  std::string error;
  try {
    awaitOn(w, [] { return IsolatedZelvat().openBox("call_log"); });
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_NE(error.find("is a FIFO, not a regular file"), std::string::npos) << error;
  auto length = awaitOn(w, []() -> rt::Task<int64_t> {
    auto box = co_await IsolatedZelvat().openBox("messages");
    auto putting = box->put(Key("peer@pbx"), Value("hello"));
    co_await putting;
    auto counting = box->length();
    co_return co_await counting;
  });
  EXPECT_EQ(length, 1);
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "call_log.zelvat").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
