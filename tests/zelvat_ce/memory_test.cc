// Where a box's entries live: the pool of small blocks for frames, their
// written values and index nodes, and the large blocks of tables and loads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "peak_memory.h"
#include "temp_home.h"
#include "test_util.h"
#include "zelvat_ce/binary/binary_writer.h"
#include "zelvat_ce/binary/compact_frame.h"
#include "zelvat_ce/box/keystore.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/io/mapped_appender.h"
#include "zelvat_ce/util/page_memory.h"
#include "zelvat_ce/util/slab_pool.h"
#include "zelvat_ce/util/zelvat_error.h"

using namespace zelvat;

namespace {

struct Block {
  unsigned char* memory;
  size_t bytes;
  unsigned char mark;
};

void fill(const Block& b) { std::memset(b.memory, b.mark, b.bytes); }

// Whether no other block wrote over this one.
bool intact(const Block& b) {
  for (size_t i = 0; i < b.bytes; ++i)
    if (b.memory[i] != b.mark) return false;
  return true;
}

// Pages of files mapped into this process, in KB (of a tmpfs: shared memory).
double mappedFileKb() {
  std::ifstream status("/proc/self/status");
  double kb = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssFile:", 0) == 0 || line.rfind("RssShmem:", 0) == 0) kb += std::atof(line.c_str() + 9);
  return kb;
}

}  // namespace

TEST(MappedAppends, WrittenPagesDoNotStayInTheProcesssMemory) {
  TempDir tmp;
  {
    int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
    bool inPlace = MappedAppender::writesInPlace(fd);
    ::close(fd);
    if (!inPlace) GTEST_SKIP() << "puts do not go through a mapping on this file system";
  }
  ZelvatImpl z;
  z.init(tmp.path().string());
  auto box = z.openBox("calls");
  double before = mappedFileKb();
  // 8 MB of single puts.
  for (int i = 0; i < 64 * 1024; ++i) box->put(Key(i), Value(std::string(120, 'c')));
  double grown = mappedFileKb() - before;
  EXPECT_LT(grown, 3 * 1024.0) << grown << " KB of the box file mapped";
}

TEST(SlabPool, BlocksOfEverySizeAreAlignedAndApartAcrossManyChunks) {
  SlabPool pool;
  std::mt19937 random(7);
  std::vector<Block> blocks;
  // Far more than one chunk holds, in every size class and beyond the largest.
  for (int i = 0; i < 40000; ++i) {
    size_t bytes = 1 + random() % (SlabPool::kLargestBlock + 200);
    auto* memory = static_cast<unsigned char*>(pool.allocate(bytes));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(memory) % SlabPool::kGranule, 0u) << bytes;
    blocks.push_back(Block{memory, bytes, static_cast<unsigned char>(i)});
    fill(blocks.back());
  }
  EXPECT_GT(pool.reservedBytes(), size_t{4} * 1024 * 1024);
  for (const Block& b : blocks) ASSERT_TRUE(intact(b)) << b.bytes;
  for (const Block& b : blocks) pool.deallocate(b.memory, b.bytes);
}

TEST(SlabPool, AGivenBackBlockIsUsedAgainForItsSizeOnly) {
  SlabPool pool;
  void* a = pool.allocate(100);
  void* b = pool.allocate(200);
  pool.deallocate(a, 100);
  // Another size does not take it, not even the next step up; the same
  // size class (rounded to 8) does.
  void* c = pool.allocate(200);
  EXPECT_NE(c, a);
  void* d = pool.allocate(105);
  EXPECT_NE(d, a);
  pool.deallocate(d, 105);
  EXPECT_EQ(pool.allocate(97), a);
  size_t reserved = pool.reservedBytes();
  // Churn of one size needs no more memory.
  for (int i = 0; i < 100000; ++i) pool.deallocate(pool.allocate(64), 64);
  EXPECT_EQ(pool.reservedBytes(), reserved);
  pool.deallocate(b, 200);
  pool.deallocate(c, 200);
}

