#pragma once
// A whole file in a buffer that is not cleared first, read piece by piece
// while its start is already being parsed: on the parsing thread, so the
// bytes are parsed while the cache still holds them, or on a thread of its
// own that reads ahead (for a large file, whose reading then costs the
// parser nothing).
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "zelvat_ce/io/file_handle.h"
#include "zelvat_ce/util/page_memory.h"

namespace zelvat {

class WholeFile {
 public:
  // Opens the file; nothing is read yet.
  explicit WholeFile(const std::string& path);
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  const uint8_t* data() const { return buffer(); }
  // The length the file had when opened; less once a read came up short.
  size_t size() const { return size_; }
  // From now on the rest is read on a thread of its own. False when no
  // thread could be had: then readUpTo reads as before.
  bool readAhead();
  // Until at least the first `end` bytes are in, or the file has no more:
  // reads on a piece at a time, or waits for the thread reading ahead.
  // Returns the bytes in so far.
  size_t readUpTo(size_t end);
  // Reads no more (closes the file); size() becomes what was read.
  void stopReading();

 private:
  // A piece fits the cache beside what parses it.
  static constexpr size_t kPiece = 256 * 1024;
  // In `arrived_` beside the count: the thread reading ahead has ended.
  static constexpr uint64_t kEnded = uint64_t{1} << 63;
  uint8_t* buffer() const { return reinterpret_cast<uint8_t*>(data_.data()); }
  size_t readPiece(size_t until);
  void readRest();
  void endReadAhead();

  FileHandle file_;
  PageBlock data_;
  size_t size_ = 0;
  size_t read_ = 0;
  // Reading ahead: the thread publishes the bytes in (and kEnded) here and
  // keeps why it stopped early; the parser asks it to stop with `stop_`.
  std::thread reader_;
  std::atomic<uint64_t> arrived_{0};
  std::atomic<bool> stop_{false};
  std::exception_ptr readError_;
};

}  // namespace zelvat
