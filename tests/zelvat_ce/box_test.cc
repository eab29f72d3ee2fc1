// Boxes and the store instance on real files: reopen, keys, events, failed
// writes, the compaction policy, lazy boxes, memory boxes and crashes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/adapters/builtin_types.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;
namespace fs = std::filesystem;

namespace {

// Each test gets its own directory, and each store() call builds a new instance over it. A second
// store in a test therefore knows only what the first one left in the files, which is how the
// reopen checks work.
class BoxTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.path().string(); }
  fs::path file(const std::string& name) const { return tmp.path() / name; }
  // The worker name starts like the "test_suite_x" that UnsafeWorkerWarning expects init to accept
  // without a log line.
  std::unique_ptr<ZelvatImpl> store() {
    auto z = std::make_unique<ZelvatImpl>();
    z->init(dir(), "test_suite_storage");
    return z;
  }
  TempDir tmp;
  zelvat_test::LogCapture log;
};

// A value that differs for each i and nests several types in one map, so a comparison also covers
// the adapters of its parts. For i = 1 it holds the number 1, a DateTime built from 1000 and the
// set {"a", "1"}.
Value sample(int i) {
  return Value::map({{Value("n"), Value(i)},
                     {Value("when"), Value::object<DateTime>(int64_t{i} * 1000, true)},
                     {Value("tags"), Value::stringSet({"a", std::to_string(i)})}});
}

// Returns "" when f does not throw, so comparing with an expected message also fails if the error
// never came.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(BoxTest, ContentsSurviveCloseAndReopen) {
  {
    auto z = store();
    auto box = z->openBox("Config");
    EXPECT_EQ(box->name(), "config");
    EXPECT_EQ(z->openBox("config"), box);
    // Box names ignore case: "Config", "config" and "CONFIG" must all lead to the same object and
    // not to a second one on the same file.
    EXPECT_EQ(z->box("CONFIG"), box);
    for (int i = 0; i < 50; ++i) box->put(Key(i), sample(i));
    box->put(Key("text"), Value("value"));
    box->deleteKey(Key(7));
    // putAt and deleteAt take a position in key order, not a key. Positions 0 and 1 are still keys
    // 0 and 1 here, because the only key deleted so far is 7.
    box->putAt(0, Value("first"));
    box->deleteAt(1);
  }
  auto z = store();
  auto box = z->openBox("config");
  // 50 numbered keys and "text" make 51; keys 7 and 1 were deleted, which leaves 49.
  EXPECT_EQ(box->length(), 49);
  EXPECT_EQ(box->get(Key(0)), Value("first"));
  EXPECT_FALSE(box->containsKey(Key(1)));
  EXPECT_FALSE(box->containsKey(Key(7)));
  EXPECT_EQ(box->get(Key(42)), sample(42));
  EXPECT_EQ(box->get(Key("text")), Value("value"));
  EXPECT_EQ(box->get(Key("absent"), Value(5)), Value(5));
  // Integer keys sort before text keys, so "text" comes last although its frame is not the last in
  // the file.
  EXPECT_EQ(box->keyAt(box->length() - 1), Key("text"));
  EXPECT_EQ(box->valuesBetween(Key(2), Key(3)), (std::vector<Value>{sample(2), sample(3)}));
  // Frames are only appended: 50 samples, "text", the deletion of 7, the overwrite of 0 and the
  // deletion of 1 make 54. The three obsolete entries are too few to start a compaction, which
  // would lower the count.
  EXPECT_EQ(zelvat_test::verifyFrames(zelvat_test::readFile(file("config.zelvat"))), 50 + 1 + 1 + 1 + 1);
}

