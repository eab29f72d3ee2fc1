#include "zelvat_ce/io/whole_file.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

namespace zelvat {

WholeFile::WholeFile(const std::string& path) : file_(path, O_RDONLY) {
  size_t size = static_cast<size_t>(file_.length());
  size_ = size;
  data_ = PageBlock(size);
}

WholeFile::~WholeFile() { endReadAhead(); }

size_t WholeFile::readPiece(size_t at, size_t until) {
  return file_.readAt(buffer() + at, until - at, static_cast<int64_t>(at));
}

void WholeFile::endsBy(size_t at) {
  size_t known = size_.load(std::memory_order_relaxed);
  while (at < known && !size_.compare_exchange_weak(known, at, std::memory_order_acq_rel)) {
  }
}

bool WholeFile::readAhead(int parts) {
  size_t size = this->size();
  if (!parts_.empty() || !file_.isOpen() || read_ == size || parts < 1) return false;
  size_t stretch = (size - read_ + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
  for (size_t begin = read_; begin < size; begin += stretch) {
    Part& part = parts_.emplace_back();
    part.begin = begin;
    part.end = std::min(size, begin + stretch);
    part.arrived = begin;
  }
  try {
    for (Part& part : parts_) part.thread = std::thread([this, &part] { readPart(part); });
  } catch (const std::system_error&) {
    // Not a thread for every part: all read on the asking thread instead.
    endReadAhead();
    parts_.clear();
    stop_ = false;
    return false;
  }
  return true;
}

std::vector<size_t> WholeFile::partStarts() const {
  std::vector<size_t> starts;
  for (const Part& part : parts_) starts.push_back(part.begin);
  return starts;
}

void WholeFile::readPart(Part& part) {
  // Only this thread writes the part's bytes until it has ended.
  size_t at = part.begin;
  try {
    while (at < part.end && !stop_.load(std::memory_order_relaxed)) {
      // A short first piece, so the parsing of the part can start sooner.
      size_t until = std::min(part.end, at + (at == part.begin ? kFirstPiece : kPiece));
      size_t got = readPiece(at, until);
      at += got;
      part.arrived.store(at, std::memory_order_release);
      part.arrived.notify_all();
      if (at < until || got == 0) {
        endsBy(at);  // the file got shorter meanwhile
        break;
      }
    }
  } catch (...) {
    part.error = std::current_exception();
    endsBy(at);
  }
  part.arrived.store(at | kEnded, std::memory_order_release);
  part.arrived.notify_all();
}

void WholeFile::endReadAhead() {
  stop_ = true;
  for (Part& part : parts_)
    if (part.thread.joinable()) part.thread.join();
}

size_t WholeFile::readSpan(size_t begin, size_t end) {
  if (parts_.empty()) {
    if (end <= read_ || !file_.isOpen()) return read_;
    size_t size = this->size();
    size_t until = std::min(size, std::max(end, read_ + kPiece));
    read_ += readPiece(read_, until);
    if (read_ < until) endsBy(read_);  // the file got shorter meanwhile
    if (read_ == this->size()) file_.close();
    return read_;
  }
  // The bytes before the first part were read on this thread.
  size_t at = std::max(begin, parts_.front().begin);
  for (Part& part : parts_) {
    if (part.end <= at) continue;
    // In up to `at`; this part holds what follows. Waited for only as far
    // as asked, then taken as far as it is in.
    size_t wanted = std::min(end, part.end);
    uint64_t arrived = part.arrived.load(std::memory_order_acquire);
    while ((arrived & ~kEnded) < wanted && !(arrived & kEnded)) {
      part.arrived.wait(arrived, std::memory_order_acquire);
      arrived = part.arrived.load(std::memory_order_acquire);
    }
    size_t in = static_cast<size_t>(arrived & ~kEnded);
    if (in < wanted && part.error) std::rethrow_exception(part.error);
    if (in < part.end) return std::min(in, size());  // short (the file got shorter), or not all in yet
    at = part.end;
  }
  return std::min(at, size());
}

size_t WholeFile::contiguousPrefix() const {
  size_t at = read_;
  for (const Part& part : parts_) {
    size_t in = static_cast<size_t>(part.arrived.load(std::memory_order_acquire) & ~kEnded);
    if (in < part.end) return in;
    at = part.end;
  }
  return at;
}

void WholeFile::stopReading() {
  endReadAhead();
  file_.close();
  size_ = std::min(size(), contiguousPrefix());
}

}  // namespace zelvat
