#pragma once
// A whole file in a buffer that is not cleared first, read piece by piece
// while its start is already being parsed: on the parsing thread, so the
// bytes are parsed while the cache still holds them, or on threads of its
// own that read ahead, each a stretch of the file (for a large file, whose
// reading then costs the parsers nothing).
#include <atomic>
#include <cstdint>
#include <deque>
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
  size_t size() const { return size_.load(std::memory_order_acquire); }
  // From now on the rest is read on `parts` threads of their own, each an
  // equal stretch of it. False when no thread could be had: then readUpTo
  // reads as before.
  bool readAhead(int parts = 1);
  // Where each stretch read ahead begins (the first is where the reading
  // ahead began), in file order.
  std::vector<size_t> partStarts() const;
  // Until at least the first `end` bytes are in, or the file has no more:
  // reads on a piece at a time, or waits for the threads reading ahead.
  // Returns the bytes in so far.
  size_t readUpTo(size_t end) { return readSpan(0, end); }
  // The same for the bytes from `begin` (read ahead, or already in) on:
  // returns how far the bytes from `begin` on are in, without waiting for
  // the bytes before it.
  size_t readSpan(size_t begin, size_t end);
  // Reads no more (closes the file); size() becomes what was read.
  void stopReading();

 private:
  // A piece fits the cache beside what parses it.
  static constexpr size_t kPiece = 256 * 1024;
  static constexpr size_t kFirstPiece = 32 * 1024;
  // In a part's `arrived` beside the offset: its thread has ended.
  static constexpr uint64_t kEnded = uint64_t{1} << 63;
  // A stretch read ahead by a thread of its own, which publishes the offset
  // it has read up to (and kEnded) and keeps why it stopped early.
  struct Part {
    size_t begin = 0;
    size_t end = 0;
    std::atomic<uint64_t> arrived{0};
    std::exception_ptr error;
    std::thread thread;
  };
  uint8_t* buffer() const { return reinterpret_cast<uint8_t*>(data_.data()); }
  size_t readPiece(size_t at, size_t until);
  void readPart(Part& part);
  // The file ends at `at` at the latest (a read came up short there).
  void endsBy(size_t at);
  void endReadAhead();
  // The bytes in from the start, with every thread ended.
  size_t contiguousPrefix() const;

  FileHandle file_;
  PageBlock data_;
  std::atomic<size_t> size_{0};
  size_t read_ = 0;  // read on the asking thread (without parts)
  std::deque<Part> parts_;
  std::atomic<bool> stop_{false};
};

}  // namespace zelvat