TEST_F(BoxTest, DataSurvivesARestartInANewProcess) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    try {
      auto z = store();
      auto box = z->openBox("calls");
      for (int i = 0; i < 100; ++i) box->add(sample(i));
    } catch (...) {
      code = 1;
    }
    // _exit skips the destructors of the child's copy of the fixture and the rest of the test run;
    // both belong to the parent. The store was already destroyed at the end of the try block.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto z = store();
  auto box = z->openBox("calls");
  ASSERT_EQ(box->length(), 100);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(box->get(Key(i)), sample(i));
  // The next automatic key is worked out again from the file: the highest key is 99, so the new
  // process continues at 100.
  EXPECT_EQ(box->add(Value(1)), 100);
}

// A child writes without end and reports each finished write through a pipe until the parent kills
// it. Every reported key must then be readable, because data handed to the kernel outlives the
// process that wrote it.
TEST_F(BoxTest, KilledWriterLosesNothingItCompleted) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipeFds[0]);
    auto z = store();
    auto box = z->openBox("stream");
    // Single and batch writes alternate while the keys stay without gaps: 0 and 1 together, then
    // 2, then 3 and 4 together, then 5. After a batch, i is moved to its second key, so a report
    // is the highest key written so far.
    for (uint32_t i = 0;; ++i) {
      if (i % 3 == 0) {
        box->putAll({{Key(i), sample(static_cast<int>(i))}, {Key(i + 1), sample(static_cast<int>(i + 1))}});
        ++i;
      } else {
        box->put(Key(i), sample(static_cast<int>(i)));
      }
      // Report what has completed; the parent kills at an arbitrary point.
      if (write(pipeFds[1], &i, sizeof i) != sizeof i) _exit(2);
    }
  }
  // The parent must give up its write end, or the read loop after the kill would never see the end
  // of the pipe and would hang.
  close(pipeFds[1]);
  uint32_t completed = 0, got = 0;
  while (completed < 3000 && read(pipeFds[0], &got, sizeof got) == sizeof got) completed = got;
  kill(pid, SIGKILL);
  // Take the reports the child made before it died.
  while (read(pipeFds[0], &got, sizeof got) == sizeof got) completed = got;
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that stopped by itself, for example with _exit(2), was not killed in the middle of its
  // work and fails the test here.
  ASSERT_TRUE(WIFSIGNALED(status));
  auto z = store();
  auto box = z->openBox("stream");
  // A lower bound, since the child may have finished a write and died before reporting it. Keys
  // start at 0, so a last report of 4 means at least 5 entries.
  ASSERT_GE(box->length(), static_cast<int64_t>(completed) + 1);
  for (uint32_t i = 0; i <= completed; ++i) ASSERT_EQ(box->get(Key(i)), sample(static_cast<int>(i))) << i;
  EXPECT_GE(zelvat_test::verifyFrames(zelvat_test::readFile(file("stream.zelvat"))), 0);
}

TEST_F(BoxTest, AutoIncrementKeys) {
  auto z = store();
  auto box = z->openBox("inc");
  EXPECT_EQ(box->add(Value("a")), 0);
  EXPECT_EQ(box->add(Value("b")), 1);
  // An explicit integer key moves the counter along: after 10 the next add gets 11, and addAll
  // goes on with 12 and 13.
  box->put(Key(10), Value("c"));
  EXPECT_EQ(box->add(Value("d")), 11);
  EXPECT_EQ(box->addAll({Value(1), Value(2)}), (std::vector<int64_t>{12, 13}));
  box->put(Key("x"), Value("text keys do not count"));
  EXPECT_EQ(box->add(Value("e")), 14);
  // Eight entries go: keys 0, 1, 10, 11, 12, 13, 14 and "x". Clearing also resets the counter, so
  // the next add starts at 0 again.
  EXPECT_EQ(box->clear(), 8);
  EXPECT_EQ(box->add(Value("f")), 0);
}

