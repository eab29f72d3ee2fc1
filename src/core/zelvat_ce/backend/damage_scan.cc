#include "zelvat_ce/backend/damage_scan.h"

#include <algorithm>

#include "zelvat_ce/backend/storage_backend.h"
#include "zelvat_ce/binary/binary_reader.h"
#include "zelvat_ce/binary/little_endian.h"

namespace zelvat {

namespace {
// A stretch with a broken length field is searched for the frames inside
// it only up to this size (the search may look at every place twice).
constexpr size_t kCountedStretch = 64 * 1024;
}  // namespace

bool DamageScan::goodFrameAt(size_t at, std::optional<Frame>* out) {
  if (!FrameHelper::wholeFrameAt(bytes_, size_, at, keyCrc_)) return false;
  // The CRC matches; the key and the value must read too.
  try {
    BinaryReaderImpl reader(bytes_, size_, registry_);
    reader.skip(at);
    auto frame = reader.readFrame(keyCrc_, lazy_, fileOffset_ + static_cast<int64_t>(at), verbatim_, false);
    if (!frame) return false;
    if (out) *out = std::move(frame);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

size_t DamageScan::nextGoodFrame(size_t from) {
  const size_t budget = 16 * size_ + 64 * 1024;
  for (size_t p = from; p + 8 <= size_; ++p) {
    uint32_t length = readLe32(bytes_ + p);
    // A frame's key starts with its type: 0 (integer) or 1 (text).
    if (length < 8 || length > size_ - p || bytes_[p + 4] > 1) continue;
    checked_ += length;
    if (checked_ > budget) {
      gaveUp_ = true;
      return size_;
    }
    if (goodFrameAt(p)) return p;
  }
  return size_;
}

size_t DamageScan::takeGoodFrames(size_t at, const std::function<void(Frame&&)>& take) {
  while (at < size_) {
    std::optional<Frame> frame;
    if (!goodFrameAt(at, &frame)) return at;
    at += *frame->length;
    take(std::move(*frame));
  }
  return size_;
}

bool DamageScan::lengthsChain(size_t at, size_t end) const {
  while (at < end) {
    if (end - at < 8) return false;
    uint32_t length = readLe32(bytes_ + at);
    if (length < 8 || length > end - at || bytes_[at + 4] > 1) return false;
    at += length;
  }
  return at == end;
}

void DamageScan::noteKey(size_t at, size_t end, DamageScanResult& result) const {
  // An integer key: its type byte 0 and four bytes.
  if (end - at < 9 || bytes_[at + 4] != 0) return;
  int64_t key = readLe32(bytes_ + at + 5);
  if (!result.highestDroppedKey || key > *result.highestDroppedKey) result.highestDroppedKey = key;
}

int64_t DamageScan::countRecords(size_t begin, size_t end, DamageScanResult& result) const {
  int64_t records = 0;
  for (size_t at = begin; at < end;) {
    ++records;
    noteKey(at, end, result);
    uint32_t length = end - at >= 4 ? readLe32(bytes_ + at) : 0;
    if (length >= 8 && length <= end - at) {
      at += length;
      continue;
    }
    // A broken length: frames behind it in the stretch are found by lengths
    // that lead exactly to its end.
    size_t next = end;
    if (end - begin <= kCountedStretch)
      for (size_t p = at + 1; p + 8 <= end; ++p)
        if (lengthsChain(p, end)) {
          next = p;
          break;
        }
    at = next;
  }
  return records;
}

DamageScanResult DamageScan::run(const std::function<void(Frame&&)>& take) {
  DamageScanResult result;
  // Zero bytes at the very end are space reserved for appends.
  size_t dataEnd = size_;
  while (dataEnd > 0 && bytes_[dataEnd - 1] == 0) --dataEnd;
  size_t at = 0;  // where a bad frame starts
  while (true) {
    if (at >= dataEnd) {
      result.goodEnd = fileOffset_ + static_cast<int64_t>(at);
      break;
    }
    size_t left = dataEnd - at;
    uint32_t length = left >= 4 ? readLe32(bytes_ + at) : 0;
    bool lengthFits = left >= 4 && length >= 8 && length <= left;
    size_t next;
    if (lengthFits && (length == left || goodFrameAt(at + length))) {
      next = at + length;  // only this frame is bad
    } else {
      next = nextGoodFrame(at + 1);  // its length is bad too
    }
    if (next >= dataEnd) {
      // Nothing good behind it: the end of the data. Bytes that run past
      // the end are the torn end of the last write, unless the scan gave up.
      result.goodEnd = fileOffset_ + static_cast<int64_t>(at);
      bool damaged = left >= 4 && (length < 8 || length <= left || gaveUp_);
      if (!damaged) {
        result.tornTail = true;
        break;
      }
      next = dataEnd;
    }
    DroppedRange range{fileOffset_ + static_cast<int64_t>(at), fileOffset_ + static_cast<int64_t>(next), 0};
    range.records = countRecords(at, next, result);
    result.dropped.push_back(range);
    if (next == dataEnd) break;
    at = takeGoodFrames(next, take);
    if (at >= size_) {
      result.goodEnd = fileOffset_ + static_cast<int64_t>(size_);
      break;
    }
  }
  return result;
}

}  // namespace zelvat
