#pragma once
// Small blocks of a few fixed sizes for the many objects a box keeps per
// entry (frames, index nodes): carved from chunks (page_memory.h) that grow
// from 16 KB to 2 MB, and reused through one free list per size once given
// back. Chunks are freed with the pool: whoever hands out its blocks keeps
// it alive while they are in use (FramePool, IndexableSkipList). Safe to use
// from several threads.
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "zelvat_ce/util/page_memory.h"

namespace zelvat {

class SlabPool {
 public:
  // Blocks up to this size come from the pool; larger ones from the heap.
  static constexpr size_t kLargestBlock = 512;
  // Sizes are multiples of it, and blocks aligned to it: a frame or node
  // needs no more, and a finer step wastes less of each block.
  static constexpr size_t kGranule = 8;

  // `bytes` rounded up to a block size (at least one step).
  static constexpr size_t roundUp(size_t bytes) { return ((bytes ? bytes : 1) + kGranule - 1) & ~(kGranule - 1); }

  SlabPool() = default;
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;

  // `bytes` aligned to kGranule; throws std::bad_alloc.
  void* allocate(size_t bytes);
  // Gives back a block from allocate with the same `bytes`.
  void deallocate(void* block, size_t bytes) noexcept;
  // Memory taken from the system so far.
  size_t reservedBytes() const;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kClasses = kLargestBlock / kGranule;
  void* carve(size_t bytes);
  // The free list of blocks of `size` (a multiple of kGranule).
  FreeBlock*& freeList(size_t size) { return free_[size / kGranule - 1]; }

  mutable std::mutex mutex_;
  std::array<FreeBlock*, kClasses> free_{};
  std::vector<PageBlock> chunks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

}  // namespace zelvat