TEST_F(BoxTest, KeysTheFileCannotHoldAreRefused) {
  auto z = store();
  auto box = z->openBox("keys");
  EXPECT_THROW(box->put(Key(int64_t{-1}), Value(1)), ZelvatError);
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. The accepted writes below
  // use the largest key of each kind, 4294967295 and 255 characters, so both limits are tested
  // from either side.
  EXPECT_THROW(box->put(Key(int64_t{4294967296}), Value(1)), ZelvatError);
  EXPECT_THROW(box->put(Key(std::string(256, 'k')), Value(1)), ZelvatError);
  box->put(Key(std::string(255, 'k')), Value(1));
  box->put(Key(int64_t{4294967295}), Value(2));
  // Only the two accepted keys count: a refused put must leave no entry behind in memory.
  EXPECT_EQ(box->length(), 2);
}

TEST_F(BoxTest, EmptyWritesWriteAndAnnounceNothing) {
  auto z = store();
  auto box = z->openBox("quiet");
  box->put(Key(1), Value(1));
  int events = 0;
  auto sub = box->watch([&](const BoxEvent&) { ++events; });
  auto size = fs::file_size(file("quiet.zelvat"));
  box->putAll({});
  // Neither key exists, so there is nothing to delete and no event is due. The deletion of key 1
  // further down shows that the watcher does work.
  box->deleteAll({Key(2), Key("none")});
  EXPECT_EQ(events, 0);
  EXPECT_EQ(fs::file_size(file("quiet.zelvat")), size);
  box->deleteKey(Key(1));
  EXPECT_EQ(events, 1);
}

TEST_F(BoxTest, WatchersSeeAFailedWriteAndItsUndo) {
  auto z = store();
  z->openBox("full")->put(Key("k"), Value("old"));
  // Opened again, the file ends at its data: a write has to make it longer.
  z->openBox("full")->close();
  auto box = z->openBox("full");
  std::vector<BoxEvent> events;
  auto sub = box->watch([&](const BoxEvent& e) { events.push_back(e); });
  auto size = fs::file_size(file("full.zelvat"));

  // Let the file grow by a few bytes only: the second frame of the batch fails.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  // Going over the file size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, the write returns an error that the box can handle.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards. The 30 bytes
  // cannot hold the second frame, whose value alone is 100 characters.
  small.rlim_cur = size + 30;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = errorOf([&] { box->putAll({{Key("new"), Value("n")}, {Key("k"), Value(std::string(100, 'x'))}}); });
  // The limit covers every file this process writes, so it is lifted before the checks and the
  // later writes.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_NE(error.find("Write failed"), std::string::npos) << error;
  // Two events announce the batch before the write fails, and two more take it back in reverse
  // order: "k" returns to "old", then "new" is reported as deleted.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].key, Key("new"));
  EXPECT_EQ(events[1].value, Value(std::string(100, 'x')));
  EXPECT_EQ(events[2].key, Key("k"));
  EXPECT_EQ(events[2].value, Value("old"));
  EXPECT_FALSE(events[2].deleted);
  EXPECT_EQ(events[3].key, Key("new"));
  EXPECT_TRUE(events[3].deleted);
  EXPECT_EQ(box->get(Key("k")), Value("old"));
  EXPECT_FALSE(box->containsKey(Key("new")));
  // Nothing of the failed batch stays in the file.
  EXPECT_EQ(fs::file_size(file("full.zelvat")), size);
  box->put(Key("after"), Value(1));
  box->close();
  auto z2 = store();
  auto again = z2->openBox("full");
  // The new write must follow directly on the old data. If remains of the failed batch lay in
  // between, the reopened box could not show exactly these two keys.
  EXPECT_EQ(again->keys(), (std::vector<Key>{Key("after"), Key("k")}));
}