TEST(SlabPool, ThreadsAllocatingAndFreeingAtOnceGetBlocksOfTheirOwn) {
  SlabPool pool;
  std::vector<std::thread> threads;
  std::vector<int> damaged(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<Block> mine;
      for (int i = 0; i < 20000; ++i) {
        if (!mine.empty() && random() % 3 == 0) {
          size_t at = random() % mine.size();
          if (!intact(mine[at])) ++damaged[t];
          pool.deallocate(mine[at].memory, mine[at].bytes);
          mine[at] = mine.back();
          mine.pop_back();
          continue;
        }
        size_t bytes = 16 + random() % 300;
        Block b{static_cast<unsigned char*>(pool.allocate(bytes)), bytes, static_cast<unsigned char>(t * 50 + i % 50)};
        fill(b);
        mine.push_back(b);
      }
      for (const Block& b : mine) {
        if (!intact(b)) ++damaged[t];
        pool.deallocate(b.memory, b.bytes);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(damaged, std::vector<int>(4, 0));
}

TEST(SlabPool, AFrameOutlivesTheIndexWhosePoolMadeIt) {
  FramePtr kept;
  {
    Keystore keystore;
    for (int i = 0; i < 1000; ++i) keystore.insert(keystore.makeFrame(Key(i), Value(std::string(50, 'x'))));
    kept = keystore.get(Key(500));
  }
  // The pool went with the last frame it made, not with the keystore.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->key, Key(500));
  EXPECT_EQ(kept->value()->asString(), std::string(50, 'x'));
}

// A frame goes back to where it was made (its box's pool, the block of the
// load that read it, or the heap when every home number is taken) only when
// its last holder lets go, however long after its box.
TEST(FrameHomes, FramesOutliveTheBoxThatMadeOrLoadedThem) {
  TempDir tmp;
  const std::string text(100, 't');
  // 40,000 entries: a file of 5 MB, read and parsed in two halves on
  // threads of their own.
  for (int entries : {10, 40000}) {
    SCOPED_TRACE(entries);
    {
      ZelvatImpl z;
      z.init(tmp.path().string());
      auto box = z.openBox("kept" + std::to_string(entries));
      Entries batch;
      for (int i = 0; i < entries; ++i) batch.emplace_back(Key(i), Value(text + std::to_string(i)));
      box->putAll(std::move(batch));
      box->close();
    }
    std::vector<FramePtr> loaded, written;
    {
      ZelvatImpl z;
      z.init(tmp.path().string());
      auto box = z.openBox("kept" + std::to_string(entries));
      box->put(Key(entries), Value(text + "new"));
      for (int i : {0, entries / 2, entries - 1}) loaded.push_back(box->keystore().get(Key(i)));
      written.push_back(box->keystore().get(Key(entries)));
      // An entry replaced while held: the old frame stays readable.
      box->put(Key(0), Value("replaced"));
      box->close();
    }
    for (const FramePtr& frame : loaded) EXPECT_NE(frame->home(), 0) << "a loaded frame copied to the heap";
    EXPECT_NE(written[0]->home(), 0);
    EXPECT_EQ(loaded[0]->copyValue(), Value(text + "0"));
    EXPECT_EQ(loaded[1]->copyValue(), Value(text + std::to_string(entries / 2)));
    EXPECT_EQ(loaded[2]->copyValue(), Value(text + std::to_string(entries - 1)));
    EXPECT_EQ(written[0]->copyValue(), Value(text + "new"));
  }

  // More boxes at once than there are home numbers: the last ones' frames
  // come from the heap, a box opened then too, and every frame reads back
  // and goes back alike.
  std::vector<std::unique_ptr<Keystore>> keystores;
  std::vector<FramePtr> held;
  for (int i = 0; i < 300; ++i) {
    keystores.push_back(std::make_unique<Keystore>());
    for (int j = 0; j < 3; ++j)
      keystores.back()->insert(keystores.back()->makeWriteFrame(Key(j), Value(text + std::to_string(i))));
    held.push_back(keystores.back()->get(Key(1)));
  }
  EXPECT_NE(held.front()->home(), 0);
  EXPECT_EQ(held.back()->home(), 0);
  {
    ZelvatImpl z;
    z.init(tmp.path().string());
    auto box = z.openBox("kept10");
    FramePtr loaded = box->keystore().get(Key(3));
    EXPECT_EQ(loaded->home(), 0);
    box->close();
    EXPECT_EQ(loaded->copyValue(), Value(text + "3"));
  }
  keystores.clear();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(held[i]->copyValue(), Value(text + std::to_string(i))) << i;
  // The numbers come back with the last frame of each home.
  held.clear();
  Keystore after;
  EXPECT_NE(after.makeWriteFrame(Key(1), Value(text))->home(), 0);
}

// What a written entry of a 100-byte value costs: its frame, with the count
// of its holders, and the value's bytes in one block of 160 bytes (its key
// text in place). A shared pointer's count block, a frame that kept a made
// value and encoded bytes apart, a key of 32 bytes and blocks in steps of 16
// took 208; a heap block for the text, a made value in place and a shared
// pointer kept by every block took 272 and 32.
TEST(SlabPool, AWrittenEntryOfAHundredBytesTakesOneBlockOf160Bytes) {
  EXPECT_EQ(sizeof(Frame), 56u);
  EXPECT_EQ(sizeof(FramePtr), sizeof(void*));
  auto slab = std::make_shared<SlabPool>();
  HeldHome<FramePool> frames(slab);
  for (Value value : {Value(std::string(100, 'v')), Value::bytes(std::vector<uint8_t>(100, 7))}) {
    FramePtr frame = frames->makeCompact(Key("0123456789abcdef"), value);
    ASSERT_NE(frame->encodedKind(), Frame::Encoded::none);
    EXPECT_EQ(frame->copyValue(), value);
    auto* inside = reinterpret_cast<std::byte*>(frame.get());
    frame.reset();
    // The freed block is the one the pool hands out next for that size.
    auto* block = static_cast<std::byte*>(slab->allocate(160));
    EXPECT_TRUE(inside >= block && inside < block + 160) << "the entry's block is not of 160 bytes";
    slab->deallocate(block, 160);
  }
  // A frame with its value made apart takes a block of the frame's size.
  FramePtr plain = frames->make(Frame(Key(1), Value(int64_t{7})));
  auto* inside = reinterpret_cast<std::byte*>(plain.get());
  plain.reset();
  void* block = slab->allocate(sizeof(Frame));
  EXPECT_EQ(block, inside);
  slab->deallocate(block, sizeof(Frame));
}

TEST(PageMemory, LargeBlocksAreAlignedForHugePagesAndKeepTheirContentsAsTheyGrow) {
  PageBlock big(5 * 1024 * 1024 + 17);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data()) % (2 * 1024 * 1024), 0u);
  std::memset(big.data(), 0x5a, big.size());
  PageBlock moved = std::move(big);
  EXPECT_EQ(big.data(), nullptr);
  EXPECT_EQ(static_cast<unsigned char>(moved.data()[moved.size() - 1]), 0x5a);

  // A table that grows from small blocks to huge-page ones keeps every entry.
  std::vector<uint64_t, PageAllocator<uint64_t>> table;
  for (uint64_t i = 0; i < 1000000; ++i) table.push_back(i * 7);
  for (uint64_t i = 0; i < table.size(); i += 997) ASSERT_EQ(table[i], i * 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(table.data()) % (2 * 1024 * 1024), 0u);
}

