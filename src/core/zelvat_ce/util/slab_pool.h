#pragma once
// Small blocks of a few fixed sizes for the many objects a box keeps per
// entry (frames, index nodes): carved from chunks (page_memory.h) that grow
// from 16 KB to 2 MB, and reused through one free list per size once given
// back. Chunks are freed when the pool goes, which is when its owner and
// every block it handed out are gone (PoolAllocator keeps the pool alive).
// Safe to use from several threads.
#include <array>
#include <atomic>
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

  SlabPool() = default;
  SlabPool(const SlabPool&) = delete;
  SlabPool& operator=(const SlabPool&) = delete;
  // A pool that PoolAllocator can keep alive: it goes when the last pointer
  // and the last allocator of it are gone.
  static std::shared_ptr<SlabPool> make() {
    return std::shared_ptr<SlabPool>(new SlabPool, [](SlabPool* pool) { pool->release(); });
  }
  void retain() noexcept { holds_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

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
  std::atomic<size_t> holds_{1};  // make()'s pointers count once
};

// An allocator for std::allocate_shared whose blocks come from a SlabPool
// (made by SlabPool::make) and which keeps that pool alive while any of
// them is in use. One word, not a shared pointer's two: every block made
// with allocate_shared keeps a copy of its allocator.
template <typename T>
struct PoolAllocator {
  using value_type = T;
  explicit PoolAllocator(const std::shared_ptr<SlabPool>& pool) noexcept : pool(pool.get()) { this->pool->retain(); }
  PoolAllocator(const PoolAllocator& other) noexcept : pool(other.pool) { pool->retain(); }
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool(other.pool) {
    pool->retain();
  }
  PoolAllocator& operator=(const PoolAllocator& other) noexcept {
    other.pool->retain();
    pool->release();
    pool = other.pool;
    return *this;
  }
  ~PoolAllocator() { pool->release(); }

  T* allocate(size_t n) { return static_cast<T*>(pool->allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { pool->deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const noexcept {
    return pool == other.pool;
  }

  SlabPool* pool;
};

}  // namespace zelvat