TEST_F(BoxTest, CompactionPolicyThresholds) {
  struct Case {
    const char* name;
    int entries;
    bool deleting;
    // The number of the write that must start the compaction. For the overwrites, 150 of 1000
    // entries is exactly 15 percent and not yet enough, while 151 is. In the smaller box the 61st
    // deletion decides.
    int compactsAt;
  } cases[] = {{"delete 61 of 100", 100, true, 61}, {"overwrite in 1000", 1000, false, 151}};
  for (const auto& c : cases) {
    auto z = store();
    auto box = z->openBox(std::string("policy") + (c.deleting ? "d" : "o"));
    std::vector<std::pair<Key, Value>> all;
    for (int i = 0; i < c.entries; ++i) all.emplace_back(Key(i), Value(i));
    box->putAll(all);
    for (int n = 1; n <= c.compactsAt; ++n) {
      if (c.deleting) {
        box->deleteKey(Key(n - 1));
      } else {
        box->put(Key(n - 1), Value(-n));
      }
      if (n < c.compactsAt) {
        // Each deletion or overwrite makes one earlier entry obsolete, so before the threshold the
        // counter equals the number of writes.
        ASSERT_EQ(box->deletedEntries(), n) << c.name;
      }
    }
    EXPECT_EQ(box->deletedEntries(), 0) << c.name;
    // The file now holds exactly the live frames, at their recorded offsets.
    auto bytes = zelvat_test::readFile(*box->path());
    EXPECT_EQ(zelvat_test::verifyFrames(bytes), box->length()) << c.name;
    // Compaction keeps the file order; the frames tile the file from 0.
    std::vector<std::pair<int64_t, int64_t>> places;
    for (const auto& node : box->keystore().index()) places.emplace_back(node.value->offset, *node.value->length);
    // The index runs in key order, the file does not. In the overwrite case keys 0 to 150 were
    // written last, so their frames lie behind those of 151 to 999, and the offsets need sorting
    // before they can be checked for gaps.
    std::sort(places.begin(), places.end());
    int64_t expectedOffset = 0;
    for (const auto& [offset, length] : places) {
      ASSERT_EQ(offset, expectedOffset) << c.name;
      expectedOffset += length;
    }
    // The last frame must end where the file ends, so nothing is left over behind it.
    EXPECT_EQ(expectedOffset, static_cast<int64_t>(bytes.size()));
    auto before = box->toMap();
    box->close();
    auto reopened = store()->openBox(box->name());
    EXPECT_EQ(reopened->toMap(), before) << c.name;
  }
  EXPECT_TRUE(defaultCompactionStrategy(0, 61));
  EXPECT_FALSE(defaultCompactionStrategy(0, 60));
}

TEST_F(BoxTest, ExplicitCompactionAndLazyBoxes) {
  {
    auto z = store();
    auto box = z->openLazyBox("lazy");
    for (int i = 0; i < 20; ++i) box->put(Key(i), sample(i));
    for (int i = 0; i < 20; i += 2) box->put(Key(i), Value("v" + std::to_string(i)));
    int reads = 0;
    EXPECT_EQ(box->get(Key(99), Value("default")), Value("default"));
    EXPECT_EQ(box->get(Key(3)), sample(3));
    EXPECT_EQ(box->getAt(4), Value("v4"));
    // Drops the ten replaced frames of the even keys, which moves the others. A lazy box reads
    // values from the file by their recorded place, so the next two reads fail if the places were
    // not updated.
    box->compact();
    EXPECT_EQ(box->get(Key(3)), sample(3));
    EXPECT_EQ(box->get(Key(4)), Value("v4"));
    (void)reads;
    EXPECT_EQ(z->openLazyBox("LAZY"), box);
    // One name cannot be open as both kinds of box; the second open is refused and names the kind
    // that is already there.
    EXPECT_EQ(errorOf([&] { z->openBox("lazy"); }),
              "ZelvatError: The box \"lazy\" is already open and of type LazyBox<Value>.");
  }
  auto z = store();
  auto box = z->openLazyBox("lazy");
  EXPECT_EQ(box->length(), 20);
  EXPECT_FALSE(box->keystore().get(Key(5))->value());  // only the place is kept
  EXPECT_EQ(box->get(Key(5)), sample(5));
  EXPECT_EQ(box->get(Key(6)), Value("v6"));
}

