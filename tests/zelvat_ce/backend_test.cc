// The file backend on real files: loading, crash recovery, the lock file,
// the compaction file and compaction itself, and how a whole file is read.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/backend/backend_manager.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/io/whole_file.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::readFile;
using zelvat_test::encodeFrames;
using zelvat_test::writeFile;

namespace {

class BackendTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path().string(); }
  fs::path file(const std::string& name) const { return tmp.path() / name; }
  std::shared_ptr<Box> open(ZelvatImpl& z, const std::string& name, bool recovery = true) {
    OpenOptions o;
    o.crashRecovery = recovery;
    return z.openBox(name, o);
  }
  TempDir tmp;
  zelvat_test::LogCapture log;
};

std::vector<uint8_t> concatBytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(BackendTest, EmptyFileLoadsNothingAndCutsNothing) {
  ZelvatImpl z;
  z.init(dir());
  auto box = open(z, "empty");
  EXPECT_EQ(box->length(), 0);
  EXPECT_TRUE(fs::exists(file("empty.zelvat")));
  EXPECT_EQ(fs::file_size(file("empty.zelvat")), 0u);
  EXPECT_FALSE(log.contains("Recovering"));
}

TEST_F(BackendTest, ABoxOpenedAndClosedWithoutWritesLeavesItsFileAsItWas) {
  auto bytes = encodeFrames({Frame(Key(1), Value("one")), Frame(Key(2), Value("two"))});
  writeFile(file("still.zelvat"), bytes);
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(file("still.zelvat"), old);
  {
    ZelvatImpl z;
    z.init(dir());
    auto box = open(z, "still");
    EXPECT_EQ(box->get(Key(2)), Value("two"));
  }
  EXPECT_EQ(readFile(file("still.zelvat")), bytes);
  EXPECT_EQ(fs::last_write_time(file("still.zelvat")), old);
}

TEST_F(BackendTest, TornTailsAreCutBackToTheLastCompleteFrame) {
  auto good = encodeFrames({Frame(Key(1), Value("one")), Frame(Key(2), Value("two"))});
  // A write with pwrite makes the file longer a page at a time: a kill cuts
  // it at a page's end.
  auto next = encodeFrames({Frame(Key(3), Value(std::string(5000, 'x')))});
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
  } cases[] = {
      {"one stray byte", {0x01}},
      {"two stray bytes", {0x01, 0x02}},
      {"three stray bytes", {0x20, 0x00, 0x00}},
      {"frame reaching past the end, cut at a page's end",
       std::vector<uint8_t>(next.begin(), next.begin() + static_cast<long>(4096 - good.size()))},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    writeFile(file("torn.zelvat"), bytes);
    log.lines.clear();
    {
      ZelvatImpl z;
      z.init(dir());
      auto box = open(z, "torn");
      EXPECT_EQ(box->length(), 2) << c.name;
      EXPECT_EQ(box->get(Key(2)), Value("two")) << c.name;
      EXPECT_TRUE(log.contains("Recovering corrupted box.")) << c.name;
      EXPECT_EQ(fs::file_size(file("torn.zelvat")), good.size()) << c.name;
      // The next frame starts where the good data ended.
      box->put(Key(4), Value("four"));
      EXPECT_EQ(zelvat_test::verifyFrames(readFile(file("torn.zelvat")), true), 3) << c.name;
    }
    // A write cut short by a crash is no damage: no copy is kept.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << c.name;
    fs::remove(file("torn.zelvat"));
  }
}