namespace {

std::vector<uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// A written text longer than a string holds in place, or a byte list, is
// kept encoded in the block of its frame (no heap block of its own); it must
// be written, read, announced and reopened exactly as the made value, and
// reading it must not leave a made copy behind.
TEST(CompactFrames, WrittenValuesStayEncodedBesideTheirFrameAndReadBackExactly) {
  struct Case {
    const char* what;
    Value value;
    Frame::Encoded kept;
  };
  std::vector<uint8_t> someBytes(40);
  for (size_t i = 0; i < someBytes.size(); ++i) someBytes[i] = static_cast<uint8_t>(i * 37);
  const std::vector<Case> cases = {
      {"text of 100 bytes", Value(std::string(100, 'v')), Frame::Encoded::text},
      {"text with a zero byte and UTF-8", Value(std::string("gr\xC3\xBC\xC3\x9F\0e 0123456789 abcdef", 28)),
       Frame::Encoded::text},
      {"byte list", Value::bytes(someBytes), Frame::Encoded::bytes},
      {"text at the limit", Value(std::string(kCompactValueLimit, 'l')), Frame::Encoded::text},
      {"short text", Value("short"), Frame::Encoded::none},
      {"text over the limit", Value(std::string(kCompactValueLimit + 1, 'o')), Frame::Encoded::none},
      {"integer", Value(int64_t{42}), Frame::Encoded::none},
      {"empty byte list", Value::bytes({}), Frame::Encoded::none},
  };
  TempDir tmp;
  ZelvatImpl z;
  z.init(tmp.path().string());
  auto box = z.openBox("compact");
  std::vector<BoxEvent> events;
  auto sub = box->watch([&](const BoxEvent& e) { events.push_back(e); });
  BinaryWriterImpl expected(z);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Key key(static_cast<int64_t>(i));
    box->put(key, cases[i].value);
    FramePtr frame = box->keystore().get(key);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->encodedKind(), cases[i].kept);
    EXPECT_EQ(box->get(key), cases[i].value);
    EXPECT_EQ(frame->encodedKind(), cases[i].kept) << "a read made and kept the value";
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_EQ(events.back().value, cases[i].value);
    expected.writeFrame(Frame(key, cases[i].value), std::nullopt);
  }
  // Text that is not UTF-8 is refused as before, and the entry keeps its value.
  const std::string bad = "\xFF\xFE not UTF-8, long enough to be kept beside its frame";
  EXPECT_THROW(box->put(Key(int64_t{0}), Value(bad)), FormatError);
  EXPECT_EQ(box->get(Key(int64_t{0})), cases[0].value);
  box->close();
  std::vector<uint8_t> written = fileBytes(tmp.path() / "compact.zelvat");
  EXPECT_EQ(written, std::vector<uint8_t>(expected.data(), expected.data() + expected.size()))
      << "the same bytes as frames of the made values";
  ZelvatImpl again;
  again.init(tmp.path().string());
  auto reopened = again.openBox("compact");
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(reopened->get(Key(static_cast<int64_t>(i))), cases[i].value);
}

