#include "zelvat_ce/io/mapped_appender.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zelvat {

namespace {
// Address space only: pages are touched as the data reaches them.
constexpr int64_t kWindow = int64_t{16} << 20;
// Reserved ahead: an eighth of the file, so a growing file reserves rarely
// and a small one keeps little disk while open.
constexpr int64_t kMinReserve = int64_t{64} << 10;
constexpr int64_t kMaxReserve = int64_t{4} << 20;
// Written pages behind the end are let go of every 1 MB: what was copied is
// in the page cache either way (and stays dirty there), but a page mapped
// into the process counts as its memory, so a box of 13 MB written with
// puts took 13 MB more than one written with pwrite.
constexpr int64_t kLetGo = int64_t{1} << 20;

// Growing a file past the size limit of the process raises SIGXFSZ, which
// ends the program by default; a pwrite that stays below it would not.
int64_t fileSizeLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT64_MAX;
  return static_cast<int64_t>(limit.rlim_cur);
}
// Copies front to back, eight bytes a store, with nothing moved across the
// stores: a kill between two of them leaves a start of the bytes, as a torn
// write does (memcpy may store the end of a block first).
void copyInOrder(uint8_t* to, const uint8_t* from, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, from + i, 8);
    std::memcpy(to + i, &word, 8);
    asm volatile("" ::: "memory");
  }
  for (; i < n; ++i) {
    to[i] = from[i];
    asm volatile("" ::: "memory");
  }
}
}  // namespace

bool MappedAppender::writesInPlace(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool MappedAppender::append(const uint8_t* bytes, size_t n, int64_t at) {
  if (unsupported_ || static_cast<int64_t>(n) > kWindow / 2) return false;
  int64_t end = at + static_cast<int64_t>(n);
  if (end > reserved_ && !reserve(at, end)) return false;
  if ((window_ == nullptr || at < windowStart_ || end > windowStart_ + kWindow) && !map(at)) return false;
  copyInOrder(window_ + (at - windowStart_), bytes, n);
  if (end - std::max(letGoUpTo_, windowStart_) >= kLetGo) letGoBehind(end);
  return true;
}

void MappedAppender::letGoBehind(int64_t end) {
  int64_t from = std::max(letGoUpTo_, windowStart_);
  int64_t to = end & ~static_cast<int64_t>(::sysconf(_SC_PAGESIZE) - 1);
  if (to <= from) return;
  // A shared mapping's dirty pages keep their data in the page cache.
  (void)::madvise(window_ + (from - windowStart_), static_cast<size_t>(to - from), MADV_DONTNEED);
  letGoUpTo_ = to;
}

bool MappedAppender::reserve(int64_t at, int64_t end) {
  // The file holds data up to `at` at least: a batch written with pwrite
  // may have made it longer than what was reserved.
  reserved_ = std::max(reserved_, at);
  int64_t to = std::min(end + std::clamp(end / 8, kMinReserve, kMaxReserve), fileSizeLimit());
  if (to < end) return false;
  int r;
  do {
    r = ::fallocate(file_.fd(), 0, reserved_, to - reserved_);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) unsupported_ = true;
    // A failed call may have reserved a part; the file must end where it did.
    (void)::ftruncate(file_.fd(), reserved_);
    return false;
  }
  reserved_ = to;
  grown_ = true;
  return true;
}

bool MappedAppender::map(int64_t at) {
  unmap();
  int64_t start = at & ~static_cast<int64_t>(::sysconf(_SC_PAGESIZE) - 1);
  void* window = ::mmap(nullptr, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED, file_.fd(), start);
  if (window == MAP_FAILED) {
    unsupported_ = true;
    return false;
  }
  window_ = static_cast<uint8_t*>(window);
  windowStart_ = start;
  return true;
}

void MappedAppender::unmap() {
  if (window_ != nullptr) ::munmap(window_, kWindow);
  window_ = nullptr;
}

void MappedAppender::cutTo(int64_t length) {
  unmap();
  file_.truncate(length);
  reserved_ = length;
  grown_ = false;
}

void MappedAppender::endAt(int64_t length) {
  if (grown_) cutTo(length);
  else unmap();
}

}  // namespace zelvat