TEST_F(BoxTest, StoreLookupsAndClosedBoxes) {
  auto z = store();
  EXPECT_EQ(errorOf([&] { z->box("nothing"); }), "ZelvatError: Box not found. Did you forget to call Zelvat.openBox()?");
  auto box = z->openBox("plain");
  EXPECT_EQ(errorOf([&] { z->openLazyBox("Plain"); }),
            "ZelvatError: The box \"plain\" is already open and of type Box<Value>.");
  int done = 0;
  auto sub = box->watch([](const BoxEvent&) {}, [&] { ++done; });
  box->close();
  box->close();
  // The second close does nothing, so the watcher's done callback runs once and not twice.
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(z->isBoxOpen("plain"));
  EXPECT_EQ(errorOf([&] { box->put(Key(1), Value(1)); }), "ZelvatError: Box has already been closed.");
  EXPECT_EQ(errorOf([&] { box->get(Key(1)); }), "ZelvatError: Box has already been closed.");
  auto reopened = z->openBox("plain");
  // A closed box stays closed for those who still hold it. Opening the name again makes a new
  // object.
  EXPECT_NE(reopened, box);
  reopened->deleteFromDisk();
  EXPECT_FALSE(fs::exists(file("plain.zelvat")));
  EXPECT_FALSE(fs::exists(file("plain.lock")));
  EXPECT_FALSE(z->isBoxOpen("plain"));
}

TEST_F(BoxTest, MemoryBoxes) {
  {
    auto z = store();
    auto box = z->openBox("source");
    for (int i = 0; i < 5; ++i) box->put(Key(i), sample(i));
  }
  auto bytes = zelvat_test::readFile(file("source.zelvat"));
  auto z = store();
  OpenOptions fromBytes;
  fromBytes.bytes = bytes;
  auto mem = z->openBox("mem", fromBytes);
  EXPECT_EQ(mem->get(Key(4)), sample(4));
  EXPECT_FALSE(mem->path());
  mem->put(Key(9), Value(9));  // in memory only
  EXPECT_EQ(mem->get(Key(9)), Value(9));
  EXPECT_FALSE(fs::exists(file("mem.zelvat")));
  EXPECT_EQ(errorOf([&] { mem->deleteFromDisk(); }), "This operation is unsupported for memory boxes.");
  // The call throws because there is no file to delete, but the box is closed all the same.
  EXPECT_FALSE(mem->isOpen());

  OpenOptions lazyMem;
  lazyMem.bytes = bytes;
  auto lazy = z->openLazyBox("lazymem", lazyMem);
  EXPECT_EQ(errorOf([&] { lazy->get(Key(1)); }), "This operation is unsupported for memory boxes.");

  auto broken = bytes;
  // XOR with a nonzero value is certain to change the byte, so a checksum over it no longer
  // matches.
  broken[broken.size() / 2] ^= 0x55;
  OpenOptions bad;
  bad.bytes = broken;
  EXPECT_EQ(errorOf([&] { z->openBox("bad", bad); }), "ZelvatError: Wrong checksum in bytes. Box may be corrupted.");
  // A failed open must leave no entry under the name, or the store would report a box that was
  // never usable.
  EXPECT_FALSE(z->isBoxOpen("bad"));
}