// A box file that is open ends in zero bytes reserved for appends; a crash
// leaves them behind, after the last write, torn or not.
TEST_F(BackendTest, TheReserveACrashLeavesIsCutAndIsNoDamage) {
  auto good = encodeFrames({Frame(Key(1), Value("one")), Frame(Key(2), Value("two"))});
  auto next = encodeFrames({Frame(Key(3), Value("three"))});
  auto damagedNext = next;
  damagedNext[9] ^= 0xFF;
  struct Case {
    const char* name;
    std::vector<uint8_t> written;  // after the good frames, before the reserve
    bool recovery;
    bool copied;
  } cases[] = {
      {"the reserve alone, even without recovery", {}, false, false},
      {"a torn write", std::vector<uint8_t>(next.begin(), next.end() - 3), true, false},
      {"a whole frame that fails its check", damagedNext, true, true},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes.insert(bytes.end(), c.written.begin(), c.written.end());
    bytes.resize(bytes.size() + 70000, 0);
    writeFile(file("crashed.zelvat"), bytes);
    log.lines.clear();
    {
      ZelvatImpl z;
      z.init(dir());
      auto box = open(z, "crashed", c.recovery);
      EXPECT_EQ(box->length(), 2) << c.name;
      // Cut at open (written on behind the good frames when a key is kept).
      if (!c.copied) {
        EXPECT_EQ(fs::file_size(file("crashed.zelvat")), good.size()) << c.name;
      }
    }
    // A dropped frame's key lasts as a deletion frame (see "Robustness").
    auto kept = good;
    if (c.copied) {
      auto deletion = zelvat_test::deletionFrame(3);
      kept.insert(kept.end(), deletion.begin(), deletion.end());
    }
    EXPECT_EQ(readFile(file("crashed.zelvat")), kept) << c.name;
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), c.copied ? 1u : 0u) << c.name;
    if (c.copied) {
      EXPECT_EQ(readFile(copies[0]), c.written) << c.name << ": the copy holds the damage, not the reserve";
      EXPECT_TRUE(log.contains("was kept in")) << c.name;
      fs::remove(copies[0]);
    }
    fs::remove(file("crashed.zelvat"));
  }
}

TEST_F(BackendTest, BadCrcInTheMiddleDropsThatFrameOnlyAndKeepsItsCopy) {
  auto a = encodeFrames({Frame(Key(1), Value("one"))});
  auto b = encodeFrames({Frame(Key(2), Value("two"))});
  auto c = encodeFrames({Frame(Key(3), Value("three"))});
  auto bytes = a;
  b[9] ^= 0xFF;  // damage the value of the middle frame
  bytes.insert(bytes.end(), b.begin(), b.end());
  bytes.insert(bytes.end(), c.begin(), c.end());
  writeFile(file("mid.zelvat"), bytes);
  {
    ZelvatImpl z;
    z.init(dir());
    EXPECT_THROW(
        {
          try {
            open(z, "mid", false);
          } catch (const ZelvatError& e) {
            EXPECT_EQ(e.message(), "Wrong checksum in zelvat file. Box may be corrupted.");
            throw;
          }
        },
        ZelvatError);
    EXPECT_FALSE(z.isBoxOpen("mid"));
    EXPECT_FALSE(fs::exists(file("mid.lock")));
    EXPECT_EQ(readFile(file("mid.zelvat")), bytes);  // refused, untouched
    auto box = open(z, "mid");
    EXPECT_EQ(box->keys(), (std::vector<Key>{Key(1), Key(3)}));
    EXPECT_EQ(box->get(Key(3)), Value("three"));
    // The file holds the good frames only, and takes writes after them.
    EXPECT_EQ(readFile(file("mid.zelvat")), concatBytes({a, c}));
    box->put(Key(4), Value("four"));
  }
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    if (e.path().filename().string().rfind("mid.zelvat.corrupt-", 0) == 0) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(copies[0]), b);
  EXPECT_TRUE(log.contains("1 record could not be read")) << ::testing::PrintToString(log.lines);
  ZelvatImpl z;
  z.init(dir());
  auto box = open(z, "mid");
  EXPECT_EQ(box->keys(), (std::vector<Key>{Key(1), Key(3), Key(4)}));
}

