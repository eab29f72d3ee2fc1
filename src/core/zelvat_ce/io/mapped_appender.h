#pragma once
// Appends to a file by copying into a shared mapping of its end. A copied
// write is in the kernel's page cache at once, as one made with pwrite, so a
// crash of the program loses nothing that was written; but it costs no
// system call, which is most of what a small put costs otherwise.
//
// The file is made longer ahead of the writes (space reserved with
// fallocate, so a full disk shows when reserving, not as a fault while
// copying). That holds only where the reserved blocks are written in place:
// a copy-on-write file system (btrfs) allocates anew when the pages are
// written back, and a copy into the mapping of a full one raises SIGBUS.
// So the mapping is used only on file systems known to write in place
// (ext2/3/4, XFS, tmpfs); elsewhere every append goes through pwrite, which
// reports a full disk as an error. Until `cutTo` ends the file at its data
// again, it ends in zero bytes; a crash leaves them behind, and the next
// open cuts them.
#include <cstddef>
#include <cstdint>

#include "zelvat_ce/io/file_handle.h"

namespace zelvat {

class MappedAppender {
 public:
  // `file` is open for reading and writing and `length` long; it must stay
  // open while this appender lives.
  MappedAppender(const FileHandle& file, int64_t length)
      : file_(file), reserved_(length), unsupported_(!writesInPlace(file.fd())) {}
  ~MappedAppender() { unmap(); }
  MappedAppender(const MappedAppender&) = delete;
  MappedAppender& operator=(const MappedAppender&) = delete;

  // Copies the bytes to position `at`, the end of the data, front to back:
  // a crash while copying leaves a start of them. False when they
  // cannot go through the mapping (no space could be reserved, a file system
  // without fallocate, a write larger than the mapping): the caller writes
  // them itself, and its error, if any, is the one to report.
  bool append(const uint8_t* bytes, size_t n, int64_t at);
  // Whether the file system of `fd` writes reserved blocks in place, so a
  // copy into a mapping of them cannot fail for want of space.
  static bool writesInPlace(int fd);
  // Drops the mapping and ends the file at `length`; what was reserved
  // beyond it is given back.
  void cutTo(int64_t length);
  // The same when this appender made the file longer; otherwise only drops
  // the mapping (a truncate to the same length would still touch the
  // file's modification time).
  void endAt(int64_t length);

 private:
  bool reserve(int64_t at, int64_t end);
  bool map(int64_t at);
  void unmap();
  // Takes the whole pages written before `end` out of the mapping.
  void letGoBehind(int64_t end);

  const FileHandle& file_;
  int64_t reserved_;  // the file's length: the data and the zero bytes after it
  uint8_t* window_ = nullptr;
  int64_t windowStart_ = 0;
  int64_t letGoUpTo_ = 0;  // pages before it are out of the mapping
  bool unsupported_ = false;
  bool grown_ = false;  // space was reserved since the last cut
};

}  // namespace zelvat