TEST_F(BoxTest, IsolatedStoreKeepsEncodedBytes) {
  TypeRegistryImpl reg;
  reg.registerDefaultAdapters();
  auto encode = [&](const Value& v) {
    BinaryWriterImpl w(reg);
    w.write(v);
    return Value::bytes(w.toBytes());
  };
  {
    auto z = store();
    // Set before the box is opened. From then on values go in and come out as encoded bytes, which
    // the caller makes with encode().
    z->setIsolated(true);
    auto box = z->openBox("verbatim");
    std::vector<BoxEvent> events;
    auto sub = box->watch([&](const BoxEvent& e) { events.push_back(e); });
    box->put(Key(1), encode(sample(1)));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].value, encode(sample(1)));
    // Empty bytes are no encoded value, so an isolated box refuses to store them.
    EXPECT_THROW(box->put(Key(2), Value::bytes({})), ZelvatError);
  }
  {
    // The file is what an encoding box would have written.
    auto z = store();
    auto box = z->openBox("verbatim");
    EXPECT_EQ(box->get(Key(1)), sample(1));
  }
  auto z = store();
  z->setIsolated(true);
  // The other direction: an isolated store hands out the bytes from the file without decoding
  // them, and they equal a fresh encoding of the same value.
  EXPECT_EQ(z->openBox("verbatim")->get(Key(1)), encode(sample(1)));
  auto lazy = z->openLazyBox("verbatim2");
  lazy->put(Key(1), encode(Value("x")));
  EXPECT_EQ(lazy->get(Key(1)), encode(Value("x")));
}

TEST_F(BoxTest, UnsafeWorkerWarning) {
  ZelvatImpl z;
  z.init(dir(), "sip");
  EXPECT_TRUE(log.contains("Accessing Zelvat from an unsafe isolate (current isolate: \"sip\")"));
  // The warning just checked has to go, so that the next check sees only lines from the accepted
  // names.
  log.lines.clear();
  for (const char* name : {"main", "_zelvat_isolate", "test_suite_x"}) z.init(dir(), name);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(BoxTest, ScheduledEventDelivery) {
  auto z = store();
  std::vector<std::function<void()>> loop;
  // The scheduler only collects tasks here, so the test decides when events are delivered.
  z->setEventScheduler([&](std::function<void()> task) { loop.push_back(std::move(task)); });
  auto box = z->openBox("sched");
  std::vector<Key> seen;
  auto sub = box->watch([&](const BoxEvent& e) {
    // The box is already in its new state when the event arrives.
    EXPECT_TRUE(box->containsKey(e.key) != e.deleted);
    seen.push_back(e.key);
  });
  box->put(Key(1), Value(1));
  box->put(Key(2), Value(2));
  EXPECT_TRUE(seen.empty());
  // Two writes before the loop runs share one task, which then delivers both events in the order
  // of the writes.
  ASSERT_EQ(loop.size(), 1u);
  loop[0]();
  EXPECT_EQ(seen, (std::vector<Key>{Key(1), Key(2)}));
}

TEST_F(BoxTest, FailedCompactionDoesNotFailTheWrite) {
  auto z = store();
  auto box = z->openBox("nocompact");
  std::vector<std::pair<Key, Value>> all;
  for (int i = 0; i < 100; ++i) all.emplace_back(Key(i), Value(i));
  box->putAll(all);
  // A directory where the compaction file would go makes the compaction fail.
  fs::create_directories(file("nocompact.zelvatc") / "blocker");
  // The 61st deletion calls for the compaction, as in CompactionPolicyThresholds. Its failure is
  // only logged, and the deletion itself must not throw.
  for (int i = 0; i < 61; ++i) box->deleteKey(Key(i));
  EXPECT_TRUE(log.contains("Compaction of box \"nocompact\" failed"));
  EXPECT_EQ(box->length(), 39);
  // The counter is reset by a successful compaction only, so all 61 obsolete entries are still
  // counted.
  EXPECT_EQ(box->deletedEntries(), 61);
  box->put(Key(500), Value("later"));
  box->close();
  fs::remove_all(file("nocompact.zelvatc"));
  auto again = store();
  auto reopened = again->openBox("nocompact");
  EXPECT_EQ(reopened->length(), 40);
  // Key 60 is the one whose deletion met the failed compaction; its deletion must have reached the
  // file anyway.
  EXPECT_FALSE(reopened->containsKey(Key(60)));
  EXPECT_EQ(reopened->get(Key(500)), Value("later"));
}
