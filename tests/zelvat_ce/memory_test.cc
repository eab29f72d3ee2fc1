// Where a box's entries live: the pool of small blocks for frames and index
// nodes, and the large blocks of tables and loads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include "temp_home.h"
#include "zelvat_ce/box/keystore.h"
#include "zelvat_ce/box/zelvat.h"
#include "zelvat_ce/io/mapped_appender.h"
#include "zelvat_ce/util/page_memory.h"
#include "zelvat_ce/util/slab_pool.h"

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
    ASSERT_EQ(reinterpret_cast<uintptr_t>(memory) % 16, 0u) << bytes;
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
  // Another size does not take it; the same size class (rounded to 16) does.
  void* c = pool.allocate(200);
  EXPECT_NE(c, a);
  EXPECT_EQ(pool.allocate(110), a);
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