TEST_F(BackendTest, GoodCrcWithUndecodableValueFailsEvenWithRecovery) {
  // Type id 40 has no adapter here.
  std::vector<uint8_t> f = zelvat_test::hex("0C000000 0001000000 28");
  uint32_t crc = zelvat_test::referenceCrc32(f.data(), f.size());
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(crc >> (8 * i)));
  f[0] = static_cast<uint8_t>(f.size());
  // Recompute with the right length byte.
  f.resize(f.size() - 4);
  crc = zelvat_test::referenceCrc32(f.data(), f.size());
  for (int i = 0; i < 4; ++i) f.push_back(uint8_t(crc >> (8 * i)));
  writeFile(file("typed.zelvat"), f);
  ZelvatImpl z;
  z.init(dir());
  try {
    open(z, "typed");
    ADD_FAILURE();
  } catch (const ZelvatError& e) {
    EXPECT_EQ(e.message().rfind("Cannot read, unknown typeId: 40.", 0), 0u) << e.what();
  }
  EXPECT_EQ(readFile(file("typed.zelvat")), f);
}

TEST_F(BackendTest, CompactionFileCleanUpOnOpen) {
  auto content = encodeFrames({Frame(Key("k"), Value("box file"))});
  auto compacted = encodeFrames({Frame(Key("k"), Value("compaction file"))});
  struct Case {
    const char* name;
    bool boxFile, compactFile;
    Value expected;
    bool restoredLog;
  } cases[] = {
      {"both", true, true, Value("box file"), false},
      {"compaction only", false, true, Value("compaction file"), true},
      {"neither", false, false, Value(), false},
  };
  for (const auto& c : cases) {
    if (c.boxFile) writeFile(file("c.zelvat"), content);
    if (c.compactFile) writeFile(file("c.zelvatc"), compacted);
    log.lines.clear();
    {
      ZelvatImpl z;
      z.init(dir());
      auto box = open(z, "c");
      EXPECT_EQ(box->get(Key("k")), c.expected) << c.name;
      EXPECT_FALSE(fs::exists(file("c.zelvatc"))) << c.name;
      EXPECT_TRUE(fs::exists(file("c.zelvat"))) << c.name;
      EXPECT_EQ(log.contains("Restoring compacted file."), c.restoredLog) << c.name;
    }
    fs::remove(file("c.zelvat"));
  }
}

TEST_F(BackendTest, TrailingSlashesNameTheSameFolder) {
  for (const std::string& path : {dir() + "/", dir() + "//", dir()}) {
    ZelvatImpl z;
    z.init(path);
    auto box = open(z, "slash");
    box->put(Key(1), Value(static_cast<int64_t>(path.size())));
    EXPECT_EQ(fs::canonical(*box->path()), fs::canonical(file("slash.zelvat")));
  }
  ZelvatImpl z;
  z.init(dir());
  EXPECT_EQ(open(z, "slash")->get(Key(1)), Value(static_cast<int64_t>(dir().size())));
}

TEST_F(BackendTest, NoPathIsAnError) {
  ZelvatImpl z;
  try {
    z.openBox("x");
    ADD_FAILURE();
  } catch (const ZelvatError& e) {
    EXPECT_EQ(e.message(), "You need to initialize Zelvat or provide a path to store the box.");
  }
  EXPECT_THROW(z.boxExists("x"), std::invalid_argument);
}

TEST_F(BackendTest, LockFileContentAndLifetime) {
  {
    ZelvatImpl z;
    z.init(dir(), "_zelvat_isolate");
    z.setIsolated(true);
    auto box = open(z, "iso");
    EXPECT_EQ(zelvat_test::readText(file("iso.lock")), "{\"isolated\":true}");
    box->close();
    EXPECT_FALSE(fs::exists(file("iso.lock")));
  }
  // A lock file left by a process that died is taken over; reopening
  // without isolation after an isolated open warns.
  writeFile(file("iso.lock"), {'{', '"', 'i', 's', 'o', 'l', 'a', 't', 'e', 'd', '"', ':', 't', 'r', 'u', 'e', '}'});
  ZelvatImpl z;
  z.init(dir());
  auto box = open(z, "iso");
  EXPECT_TRUE(log.contains("WARNING: ZELVAT MULTI-ISOLATE RISK DETECTED"));
  EXPECT_EQ(zelvat_test::readText(file("iso.lock")), "{\"isolated\":false}");
  box->close();
  // boxExists answers true while only the lock file is left.
  fs::remove(file("iso.zelvat"));
  writeFile(file("iso.lock"), {});
  EXPECT_TRUE(z.boxExists("ISO"));
  z.deleteBoxFromDisk("iso");
  EXPECT_FALSE(z.boxExists("iso"));
}

