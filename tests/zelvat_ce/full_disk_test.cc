// Boxes on full disks, each in a small file system of a forked process:
// a copy-on-write file system (btrfs, loop-mounted) and a tmpfs.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "small_file_system.h"
#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::inChild;
using zelvat_test::kNoSmallFileSystem;

namespace {

std::string valueFor(int i) { return std::to_string(i) + std::string(200, 'v'); }

// Puts into a box on a btrfs filled to its last bytes, overwriting keys so
// that compactions are due (and fail for want of space), until a put fails.
// 0 when the process lived through it, a put failed with "No space left",
// and after the space was freed a reopen holds every acknowledged value.
int putsOnAFullBtrfs(const fs::path& root) {
  std::string at = (root / "mnt").string();
  fs::create_directories(at);
  if (!zelvat_test::mountSmallBtrfs((root / "btrfs.img").string(), at)) return kNoSmallFileSystem;
  std::map<std::string, std::string> acknowledged;
  std::string error;
  {
    ZelvatImpl z;
    z.init(at);
    auto box = z.openBox("calls");
    for (int i = 0; i < 100; ++i) {
      box->put(Key("k" + std::to_string(i)), Value(valueFor(i)));
      acknowledged["k" + std::to_string(i)] = valueFor(i);
    }
    zelvat_test::fillUp(at + "/filler");
    try {
      for (int i = 100; i < 20000; ++i) {
        std::string key = "k" + std::to_string(i % 300);
        box->put(Key(key), Value(valueFor(i)));
        acknowledged[key] = valueFor(i);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    box->close();
  }
  if (error.find("No space left") == std::string::npos) return 2;
  fs::remove(at + "/filler");
  ::sync();
  ZelvatImpl z;
  z.init(at);
  auto box = z.openBox("calls");
  if (box->length() != static_cast<int64_t>(acknowledged.size())) return 3;
  for (const auto& [key, value] : acknowledged)
    if (!(box->get(Key(key)) == Value(value))) return 4;
  return 0;
}

// Tries to open the box in a new store from another process: 1 when the
// lock refused it, 0 when it opened.
int openElsewhere(const std::string& dir, const std::string& name) {
  return inChild([&] {
    try {
      ZelvatImpl z;
      z.init(dir);
      z.openBox(name);
      return 0;
    } catch (const FileSystemError&) {
      return 1;
    }
  });
}

// Fills a box, closes it (its lock file goes), fills the disk and opens the
// box again. 0 when every entry is there, the log says why the lock file
// was not written (`logged`), and another process cannot open the box, also
// once there is room for a lock file again.
int reopenOnAFullDisk(const std::string& at, const std::string& logged) {
  zelvat_test::LogCapture log;
  {
    ZelvatImpl z;
    z.init(at);
    auto box = z.openBox("config");
    for (int i = 0; i < 200; ++i) box->put(Key(i), Value(valueFor(i)));
    box->close();
  }
  if (fs::exists(at + "/config.lock")) return 2;
  zelvat_test::fillUp(at + "/filler");
  ZelvatImpl z;
  z.init(at);
  std::shared_ptr<Box> box;
  try {
    box = z.openBox("config");
  } catch (const std::exception&) {
    return 3;  // locked out
  }
  if (box->length() != 200) return 4;
  for (int i = 0; i < 200; ++i)
    if (!(box->get(Key(i)) == Value(valueFor(i)))) return 4;
  if (!log.contains(logged)) return 5;
  if (openElsewhere(at, "config") != 1) return 6;
  fs::remove(at + "/filler");
  if (openElsewhere(at, "config") != 1) return 7;
  return 0;
}

}  // namespace

TEST(FullDiskTest, AFullDiskDoesNotLockTheUserOutAfterACleanClose) {
  TempDir tmp;
  struct Case {
    const char* name;
    bool btrfs;
    const char* logged;
  } cases[] = {
      // A new file fits, its bytes do not.
      {"tmpfs", false, "could not be written"},
      // Not even a new file fits: the box file is the lock.
      {"btrfs", true, "the box file itself is locked instead"},
  };
  for (const auto& c : cases) {
    fs::path root = tmp.path() / c.name;
    std::string at = (root / "mnt").string();
    fs::create_directories(at);
    int code = inChild([&] {
      bool mounted = c.btrfs ? zelvat_test::mountSmallBtrfs((root / "btrfs.img").string(), at)
                             : zelvat_test::mountSmallTmpfs(at);
      return mounted ? reopenOnAFullDisk(at, c.logged) : kNoSmallFileSystem;
    });
    if (code == kNoSmallFileSystem) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no such small file system here\n";
      continue;
    }
    // 2: the lock file stayed after close; 3: the open failed; 4: entries
    // lost; 5: nothing logged; 6, 7: another process opened the box too.
    EXPECT_EQ(code, 0) << c.name;
  }
}

TEST(FullDiskTest, PutsOnAFullCopyOnWriteFileSystemFailInsteadOfEndingTheProgram) {
  TempDir tmp;
  zelvat_test::LogCapture log;
  int code = inChild([&] { return putsOnAFullBtrfs(tmp.path()); });
  if (code == kNoSmallFileSystem) GTEST_SKIP() << "no mkfs.btrfs or no loop mount here";
  // -1: a signal (SIGBUS from a copy into the mapped file) ended the process;
  // 2: no put failed for want of space; 3, 4: acknowledged puts lost.
  EXPECT_EQ(code, 0);
}

TEST(FullDiskTest, ACompactionThatFindsTheDiskFullLeavesNoPartialFile) {
  TempDir tmp;
  std::string at = (tmp.path() / "mnt").string();
  fs::create_directories(at);
  int code = inChild([&] {
    if (!zelvat_test::mountSmallTmpfs(at, "512k")) return kNoSmallFileSystem;
    ZelvatImpl z;
    z.init(at);
    OpenOptions manual;
    manual.compactionStrategy = [](int64_t, int64_t) { return false; };
    auto box = z.openBox("calls", manual);
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < 200; ++i) box->put(Key(i), Value(valueFor(round * 1000 + i)));
    zelvat_test::fillUp(at + "/filler");
    try {
      box->compact();
      return 2;  // the disk had room after all
    } catch (const std::exception&) {
    }
    if (fs::exists(at + "/calls.zelvatc")) return 3;
    box->close();
    fs::remove(at + "/filler");
    ZelvatImpl again;
    again.init(at);
    auto reopened = again.openBox("calls");
    if (reopened->length() != 200) return 4;
    for (int i = 0; i < 200; ++i)
      if (!(reopened->get(Key(i)) == Value(valueFor(2000 + i)))) return 4;
    return 0;
  });
  if (code == kNoSmallFileSystem) GTEST_SKIP() << "no mount namespace for a small file system here";
  // 2: the compaction did not fail; 3: its partial file stayed; 4: entries lost.
  EXPECT_EQ(code, 0);
}
