#pragma once
// Forward reading and collected writing of a file through one buffer, used
// by the key scan of lazy boxes and by compaction.
#include <cstdint>
#include <vector>

#include "zelvat_ce/io/file_handle.h"

namespace zelvat {

class BufferedFileReader {
 public:
  static constexpr size_t kDefaultSize = 64000;
  BufferedFileReader(const FileHandle& file, int64_t startPosition = 0, size_t bufferSize = kDefaultSize);

  // Tries to hold at least n unread bytes; returns how many it holds.
  size_t loadBytes(size_t n);
  const uint8_t* peek() const { return buffer_.data() + position_; }
  size_t remaining() const { return valid_ - position_; }
  void skip(size_t n) { position_ += n; }
  // File position of the next unread byte.
  int64_t filePosition() const { return totalRead_ - static_cast<int64_t>(remaining()); }

 private:
  const FileHandle& file_;
  std::vector<uint8_t> buffer_;
  size_t valid_ = 0;
  size_t position_ = 0;
  int64_t totalRead_;
};

class BufferedFileWriter {
 public:
  static constexpr size_t kThreshold = 64000;
  explicit BufferedFileWriter(const FileHandle& file) : file_(file) {}
  void write(const uint8_t* bytes, size_t n);
  void flush();

 private:
  const FileHandle& file_;
  std::vector<uint8_t> pending_;
  int64_t written_ = 0;
};

}  // namespace zelvat
