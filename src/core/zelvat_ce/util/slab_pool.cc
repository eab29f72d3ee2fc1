/*
 * Serves a small request from the free list of its rounded size, or else cuts it from the front of
 * the newest chunk. A freed block keeps the list's link in its own first bytes. No header is
 * stored, so the byte count alone tells heap blocks from pool blocks.
 */
#include "zelvat_ce/util/slab_pool.h"

#include <algorithm>
#include <new>

namespace zelvat {

namespace {
constexpr size_t kFirstChunk = 16 * 1024;
constexpr size_t kLargestChunk = 2 * 1024 * 1024;

}  // namespace

void* SlabPool::allocate(size_t bytes) {
  if (bytes > kLargestBlock) return ::operator new(bytes);
  size_t size = roundUp(bytes);
  std::lock_guard lock(mutex_);
  FreeBlock*& head = freeList(size);
  if (head) {
    FreeBlock* block = head;
    head = block->next;
    return block;
  }
  return carve(size);
}

// The caller holds the mutex and has found the free list of this size empty.
void* SlabPool::carve(size_t size) {
  if (left_ < size) {
    // The rest of a used-up chunk goes to the free lists, so it is not lost.
    while (left_ >= kGranule) {
      // The rest stays a multiple of 8, so it fits a list exactly: with 104 bytes left and 200
      // wanted, one 104-byte block is filed.
      size_t piece = std::min(left_, kLargestBlock);
      auto* block = reinterpret_cast<FreeBlock*>(next_);
      FreeBlock*& head = freeList(piece);
      block->next = head;
      head = block;
      next_ += piece;
      left_ -= piece;
    }
    size_t chunkBytes = chunks_.empty() ? kFirstChunk : std::min(chunks_.back().size() * 2, kLargestChunk);
    // If this throws, the old rest is already filed and left_ is 0, so a later call tries for a
    // chunk again.
    chunks_.emplace_back(chunkBytes);
    next_ = reinterpret_cast<char*>(chunks_.back().data());
    left_ = chunkBytes;
  }
  void* block = next_;
  next_ += size;
  left_ -= size;
  return block;
}

void SlabPool::deallocate(void* block, size_t bytes) noexcept {
  if (!block) return;
  if (bytes > kLargestBlock) {
    ::operator delete(block);
    return;
  }
  size_t size = roundUp(bytes);
  std::lock_guard lock(mutex_);
  auto* freed = static_cast<FreeBlock*>(block);
  FreeBlock*& head = freeList(size);
  freed->next = head;
  head = freed;
}

size_t SlabPool::reservedBytes() const {
  std::lock_guard lock(mutex_);
  size_t total = 0;
  for (const PageBlock& chunk : chunks_) total += chunk.size();
  return total;
}

}  // namespace zelvat
