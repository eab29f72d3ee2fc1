#include "zelvat_ce/util/page_memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace zelvat {

void* allocatePages(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes);
  size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* memory = std::aligned_alloc(kHugePage, length);
  if (!memory) throw std::bad_alloc();
  // A hint: without huge pages (switched off, none free) it is plain memory.
  ::madvise(memory, length, MADV_HUGEPAGE);
  return memory;
}

void freePages(void* memory, size_t bytes) noexcept {
  if (bytes < kHugePage) {
    ::operator delete(memory);
  } else {
    std::free(memory);
  }
}

}  // namespace zelvat