// The storage worker's boxes keep values as the encoded bytes a client sent.
TEST(CompactFrames, AVerbatimBoxWritesTheEncodedBytesAsTheyCame) {
  TempDir tmp;
  ZelvatImpl z;
  z.init(tmp.path().string());
  z.setIsolated(true);
  auto box = z.openBox("verbatim");
  BinaryWriterImpl encoder(z);
  encoder.write(Value(std::string(60, 't')));
  Value encoded = Value::bytes(encoder.takeBytes());
  box->put(Key("k"), encoded);
  EXPECT_EQ(box->keystore().get(Key("k"))->encodedKind(), Frame::Encoded::bytes);
  EXPECT_EQ(box->get(Key("k")), encoded);
  BinaryWriterImpl expected(z);
  expected.writeFrame(Frame(Key("k"), encoded), std::nullopt, true);
  box->close();
  EXPECT_EQ(fileBytes(tmp.path() / "verbatim.zelvat"),
            std::vector<uint8_t>(expected.data(), expected.data() + expected.size()));
}

// One large value is written from where it lies, not copied into a buffer
// (which doubled past it: 2.5 times the value), and a box that holds it
// opens holding its file once (made at open, a byte list was held twice).
TEST(LargeValues, APutAndAnOpenHoldTheValueOnceMore) {
  constexpr size_t kLarge = size_t{64} << 20;
  TempDir tmp;
  for (bool isolated : {false, true}) {
    SCOPED_TRACE(isolated ? "encoded values (the storage worker's way)" : "made values");
    std::string name = isolated ? "encoded" : "made";
    {
      ZelvatImpl z;
      z.init(tmp.path().string());
      z.setIsolated(isolated);
      auto box = z.openBox(name);
      std::vector<uint8_t> bytes(kLarge + (isolated ? 5 : 0), 'v');
      if (isolated) {
        bytes[0] = 5;  // a byte list as its encoding: type id, count, bytes
        for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<uint8_t>(kLarge >> (8 * i));
      }
      Value value = Value::bytes(std::move(bytes));
      resetPeakMemory();
      double before = static_cast<double>(residentMemoryKb());
      box->put(Key("large"), std::move(value));
      double put = (static_cast<double>(peakMemoryKb()) - before) * 1024;
      EXPECT_LT(put, 0.25 * kLarge) << put / 1048576 << " MB";
      box->close();
    }
    ZelvatImpl z;
    z.init(tmp.path().string());
    z.setIsolated(isolated);
    resetPeakMemory();
    double before = static_cast<double>(residentMemoryKb());
    auto box = z.openBox(name);
    double open = (static_cast<double>(peakMemoryKb()) - before) * 1024;
    EXPECT_LT(open, 1.25 * kLarge) << open / 1048576 << " MB";
    Value read = box->get(Key("large"));
    ASSERT_EQ(read.asBytes().size(), kLarge + (isolated ? 5 : 0));
    EXPECT_EQ(read.asBytes()[kLarge - 1], 'v');
  }
}