TEST_F(BackendTest, SecondOpenerIsLockedOut) {
  ZelvatImpl holder;
  holder.init(dir());
  auto box = open(holder, "locked");
  box->put(Key(1), Value("held"));
  std::string lockPath = file("locked.lock").string();
  std::string lockText = zelvat_test::readText(lockPath);

  // Another process: the flock tool cannot take the lock.
  std::string cmd = "flock -n '" + lockPath + "' true";
  EXPECT_NE(std::system(cmd.c_str()), 0);

  // Another process running the engine cannot open the box.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 3;
    try {
      ZelvatImpl z;
      z.init(dir());
      z.openBox("locked");
      code = 0;
    } catch (const FileSystemError&) {
      code = 1;
    } catch (...) {
      code = 2;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  // A second store in this process is refused the same way, and leaves the
  // holder's lock file alone.
  {
    ZelvatImpl second;
    second.init(dir());
    EXPECT_THROW(second.openBox("locked"), FileSystemError);
    EXPECT_FALSE(second.isBoxOpen("locked"));
  }
  EXPECT_TRUE(fs::exists(lockPath));
  EXPECT_EQ(zelvat_test::readText(lockPath), lockText);
  EXPECT_NE(std::system(cmd.c_str()), 0);
  box->put(Key(2), Value("still mine"));
  box->close();
  EXPECT_FALSE(fs::exists(lockPath));
  ZelvatImpl after;
  after.init(dir());
  EXPECT_EQ(open(after, "locked")->get(Key(2)), Value("still mine"));
}

TEST_F(BackendTest, CompactionMovesLiveFramesToTheFront) {
  // Live frames at 0 (20 bytes), 50 (15 bytes) and 120 (30 bytes).
  auto a = encodeFrames({Frame(Key("abc"), Value("hi"))});
  auto b = encodeFrames({Frame(Key(1), Value(true))});
  auto c = encodeFrames({Frame(Key("c"), Value("0123456789abcd"))});
  ASSERT_EQ(a.size(), 20u);
  ASSERT_EQ(b.size(), 15u);
  ASSERT_EQ(c.size(), 30u);
  std::vector<uint8_t> bytes(150, 0xEE);
  std::copy(a.begin(), a.end(), bytes.begin());
  std::copy(b.begin(), b.end(), bytes.begin() + 50);
  std::copy(c.begin(), c.end(), bytes.begin() + 120);
  writeFile(file("cp.zelvat"), bytes);
  BackendManager manager;
  auto backend = manager.open("cp", dir(), true, std::nullopt);
  std::vector<FramePtr> live = {
      FramePtr::make(Key(1), Value(true), 15u, 50), FramePtr::make(Key("abc"), Value("hi"), 20u, 0),
      FramePtr::make(Key("c"), Value("x"), 30u, 120), FramePtr::make(Key(9), Value(9))};
  backend->compact(live);
  auto out = readFile(file("cp.zelvat"));
  ASSERT_EQ(out.size(), 65u);
  EXPECT_EQ(live[1]->offset, 0);
  EXPECT_EQ(live[0]->offset, 20);
  EXPECT_EQ(live[2]->offset, 35);
  EXPECT_EQ(live[3]->offset, -1);
  EXPECT_EQ(zelvat_test::verifyFrames(out), 3);
  EXPECT_EQ(backend->writeOffset(), 65);
  EXPECT_FALSE(fs::exists(file("cp.zelvatc")));

  // A frame that lies past the end fails the compaction and leaves the box
  // file as it was, and no partial compaction file beside it.
  std::vector<FramePtr> broken = {FramePtr::make(Key(1), Value(1), 15u, 60)};
  EXPECT_THROW(backend->compact(broken), ZelvatError);
  EXPECT_EQ(readFile(file("cp.zelvat")), out);
  EXPECT_FALSE(fs::exists(file("cp.zelvatc")));
  backend->close();
}

TEST_F(BackendTest, ClearEmptiesTheFile) {
  ZelvatImpl z;
  z.init(dir());
  auto box = open(z, "clr");
  box->putAll({{Key(1), Value(1)}, {Key(2), Value(2)}});
  EXPECT_EQ(box->clear(), 2);
  EXPECT_EQ(fs::file_size(file("clr.zelvat")), 0u);
  box->put(Key(5), Value(5));
  EXPECT_EQ(box->keystore().get(Key(5))->offset, 0);
}

// A whole file read as a parser asks for it: on the asking thread, or by one
// or two threads reading ahead (each half of it); all hand over the same
// bytes, from the start or from where the second half begins, see a file
// that got shorter since it was opened, and can be stopped at any point.
TEST_F(BackendTest, AWholeFileReadsTheSameBytesOnItsOwnThreadOrNot) {
  std::vector<uint8_t> bytes(3 * 1024 * 1024 + 123);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  const size_t half = (bytes.size() + 1) / 2;
  for (int parts : {0, 1, 2}) {
    SCOPED_TRACE(parts == 0 ? "read when asked" : "read ahead in " + std::to_string(parts));
    writeFile(file("whole"), bytes);
    {
      WholeFile whole(file("whole").string());
      ASSERT_EQ(whole.size(), bytes.size());
      if (parts > 0) {
        ASSERT_TRUE(whole.readAhead(parts));
        EXPECT_FALSE(whole.readAhead()) << "one set of threads reads";
        std::vector<size_t> starts = {0};
        if (parts == 2) starts.push_back(half);
        EXPECT_EQ(whole.partStarts(), starts);
      }
      if (parts == 2) {
        // The second half alone, without waiting for the first.
        size_t in = whole.readSpan(half, half + 4096);
        ASSERT_GE(in, half + 4096);
        ASSERT_EQ(std::memcmp(whole.data() + half, bytes.data() + half, in - half), 0);
      }
      for (size_t end : {size_t{1}, size_t{4096}, size_t{1} << 20, half + 1, bytes.size() - 1, bytes.size(),
                         bytes.size() + 10}) {
        size_t in = whole.readUpTo(end);
        ASSERT_GE(in, std::min(end, bytes.size())) << end;
        ASSERT_LE(in, bytes.size()) << end;
        ASSERT_EQ(std::memcmp(whole.data(), bytes.data(), in), 0) << end;
      }
      whole.stopReading();
      EXPECT_EQ(whole.size(), bytes.size());
    }
    for (size_t cut : {size_t{1234567}, half + 777}) {
      // Cut after it was opened (in the first half, or in the second): the
      // reads end there and the size follows.
      SCOPED_TRACE(cut);
      writeFile(file("whole"), bytes);
      WholeFile whole(file("whole").string());
      fs::resize_file(file("whole"), cut);
      if (parts > 0) {
        ASSERT_TRUE(whole.readAhead(parts));
      }
      EXPECT_EQ(whole.readUpTo(bytes.size()), cut);
      EXPECT_EQ(whole.size(), cut);
      EXPECT_EQ(std::memcmp(whole.data(), bytes.data(), cut), 0);
      if (parts == 2) {
        EXPECT_EQ(whole.readSpan(half, bytes.size()), cut);
      }
    }
    {
      // Stopped after the first bytes, or never asked at all: no thread is left behind.
      writeFile(file("whole"), bytes);
      WholeFile asked(file("whole").string());
      if (parts > 0) asked.readAhead(parts);
      asked.readUpTo(10);
      asked.stopReading();
      EXPECT_GE(asked.size(), 10u);
      WholeFile unasked(file("whole").string());
      if (parts > 0) unasked.readAhead(parts);
    }
  }
}
