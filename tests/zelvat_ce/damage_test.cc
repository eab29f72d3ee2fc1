// Box files under damage and contention, on real files: a full disk, a
// rescue copy that cannot be written (nothing changes), damaged length fields, a second process against a
// locked box, and the modes of the files and their folder.
#include <gtest/gtest.h>

#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "small_file_system.h"
#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
namespace fs = std::filesystem;
using zelvat_test::encodeFrames;
using zelvat_test::inChild;
using zelvat_test::kNoSmallFileSystem;
using zelvat_test::readFile;
using zelvat_test::writeFile;

namespace {

class DamageTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path().string(); }
  fs::path file(const std::string& name) const { return tmp.path() / name; }
  std::vector<fs::path> rescueCopies(const std::string& box) const { return zelvat_test::rescueCopies(tmp.path(), box); }
  TempDir tmp;
  zelvat_test::LogCapture log;
};

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Tries to open the box in a new store: 1 when the lock refused it.
int openElsewhere(const std::string& dir, const std::string& name) {
  try {
    ZelvatImpl z;
    z.init(dir);
    z.openBox(name);
    return 0;
  } catch (const FileSystemError&) {
    return 1;
  }
}

// Puts until the disk is full (at most 20,000), then reopens: 0 when a put
// failed with the system's "No space left" and the box holds exactly the
// puts acknowledged before it.
int putsUntilTheDiskIsFull(const std::string& at) {
  if (!zelvat_test::mountSmallTmpfs(at)) return kNoSmallFileSystem;
  int acknowledged = 0;
  std::string error;
  {
    ZelvatImpl z;
    z.init(at);
    auto box = z.openBox("full");
    try {
      for (; acknowledged < 20000; ++acknowledged)
        box->put(Key("k" + std::to_string(acknowledged)), Value(std::string(200, 'x')));
    } catch (const std::exception& e) {
      error = e.what();
    }
    box->close();
  }
  if (error.find("No space left") == std::string::npos) return 2;
  ZelvatImpl z;
  z.init(at);
  auto box = z.openBox("full");
  if (box->length() != acknowledged) return 3;
  for (int i = 0; i < acknowledged; ++i)
    if (!box->containsKey(Key("k" + std::to_string(i)))) return 4;
  return 0;
}

}  // namespace

TEST_F(DamageTest, PutsOnAFullDiskFailAndKeepEveryAcknowledgedOne) {
  fs::create_directories(file("small"));
  int code = inChild([&] { return putsUntilTheDiskIsFull(file("small").string()); });
  if (code == kNoSmallFileSystem) GTEST_SKIP() << "no mount namespace for a small file system here";
  // 2: no put failed (or not for want of space); 3, 4: acknowledged puts lost.
  EXPECT_EQ(code, 0);
}