// A box whose first frames are small and whose later ones are large (a call
// log, then values of megabytes) opens holding its file about once: room
// made for frames from the first ones must not cost memory of its own.
TEST(LargeValues, ABoxOfSmallThenLargeValuesOpensHoldingItsFileOnce) {
  TempDir tmp;
  size_t fileSize = 0;
  {
    ZelvatImpl z;
    z.init(tmp.path().string());
    z.setIsolated(true);
    auto box = z.openBox("mixed");
    std::vector<uint8_t> small = {4, 2, 0, 0, 0, 'h', 'i'};  // the text "hi", encoded
    for (int i = 0; i < 200; ++i) box->put(Key(i), Value::bytes(small));
    std::vector<uint8_t> large(size_t{3} << 20, 'v');
    large[0] = 5;  // a byte list: type id, count, bytes
    size_t count = large.size() - 5;
    for (int i = 0; i < 4; ++i) large[1 + i] = static_cast<uint8_t>(count >> (8 * i));
    for (int i = 0; i < 20; ++i) box->put(Key(1000 + i), Value::bytes(large));
    box->close();
    fileSize = std::filesystem::file_size(tmp.path() / "mixed.zelvat");
  }
  ZelvatImpl z;
  z.init(tmp.path().string());
  z.setIsolated(true);
  resetPeakMemory();
  double before = static_cast<double>(residentMemoryKb());
  auto box = z.openBox("mixed");
  double open = (static_cast<double>(peakMemoryKb()) - before) * 1024;
  EXPECT_EQ(box->length(), 220);
  // The file once, and room for the index of a box of small frames.
  EXPECT_LT(open, 1.5 * static_cast<double>(fileSize)) << open / 1048576 << " MB for a file of "
                                                         << static_cast<double>(fileSize) / 1048576 << " MB";
}

// Frames of large values written from where they lie, in a batch between
// small ones: the file holds exactly the bytes of the frames made whole,
// every CRC agrees with an independent one, and every value reads back.
TEST(LargeValues, ABatchOfLargeAndSmallValuesReadsBackWhole) {
  TempDir tmp;
  std::vector<std::pair<Key, std::vector<uint8_t>>> written;
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> bytes(i % 2 ? (size_t{1} << 20) + static_cast<size_t>(i) : 10u + static_cast<size_t>(i));
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<uint8_t>(b * 7 + static_cast<size_t>(i));
    written.emplace_back(i % 3 ? Key(i) : Key("text key " + std::to_string(i)), std::move(bytes));
  }
  {
    ZelvatImpl z;
    z.init(tmp.path().string());
    auto box = z.openBox("batch");
    Entries entries;
    for (const auto& [key, bytes] : written) entries.emplace_back(key, Value::bytes(bytes));
    box->putAll(std::move(entries));
    box->put(Key("single"), Value::bytes(written[1].second));
    box->close();
  }
  std::ifstream in(tmp.path() / "batch.zelvat", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  zelvat::TypeRegistryImpl registry;
  BinaryWriterImpl expected(registry);
  for (const auto& [key, bytes] : written) expected.writeFrame(Frame(key, Value::bytes(bytes)), std::nullopt);
  expected.writeFrame(Frame(Key("single"), Value::bytes(written[1].second)), std::nullopt);
  ASSERT_EQ(file.size(), expected.size());
  EXPECT_TRUE(std::equal(file.begin(), file.end(), expected.data()));
  EXPECT_EQ(zelvat_test::verifyFrames(file), 7);
  ZelvatImpl z;
  z.init(tmp.path().string());
  auto box = z.openBox("batch");
  for (const auto& [key, bytes] : written) EXPECT_EQ(box->get(key), Value::bytes(bytes));
  EXPECT_EQ(box->get(Key("single")), Value::bytes(written[1].second));
}
