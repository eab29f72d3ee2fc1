/*
 * Keeps a sliding block of unread bytes for forward reading and gathers written bytes into larger
 * blocks, each side tracking its own file offset.
 */
#include "zelvat_ce/io/buffered_file.h"

#include <cstring>

namespace zelvat {

BufferedFileReader::BufferedFileReader(const FileHandle& file, int64_t startPosition, size_t bufferSize)
    : file_(file), buffer_(bufferSize), totalRead_(startPosition) {}

size_t BufferedFileReader::loadBytes(size_t n) {
  size_t unread = remaining();
  if (unread >= n) return unread;
  // Unread bytes move to the front: with 10 left of 64000 and n = 100, up to 63990 more follow
  // them. Pointers from peek are stale afterwards.
  if (buffer_.size() < n) {
    std::vector<uint8_t> bigger(n);
    std::memcpy(bigger.data(), buffer_.data() + position_, unread);
    buffer_.swap(bigger);
  } else {
    std::memmove(buffer_.data(), buffer_.data() + position_, unread);
  }
  position_ = 0;
  valid_ = unread;
  size_t got = file_.readAt(buffer_.data() + valid_, buffer_.size() - valid_, totalRead_);
  valid_ += got;
  totalRead_ += static_cast<int64_t>(got);
  return valid_;
}

void BufferedFileWriter::write(const uint8_t* bytes, size_t n) {
  pending_.insert(pending_.end(), bytes, bytes + n);
  if (pending_.size() >= kThreshold) flush();
}

// Bytes below the threshold stay pending, so the last call must be flush. If the write throws,
// bytes and offset are unchanged.
void BufferedFileWriter::flush() {
  if (pending_.empty()) return;
  file_.writeAllAt(pending_.data(), pending_.size(), written_);
  written_ += static_cast<int64_t>(pending_.size());
  pending_.clear();
}

}  // namespace zelvat