// A rescue copy that cannot be written (here the process's file-size limit,
// no mount needed; a full disk in rescue_on_a_full_disk_test) changes
// nothing: the box file keeps every byte, the box lists what can be shown,
// every write, clear and compaction fails with the reason, the user is told
// once, and the next open with room rescues it.
TEST_F(DamageTest, ARescueCopyThatCannotBeWrittenChangesNothing) {
  auto good = encodeFrames({Frame(Key(1), Value("one")), Frame(Key(2), Value("two"))});
  auto damaged = encodeFrames({Frame(Key(100), Value(std::string(4000, 'x')))});
  damaged[9] ^= 0xFF;  // a CRC mismatch in the frame after the good ones
  std::vector<Frame> later;
  for (int i = 0; i < 5; ++i) later.emplace_back(Key(101 + i), Value("later"));
  const auto bytes = concat({good, damaged, encodeFrames(later)});
  writeFile(file("full.zelvat"), bytes);
  const std::vector<Key> shown{Key(1), Key(2), Key(101), Key(102), Key(103), Key(104), Key(105)};

  std::vector<DamageNotice> notices;
  Logger::setThreadDamageSink([&](const DamageNotice& n) { notices.push_back(n); });
  // Room for the box file without its damaged frame, not for the copy of
  // that frame's 4 KB.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string openError;
  std::vector<Key> keys;
  std::vector<std::string> refused;
  try {
    ZelvatImpl z;
    z.init(dir());
    auto box = z.openBox("full");
    keys = box->keys();
    auto refuses = [&](const std::function<void()>& write) {
      try {
        write();
      } catch (const ZelvatError& e) {
        refused.push_back(e.message());
      }
    };
    refuses([&] { box->put(Key(3), Value("three")); });
    refuses([&] { box->add(Value("four")); });
    refuses([&] { box->deleteKey(Key(1)); });
    refuses([&] { box->clear(); });
    refuses([&] { box->compact(); });
    EXPECT_EQ(box->keys(), shown);  // each refused write undone
    box->close();
  } catch (const std::exception& e) {
    openError = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  Logger::setThreadDamageSink({});

  EXPECT_EQ(openError, "");
  EXPECT_EQ(keys, shown);
  ASSERT_EQ(refused.size(), 5u);
  for (const auto& message : refused) EXPECT_NE(message.find("could not be copied aside"), std::string::npos) << message;
  EXPECT_TRUE(log.contains("SEVERE")) << ::testing::PrintToString(log.lines);
  EXPECT_TRUE(rescueCopies("full").empty());           // no partial copy left behind
  EXPECT_EQ(readFile(file("full.zelvat")), bytes);     // every byte as it was
  // Told once at the open (nothing changed, 7 shown), once at the first
  // refused write.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].copy.empty());
  EXPECT_FALSE(notices[0].unchanged.empty());
  EXPECT_FALSE(notices[0].diskFull);  // the file-size limit, not a full disk
  EXPECT_EQ(notices[0].shown, 7);
  EXPECT_FALSE(notices[1].writeError.empty());

  // With room, the next open rescues the box.
  ZelvatImpl z;
  z.init(dir());
  auto box = z.openBox("full");
  EXPECT_EQ(box->keys(), shown);
  box->put(Key(3), Value("three"));
  box->close();
  ASSERT_EQ(rescueCopies("full").size(), 1u);
  EXPECT_EQ(readFile(rescueCopies("full")[0]), damaged);
  EXPECT_EQ(zelvat_test::verifyFrames(readFile(file("full.zelvat"))), 8);
}

TEST_F(DamageTest, DamagedLengthDropsOnlyItsFrameAndKeepsItsCopy) {
  auto a = encodeFrames({Frame(Key(1), Value("one"))});
  auto b = encodeFrames({Frame(Key(2), Value("two"))});
  auto c = encodeFrames({Frame(Key(3), Value("three")), Frame(Key("text"), Value(3.5))});
  struct Case {
    const char* name;
    size_t byte;
    uint8_t value;
    bool lazy;
  } cases[] = {
      {"high length byte flipped", 3, 0x80, false},
      {"high length byte flipped, lazy box", 3, 0x80, true},
      {"length one past the end", 0, static_cast<uint8_t>(b.size() + c.size() + 1), false},
      {"length one past the end, lazy box", 0, static_cast<uint8_t>(b.size() + c.size() + 1), true},
      {"length inside the next frame", 0, static_cast<uint8_t>(b.size() + 3), false},
      {"length below a frame's least", 0, 5, true},
  };
  for (const auto& k : cases) {
    auto damaged = b;
    damaged[k.byte] = k.value;
    auto bytes = concat({a, damaged, c});
    writeFile(file("len.zelvat"), bytes);
    log.lines.clear();
    {
      ZelvatImpl z;
      z.init(dir());
      OpenOptions o;
      std::shared_ptr<BoxBase> box;
      if (k.lazy) {
        box = z.openLazyBox("len", o);
      } else {
        box = z.openBox("len", o);
      }
      EXPECT_EQ(box->keys(), (std::vector<Key>{Key(1), Key(3), Key("text")})) << k.name;
      // The dropped key is not handed out again.
      EXPECT_EQ(box->add(Value("new")), 4) << k.name;
    }
    EXPECT_TRUE(log.contains("was kept in")) << k.name << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(log.contains("1 record could not be read")) << k.name << ::testing::PrintToString(log.lines);
    auto copies = rescueCopies("len");
    ASSERT_EQ(copies.size(), 1u) << k.name;
    EXPECT_EQ(readFile(copies[0]), damaged) << k.name;
    auto file = readFile(this->file("len.zelvat"));
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + static_cast<long>(a.size() + c.size())), concat({a, c}))
        << k.name;
    EXPECT_EQ(zelvat_test::verifyFrames(file), 4) << k.name;
    fs::remove(copies[0]);
  }
}

