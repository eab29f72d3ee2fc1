#include "zelvat_ce/io/whole_file.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

namespace zelvat {

WholeFile::WholeFile(const std::string& path) : file_(path, O_RDONLY) {
  size_ = static_cast<size_t>(file_.length());
  data_ = PageBlock(size_);
}

WholeFile::~WholeFile() { endReadAhead(); }

size_t WholeFile::readPiece(size_t until) {
  size_t got = file_.readAt(buffer() + read_, until - read_, static_cast<int64_t>(read_));
  read_ += got;
  return got;
}

bool WholeFile::readAhead() {
  if (reader_.joinable() || !file_.isOpen() || read_ == size_) return false;
  arrived_ = read_;
  try {
    reader_ = std::thread([this] { readRest(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void WholeFile::readRest() {
  // Only this thread touches read_ and the file until it has ended.
  try {
    while (read_ < size_ && !stop_.load(std::memory_order_relaxed)) {
      size_t until = std::min(size_, read_ + kPiece);
      size_t got = readPiece(until);
      arrived_.store(read_, std::memory_order_release);
      arrived_.notify_one();
      if (read_ < until || got == 0) break;  // the file got shorter meanwhile
    }
  } catch (...) {
    readError_ = std::current_exception();
  }
  arrived_.store(read_ | kEnded, std::memory_order_release);
  arrived_.notify_one();
}

void WholeFile::endReadAhead() {
  if (!reader_.joinable()) return;
  stop_ = true;
  reader_.join();
}

size_t WholeFile::readUpTo(size_t end) {
  if (reader_.joinable()) {
    uint64_t arrived = arrived_.load(std::memory_order_acquire);
    while ((arrived & ~kEnded) < end && !(arrived & kEnded)) {
      arrived_.wait(arrived, std::memory_order_acquire);
      arrived = arrived_.load(std::memory_order_acquire);
    }
    size_t in = static_cast<size_t>(arrived & ~kEnded);
    if ((arrived & kEnded) && in < std::min(end, size_)) {
      // The thread stopped short: as if this thread had read and failed.
      reader_.join();
      if (readError_) std::rethrow_exception(readError_);
      size_ = in;
      file_.close();
    }
    return in;
  }
  if (end <= read_ || !file_.isOpen()) return read_;
  size_t until = std::min(size_, std::max(end, read_ + kPiece));
  readPiece(until);
  if (read_ < until) size_ = read_;  // the file got shorter meanwhile
  if (read_ == size_) file_.close();
  return read_;
}

void WholeFile::stopReading() {
  endReadAhead();
  file_.close();
  size_ = read_;
}

}  // namespace zelvat
