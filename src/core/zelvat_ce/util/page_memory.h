#pragma once
// Memory for the store's large blocks (index tables, pools of frames and
// nodes, a file read at open). It comes from the heap like any other, so
// blocks given back are used again, but a block of 2 MB or more is aligned
// to 2 MB and the kernel is asked to back it with huge pages: touching fresh
// memory page by page costs a fault per 4 KB, which on some virtual machines
// costs more than the rest of a write.
#include <cstddef>
#include <new>
#include <utility>

namespace zelvat {

// From this size on a block is aligned to it and backed by huge pages.
inline constexpr size_t kHugePage = 2 * 1024 * 1024;

// At least `bytes`, aligned to 16 (to 2 MB from 2 MB on); not cleared.
// Throws std::bad_alloc when the system has none.
void* allocatePages(size_t bytes);
// Gives back what allocatePages returned for the same `bytes`.
void freePages(void* memory, size_t bytes) noexcept;

// Owns one block of allocatePages memory.
class PageBlock {
 public:
  PageBlock() = default;
  explicit PageBlock(size_t bytes) : memory_(static_cast<std::byte*>(allocatePages(bytes))), bytes_(bytes) {}
  ~PageBlock() { freePages(memory_, bytes_); }
  PageBlock(PageBlock&& o) noexcept : memory_(std::exchange(o.memory_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  PageBlock& operator=(PageBlock&& o) noexcept {
    std::swap(memory_, o.memory_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  std::byte* data() const { return memory_; }
  size_t size() const { return bytes_; }

 private:
  std::byte* memory_ = nullptr;
  size_t bytes_ = 0;
};

// A standard allocator of allocatePages memory, for containers that grow
// big (a table of every key, the frames read at open).
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(allocatePages(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { freePages(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zelvat