// Keys say nothing of a box whose keys are texts: behind a damaged first
// frame, every other record is there.
TEST_F(DamageTest, TextKeysBehindADamagedFirstFrameAreKept) {
  std::vector<Frame> records;
  for (int i = 0; i < 100; ++i) records.emplace_back(Key("record-" + std::to_string(1000 + i)), Value("value"));
  const auto written = encodeFrames(records);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  } cases[] = {
      {"its length field", [](auto& b) { b[1] ^= 0x40; }},
      {"its first bytes", [](auto& b) { std::fill_n(b.begin(), 12, 0xA5); }},
  };
  for (const auto& k : cases) {
    auto bytes = written;
    k.damage(bytes);
    writeFile(file("texts.zelvat"), bytes);
    for (const auto& copy : rescueCopies("texts")) fs::remove(copy);
    ZelvatImpl z;
    z.init(dir());
    auto box = z.openBox("texts");
    EXPECT_EQ(box->length(), 99) << k.name;
    EXPECT_FALSE(box->containsKey(Key("record-1000"))) << k.name;
    EXPECT_TRUE(box->containsKey(Key("record-1099"))) << k.name;
  }
}

TEST_F(DamageTest, SecondProcessLeavesTheHoldersCompactionFileAlone) {
  ZelvatImpl holder;
  holder.init(dir());
  OpenOptions manual;
  manual.compactionStrategy = [](int64_t, int64_t) { return false; };
  auto box = holder.openBox("busy", manual);
  auto rewrite = [&](int round) {
    Entries entries;
    for (int i = 0; i < 500; ++i) entries.emplace_back(Key(i), Value(std::string(200, char('a' + round % 26))));
    box->putAll(entries);
  };
  rewrite(0);
  rewrite(1);

  // The holder is in the middle of a compaction: its file must survive a
  // second start that fails to get the lock.
  std::vector<uint8_t> inProgress = encodeFrames({Frame(Key(0), Value("half written"))});
  writeFile(file("busy.zelvatc"), inProgress);
  EXPECT_EQ(inChild([&] { return openElsewhere(dir(), "busy"); }), 1);
  EXPECT_EQ(readFile(file("busy.zelvatc")), inProgress);
  // Nor may it delete the box.
  EXPECT_EQ(inChild([&] {
              try {
                ZelvatImpl z;
                z.init(dir());
                z.deleteBoxFromDisk("busy");
                return 0;
              } catch (const FileSystemError&) {
                return 1;
              }
            }),
            1);
  EXPECT_EQ(readFile(file("busy.zelvatc")), inProgress);
  EXPECT_TRUE(fs::exists(file("busy.zelvat")));
  EXPECT_TRUE(fs::exists(file("busy.lock")));
  box->compact();
  EXPECT_FALSE(fs::exists(file("busy.zelvatc")));

  // The same with real compactions running while another process keeps
  // trying to open the box.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int refused = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
      if (openElsewhere(dir(), "busy") != 1) _exit(2);
      ++refused;
    }
    _exit(refused > 0 ? 0 : 3);
  }
  int compactions = 0;
  std::string failure;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < end) {
    rewrite(compactions + 2);
    try {
      box->compact();
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    ++compactions;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(failure, "");
  EXPECT_GT(compactions, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  box->close();
  ZelvatImpl again;
  again.init(dir());
  auto reopened = again.openBox("busy");
  EXPECT_EQ(reopened->length(), 500);
  EXPECT_EQ(zelvat_test::verifyFrames(readFile(file("busy.zelvat"))), 500);
}

TEST_F(DamageTest, BoxFilesAndTheirFolderArePrivate) {
  // A fresh start: the folders are made for the box.
  fs::path fresh = tmp.path() / "data" / "softphone";
  {
    ZelvatImpl z;
    z.init(fresh.string());
    auto box = z.openBox("calls");
    for (int i = 0; i < 100; ++i) box->put(Key(i % 10), Value(i));
    box->compact();  // the box file is now the former compaction file
    EXPECT_EQ(modeOf(fresh), 0700u);
    EXPECT_EQ(modeOf(tmp.path() / "data"), 0700u);
    EXPECT_EQ(modeOf(fresh / "calls.zelvat"), 0600u);
    EXPECT_EQ(modeOf(fresh / "calls.lock"), 0600u);
  }
  // Files of an older version, readable by everyone, are narrowed at open;
  // a rescue copy is private from the start.
  fs::path older = tmp.path() / "old";
  fs::create_directory(older);
  auto good = encodeFrames({Frame(Key(1), Value("one"))});
  auto bad = encodeFrames({Frame(Key(2), Value("two"))});
  bad[9] ^= 0xFF;
  writeFile(older / "messages.zelvat", concat({good, bad}));
  writeFile(older / "messages.lock", {});
  ASSERT_EQ(::chmod(older.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((older / "messages.zelvat").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((older / "messages.lock").c_str(), 0644), 0);
  ZelvatImpl z;
  z.init(older.string());
  auto box = z.openBox("messages");
  EXPECT_EQ(box->length(), 1);
  EXPECT_EQ(modeOf(older), 0700u);
  EXPECT_EQ(modeOf(older / "messages.zelvat"), 0600u);
  EXPECT_EQ(modeOf(older / "messages.lock"), 0600u);
  int copies = 0;
  for (const auto& e : fs::directory_iterator(older)) {
    if (e.path().filename().string().find(".corrupt-") == std::string::npos) continue;
    ++copies;
    EXPECT_EQ(modeOf(e.path()), 0600u);
  }
  EXPECT_EQ(copies, 1);

  // A shared sticky folder (like /tmp) given as the path is left as it is.
  fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ZelvatImpl inShared;
  inShared.init(shared.string());
  inShared.openBox("calls");
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(modeOf(shared / "calls.zelvat"), 0600u);
}

TEST_F(DamageTest, ATailMadeToLookLikeFramesEverywhereOpensQuickly) {
  auto good = encodeFrames({Frame(Key(1), Value("one")), Frame(Key(2), Value("two"))});
  // A torn frame of 2 MB (its length says 4 MB) whose every eighth place
  // reads as a frame of 64 KB and the one after it as one of 256 bytes.
  std::vector<uint8_t> torn = {0x00, 0x00, 0x40, 0x00, 0x00};
  const uint8_t pattern[8] = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  while (torn.size() < (2u << 20)) torn.insert(torn.end(), pattern, pattern + 8);
  writeFile(file("crafted.zelvat"), concat({good, torn}));
  auto started = std::chrono::steady_clock::now();
  {
    ZelvatImpl z;
    z.init(dir());
    auto box = z.openBox("crafted");
    EXPECT_EQ(box->keys(), (std::vector<Key>{Key(1), Key(2)}));
  }
  auto took = std::chrono::steady_clock::now() - started;
  // About 0.1 s on a quiet machine; a scan that tries every byte took 7.6 s.
  // The bound leaves room for a machine busy with other tests.
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << std::chrono::duration<double>(took).count() << " s";
  // The good frames, and the deletion frame that keeps the key the tail's
  // first bytes read as.
  auto kept = good;
  auto deletion = zelvat_test::deletionFrame(0x10000);
  kept.insert(kept.end(), deletion.begin(), deletion.end());
  EXPECT_EQ(readFile(file("crafted.zelvat")), kept);
}

// Run by the next test under valgrind, in a process of its own.
TEST_F(DamageTest, OpensTheBoxInZELVAT_STRAY_DIR) {
  const char* at = std::getenv("ZELVAT_STRAY_DIR");
  if (!at) GTEST_SKIP() << "a step of StrayBytesAfterTheLastFrameAreNotReadPastTheFile";
  ZelvatImpl z;
  z.init(at);
  EXPECT_EQ(z.openBox("stray")->length(), 20);
}

TEST_F(DamageTest, StrayBytesAfterTheLastFrameAreNotReadPastTheFile) {
  if (std::system("valgrind --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no valgrind";
  std::vector<Frame> frames;
  for (int i = 0; i < 20; ++i) frames.emplace_back(Key(i), Value("value " + std::to_string(i)));
  auto good = encodeFrames(frames);
  for (std::vector<uint8_t> stray : {std::vector<uint8_t>{0x31}, {0x31, 0x32}, {0x31, 0x32, 0x33}}) {
    writeFile(file("stray.zelvat"), concat({good, stray}));
    std::string command = "ZELVAT_STRAY_DIR='" + dir() + "' valgrind -q --error-exitcode=9 /proc/" +
                          std::to_string(::getpid()) +
                          "/exe --gtest_filter=DamageTest.OpensTheBoxInZELVAT_STRAY_DIR >/dev/null 2>&1";
    int status = std::system(command.c_str());
    // 9: valgrind saw a read outside the file's bytes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << stray.size() << " stray bytes: " << status;
  }
}
